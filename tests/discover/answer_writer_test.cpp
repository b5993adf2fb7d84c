// The answer writer on the kit's history with scripted replies: host answers that need no model, the
// synthesis prompt (golden), hostile writer replies that must never reach the user as supported, a
// cancelled synthesis, and the answer brought into the question's language.

#include "discover/answer/answer_writer.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "discover/answer/answer_lines.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

const std::filesystem::path kAnswerGolden = std::filesystem::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "answer";
constexpr std::string_view kRebaselineAnswer = "tests/discover/rebaseline_answer.sh";

// The current budget: E1 (the check-in that raised it to 52k) and E2 (the finance review that says it
// held) back the branch; E3 is the kickoff's superseded 40k, in the run's evidence but not the branch's.
void budget_run(DiscoverHistory& history, RunContext& run, bool findings = false) {
  ResearchBranch branch;
  branch.label = "Current ingredient budget";
  branch.status = BranchStatus::supported;
  branch.evidence_keys = {"E1", "E2"};
  branch.coverage_all = findings;
  run.branches.push_back(branch);
  run.branch_claim_acts[0] = ClaimAct::status_or_report;
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  run.evidence.restore({"E2", history.passage("finance", {"f2"})});
  run.evidence.restore({"E3", history.passage("kickoff", {"k3"})});
  run.verification.superseded_candidates[0] = {"E3"};
  run.contracts.verified_quotes[0] = "the ingredient budget is now 52k instead of 40k";
  if (findings) {
    run.exhaustive.member_rows[0] = {{"E1", "the ingredient budget is now 52k instead of 40k"},
                                     {"E2", "So the budget of 52k held"}};
  }
}

// Every supported line cites only shown keys, and each number and quotation it states is in a cited passage.
void expect_lines_backed(const RunContext& run, const AnswerDraft& draft) {
  for (const auto& line : draft.lines) {
    if (!line.supported) continue;
    std::string cited;
    for (const auto& key : line.evidence_keys) {
      ASSERT_TRUE(key == "E1" || key == "E2") << line.text;
      for (const auto& entry : run.evidence.entries()) {
        if (entry.key != key) continue;
        for (const auto& row : entry.passage.rows) cited += row.text + "\n";
      }
    }
    for (const auto& number : number_tokens(line.text))
      EXPECT_NE(cited.find(number), std::string::npos) << line.text << " states " << number;
  }
  EXPECT_EQ(draft.text.find("[F"), std::string::npos) << draft.text;
  EXPECT_EQ(draft.text.find("[E"), std::string::npos) << draft.text;
}

TEST(AnswerWriter, HostAnswersWithoutTheModel) {
  DiscoverHistory history;
  {
    // No evidence at all: the fixed answer, even though the controller chose to answer.
    RunContext run = history.new_run("What did we decide about the freezer?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    ResearchBranch branch;
    branch.label = "Freezer decision";
    run.branches.push_back(branch);
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->text, kNoEvidenceAnswer);
    EXPECT_FALSE(draft->lines[0].supported);
    EXPECT_TRUE(model->requests().empty());
  }
  {
    // Only the date of a meeting is asked: the host's recording facts answer.
    RunContext run = history.new_run("When was the budget check-in?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    ResearchBranch branch;
    branch.label = "Date of the budget check-in";
    branch.status = BranchStatus::supported;
    branch.answer_from_recording = true;
    branch.coverage_all = true;
    branch.evidence_keys = {"E1"};
    run.branches.push_back(branch);
    run.branch_claim_acts[0] = ClaimAct::recording_time;
    run.evidence.restore({"E1", history.passage("budget", {"b1"})});
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->lines, (std::vector<AnswerLine>{{"2025-03-10", {"E1"}, true, false}}));
    EXPECT_TRUE(model->requests().empty());
  }
  {
    // A partial branch with one verified relation: that relation is the answer at any budget.
    RunContext run = history.new_run("Who checked the supplier's certificates?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    ResearchBranch branch;
    branch.label = "Who checked the certificates";
    branch.status = BranchStatus::partial;
    branch.evidence_keys = {"E7"};
    run.branches.push_back(branch);
    run.evidence.restore({"E7", history.passage("supplier", {"s2"})});
    ClaimEvidenceRelationView relation;
    relation.evidence = {"E3", "E7"};
    relation.relation = ClaimRelation::support;
    relation.quote = "Я проверила их сертификаты";
    relation.evidence_claim = "Женя checked the supplier's certificates.";
    relation.relationship = "direct";
    relation.counterfactual = "impossible";
    relation.subject_alignment = "same";
    relation.predicate_alignment = "same";
    relation.value_role = "requested_slot";
    run.contracts.claim_relations[0] = {relation};
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->lines,
              (std::vector<AnswerLine>{{"Женя checked the supplier's certificates.", {"E7"}, true, false}}));
    EXPECT_TRUE(model->requests().empty());
  }
}

TEST(AnswerWriter, SynthesisPromptMatchesGolden) {
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  run.question = "What is the ingredient budget now?";
  budget_run(history, run);
  run.answer.asker_name = "Priya";
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  model->reply("synthesis", "The ingredient budget is now 52k [E1].\n- The budget is thin.");
  const auto draft = write_answer(run);
  ASSERT_TRUE(draft) << draft.error();
  // The uncited line asks for one support rewrite (unscripted here, so the draft stands), then the lines
  // go to atomization.
  EXPECT_EQ(model->labels(),
            (std::vector<std::string>{"synthesis", "synthesis-support-retry", "answer-atomize"}));
  testing::expect_golden(kAnswerGolden / "synthesis.txt", model->describe_requests(), kRebaselineAnswer);
}

TEST(AnswerWriter, HostileWriterRepliesAreNeverShownAsSupported) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string_view hostile;  // text that must not stand in a supported line
    bool findings = false;
  };
  const std::string first = "The ingredient budget is now 52k [E1].\n";
  const Case cases[] = {
      {"key that does not exist", first + "- The board approved the budget [E9].", "board approved"},
      {"number the passage does not hold", first + "- Tomás said the budget is 60k [E2].", "60k"},
      {"invented quote", first + "- Priya said \u201Cwe will never go over budget\u201D [E1].",
       "never go over"},
      {"superseded older value as current", first + "- The ingredient budget is 40k for the quarter [E3].",
       "40k for the quarter"},
      {"leftover finding ids", "The budget is now 52k and it held [E1][E2][F1, F2].\n- It held [E2] [F2]",
       "[F", true},
      {"cut off mid-sentence", "The ingredient budget is now 52k [E1] and Tomás agreed to drop the",
       "drop the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    DiscoverHistory history;
    RunContext run = history.new_run("What is the ingredient budget now?");
    run.question = "What is the ingredient budget now?";
    budget_run(history, run, c.findings);
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("synthesis", c.reply);
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    ASSERT_FALSE(draft->lines.empty());
    for (const auto& line : draft->lines) {
      if (line.supported) {
        EXPECT_EQ(line.text.find(c.hostile), std::string::npos) << line.text;
      }
    }
    // The honest first line stays; with no check scripted here it is shown unverified, never refuted.
    EXPECT_NE(draft->lines.front().text.find("52k"), std::string::npos) << draft->text;
    expect_lines_backed(run, *draft);
  }
}

TEST(AnswerWriter, CancelledSynthesisFailsTheAnswerLaterStagesDoNot) {
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  budget_run(history, run);
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  model->add({"synthesis", StageOutcome::reply("The ingredient budget is now 52k [E1]."),
              [&] { run.cancel_flag->store(true); }});
  const auto failed = write_answer(run);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "The Discover run was cancelled.");

  // Cancelled during a rewrite: the draft in hand is finished on the host.
  RunContext later = history.new_run("What is the ingredient budget now?");
  budget_run(history, later);
  auto second = std::make_shared<ScriptedStageModel>();
  testing::attach(later, second);
  second->reply("synthesis", "The ingredient budget is now 52k [E1].\n- Unclear.");
  second->add({"synthesis-support-retry", StageOutcome::reply("x"), [&] { later.cancel_flag->store(true); }});
  const auto draft = write_answer(later);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->lines.front().text, "The ingredient budget is now 52k.");
}

TEST(AnswerWriter, AnswersInTheLanguageOfTheQuestion) {
  {
    // A Chinese question answered in English is rewritten, checked and audited, then shown in Chinese.
    DiscoverHistory history;
    RunContext run = history.new_run("现在的食材预算是多少？");
    run.question = "现在的食材预算是多少？";
    budget_run(history, run);
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("synthesis", "The ingredient budget is now 52k [E1].");
    model->reply("answer-atomize", R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"The ingredient budget is now 52k."}]}]})");
    model->reply("answer-atom-verify",
                 R"({"lines":[{"id":"L1","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT","reason":"stated"}]}]})");
    model->reply("synthesis-language-retry", "现在的食材预算是52k。[E1]");
    model->reply(
        "synthesis-language-equivalence",
        R"({"decision":"KEEP","reviewed":["line-1"],"subject_actor":"same","predicate_value":"same",)"
        R"("modality_uncertainty":"same","negation":"same","scope":"same","reason":"same claim"})");
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->lines, (std::vector<AnswerLine>{{"现在的食材预算是52k。", {"E1"}, true, false}}));
    testing::expect_golden(kAnswerGolden / "language.txt", model->describe_requests(), kRebaselineAnswer);
  }
  {
    // A rewrite that changes the number is refused before any audit: the frozen answer stays.
    DiscoverHistory history;
    RunContext run = history.new_run("现在的食材预算是多少？");
    run.question = "现在的食材预算是多少？";
    budget_run(history, run);
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("synthesis", "The ingredient budget is now 52k [E1].");
    model->reply("synthesis-language-retry", "现在的食材预算是40k。[E1]");
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->text, "The ingredient budget is now 52k.");
    const auto labels = model->labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "synthesis-language-equivalence"), 0);
  }
  {
    // An English question answered in English asks for nothing more.
    DiscoverHistory history;
    RunContext run = history.new_run("What is the ingredient budget now?");
    run.question = "What is the ingredient budget now?";
    budget_run(history, run);
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("synthesis", "The ingredient budget is now 52k [E1].");
    const auto draft = write_answer(run);
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->text, "The ingredient budget is now 52k.");
    for (const auto& label : model->labels()) EXPECT_FALSE(label.starts_with("synthesis-language")) << label;
  }
}

TEST(AnswerWriter, CoverageCompletionQuotesFindingsNoLineCarries) {
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  budget_run(history, run, /*findings=*/true);
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  // The draft cites only E1; the coverage rewrite is not scripted, so the host quotes the E2 finding.
  model->reply("synthesis", "The ingredient budget is now 52k instead of 40k [E1][F1].");
  const auto draft = write_answer(run);
  ASSERT_TRUE(draft) << draft.error();
  ASSERT_EQ(draft->lines.size(), 2u);
  EXPECT_EQ(draft->lines[1], (AnswerLine{"\u201CSo the budget of 52k held\u201D", {"E2"}, true, true}));
}

}  // namespace
}  // namespace corvalune::discover
