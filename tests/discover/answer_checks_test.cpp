// The checks of a finished answer: the focus audit's strict reading of its reply (a case table), pruning
// and the evasion repair; atomization and atom verification, including answers longer than six lines
// (checked six at a time); and the host's own support check.

#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/line_support.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/answer/answer_writer.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

const std::filesystem::path kChecksGolden = std::filesystem::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "answer";

AnswerLine line_of(std::string text, std::vector<std::string> keys, bool bullet) {
  const bool supported = !keys.empty();
  return {std::move(text), std::move(keys), supported, bullet};
}

// Whether the host's check, which only ever demotes a cited line, finds nothing in it refuted: a value,
// a name or a quotation its passages do not hold. The line is shown either way.
bool not_refuted(RunContext& run, const AnswerLine& line) {
  std::vector<AnswerLine> lines = {line};
  check_line_support(run, lines);
  EXPECT_EQ(lines.size(), 1u) << line.text;
  EXPECT_EQ(lines.front().text, line.text);
  return judge_cited_line(run, line, whole_recording_keys(run)).judgement != HostJudgement::refuted;
}

ClaimEvidenceRelationView direct_relation(std::vector<std::string> keys, std::string quote,
                                          std::string claim) {
  ClaimEvidenceRelationView relation;
  relation.evidence = std::move(keys);
  relation.relation = ClaimRelation::support;
  relation.quote = std::move(quote);
  relation.evidence_claim = std::move(claim);
  relation.relationship = "direct";
  relation.counterfactual = "impossible";
  relation.subject_alignment = "same";
  relation.predicate_alignment = "same";
  relation.value_role = "requested_slot";
  return relation;
}

TEST(AnswerFocusAudit, RepliesAreReadStrictly) {
  struct Case {
    std::string_view reply;
    std::size_t lines;
    std::optional<std::string> verdict;
  };
  const Case cases[] = {
      {R"({"verdict":"answered","reviewed":[],"keep":[]})", 1, "ANSWERED"},
      {R"({"verdict":"ANSWERED","reviewed":["line-2"],"keep":[]})", 1, std::nullopt},  // no optional line
      {"  answered \n", 1, "ANSWERED"},
      {"evaded.", 1, std::nullopt},
      {R"({"verdict":"ANSWERED","reviewed":["line-3","line-2"],"keep":[]})", 3, std::nullopt},
      {R"({"verdict":"ANSWERED","reviewed":[" line-2","line-3"],"keep":[]})", 3, std::nullopt},
      {R"({"verdict":"ANSWERED","reviewed":["line-2","line-3"],"keep":["line-2","line-2"]})", 3,
       std::nullopt},
      {R"({"verdict":"ANSWERED","reviewed":["line-2","line-3"],"keep":["line-1"]})", 3, std::nullopt},
      {R"({"verdict":"MAYBE","reviewed":["line-2","line-3"],"keep":[]})", 3, std::nullopt},
      {R"(Sure: {"verdict":"REFUSED","reviewed":["line-2","line-3"],"keep":["line-3"]} done)", 3, "REFUSED"},
  };
  for (const auto& c : cases) {
    DiscoverHistory history;
    RunContext run = history.new_run("When is the launch?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("answered", std::string(c.reply));
    std::vector<AnswerLine> lines;
    for (std::size_t i = 0; i < c.lines; ++i)
      lines.push_back(line_of("line " + std::to_string(i), {"E1"}, i > 0));
    const auto before = lines;
    EXPECT_EQ(audit_answer_focus(run, lines), c.verdict) << c.reply;
    EXPECT_EQ(lines, before) << c.reply;  // no whole-recording keys: nothing is pruned
  }
}

TEST(AnswerFocusAudit, PrunesRecordingAnswersAndRepairsAConfirmedEvasion) {
  std::vector<AnswerLine> lines = {line_of("Two meetings", {"E1"}, false), line_of("First", {"E1"}, true),
                                   line_of("Aside", {"E3"}, true), line_of("Second", {"E2"}, true)};
  apply_focus_keep(lines, {1}, std::vector<std::string>{"E1", "E2"});
  EXPECT_EQ(lines,
            (std::vector<AnswerLine>{line_of("Two meetings", {"E1"}, false), line_of("First", {"E1"}, true),
                                     line_of("Second", {"E2"}, true)}));

  DiscoverHistory history;
  RunContext run = history.new_run("What is the budget now?");
  run.question = "What is the budget now?";
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  ResearchBranch branch;
  branch.status = BranchStatus::supported;
  branch.evidence_keys = {"E1"};
  run.branches.push_back(branch);
  run.contracts.claim_relations[0] = {
      direct_relation({"E1"}, "the ingredient budget is now 52k", "The budget is 52k.")};
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  model->reply("answered", R"({"verdict":"EVADED","reviewed":[],"keep":[],"question_span":"budget now",)"
                           R"("answer_span":"prices went up"})");
  std::vector<AnswerLine> evasive = {line_of("Prices went up at the check-in", {"E1"}, false)};
  EXPECT_EQ(audit_answer_focus(run, evasive), "EVADED");
  EXPECT_EQ(
      evasive,
      (std::vector<AnswerLine>{line_of("\u201Cthe ingredient budget is now 52k\u201D", {"E1"}, false)}));
  testing::expect_golden(kChecksGolden / "focus.txt", model->describe_requests(),
                         "tests/discover/rebaseline_answer.sh");
}

TEST(Atomization, VerdictsKeepNarrowReplaceOrDropLines) {
  DiscoverHistory history;
  RunContext run = history.new_run("What changed about the budget?");
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  run.evidence.restore({"E2", history.passage("budget", {"b2"})});
  ResearchBranch branch;
  branch.status = BranchStatus::supported;
  branch.evidence_keys = {"E1", "E2"};
  run.branches.push_back(branch);
  run.contracts.claim_relations[0] = {direct_relation({"E1"},
                                                      "the ingredient budget is now 52k instead of 40k",
                                                      "The ingredient budget rose from 40k to 52k.")};
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  model->reply(
      "answer-atomize",
      R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"The budget is 52k."},{"id":"A2","claim":"Prices fell."}]},)"
      R"({"id":"L2","atoms":[{"id":"A1","claim":"Tomás accepts 52k."}]},)"
      R"({"id":"L3","atoms":[{"id":"A1","claim":"The board approved it."}]}]})");
  model->reply(
      "answer-atom-verify",
      R"({"lines":[{"id":"L1","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT","reason":"stated"},)"
      R"({"id":"A2","verdict":"REFUTE","reason":"prices went up"}]},)"
      R"({"id":"L2","decomposition":"INCOMPLETE","atoms":[{"id":"A1","verdict":"SUPPORT","reason":"r"}]},)"
      R"({"id":"L3","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"NEI","reason":"absent"}]}]})");
  std::vector<AnswerLine> lines = {line_of("The budget is 52k because prices fell", {"E1"}, false),
                                   line_of("Tomás accepts 52k without saffron", {"E1"}, true),
                                   line_of("The board approved it", {"E2"}, true)};
  atomize_answer(run, lines);
  EXPECT_EQ(lines,
            (std::vector<AnswerLine>{
                line_of("The budget is 52k.", {"E1"}, false),
                line_of("\u201Cthe ingredient budget is now 52k instead of 40k\u201D", {"E1"}, true)}));
  testing::expect_golden(kChecksGolden / "atomization.txt", model->describe_requests(),
                         "tests/discover/rebaseline_answer.sh");
}

TEST(Atomization, AnswersLongerThanSixLinesAreCheckedSixAtATime) {
  DiscoverHistory history;
  RunContext run = history.new_run("What happened?");
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  auto atoms = [](int lines) {
    std::string out = R"({"lines":[)";
    for (int i = 1; i <= lines; ++i)
      out += (i > 1 ? "," : "") + std::string(R"({"id":"L)") + std::to_string(i) +
             R"(","atoms":[{"id":"A1","claim":"c"}]})";
    return out + "]}";
  };
  auto verdicts = [](int lines, int refuted) {
    std::string out = R"({"lines":[)";
    for (int i = 1; i <= lines; ++i)
      out += (i > 1 ? "," : "") + std::string(R"({"id":"L)") + std::to_string(i) +
             R"(","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":")" +
             (i == refuted ? "NEI" : "SUPPORT") + R"(","reason":""}]})";
    return out + "]}";
  };
  model->reply("answer-atomize", atoms(6), 1).reply("answer-atomize", atoms(2), 1);
  model->reply("answer-atom-verify", verdicts(6, 0), 1).reply("answer-atom-verify", verdicts(2, 2), 1);
  std::vector<AnswerLine> lines;
  for (int i = 0; i < 8; ++i) lines.push_back(line_of("Line " + std::to_string(i), {"E1"}, i > 0));
  atomize_answer(run, lines);
  EXPECT_EQ(model->labels(), (std::vector<std::string>{"answer-atomize", "answer-atom-verify",
                                                       "answer-atomize", "answer-atom-verify"}));
  ASSERT_EQ(lines.size(), 7u);  // the eighth line's claim was not supported
  EXPECT_EQ(lines.back().text, "Line 6");
}

// A check that could not judge a line never lets it read as supported: the line keeps what it cited as
// its source and the run notes why (no usable reply, or the model-call allowance spent).
TEST(Atomization, LinesNoCheckCouldJudgeAreShownUnverified) {
  const std::string_view atomize_replies[] = {
      R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"a"},{"id":"A3","claim":"b"}]}]})",  // a gap
      R"({"lines":[{"id":"L2","atoms":[{"id":"A1","claim":"a"}]}]})",   // wrong line id
      R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"  "}]}]})",  // blank claim
      "no json at all",
      R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"The budget is 52k"})",  // cut off: a claim may be lost
      R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"a","weight":2}]}]})",  // not the stage's schema
      "",  // no reply: the stage is not scripted
  };
  for (auto reply : atomize_replies) {
    DiscoverHistory history;
    RunContext run = history.new_run("What happened?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    if (!reply.empty()) model->reply("answer-atomize", std::string(reply));
    std::vector<AnswerLine> lines = {line_of("The budget is 52k", {"E1"}, false),
                                     {"Nothing else was said", {}, false, true}};
    atomize_answer(run, lines);
    EXPECT_EQ(lines, (std::vector<AnswerLine>{{"The budget is 52k", {"E1"}, false, false},
                                              {"Nothing else was said", {}, false, true}}))
        << reply;
    EXPECT_EQ(run.answer.unchecked_note, std::string(kCheckNoReplyNote)) << reply;
    EXPECT_EQ(model->labels(), std::vector<std::string>{"answer-atomize"}) << reply;
  }
  {
    DiscoverHistory history;
    RunContext run = history.new_run("What happened?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    run.model_passes = 40;
    std::vector<AnswerLine> lines = {line_of("The budget is 52k", {"E1"}, false)};
    atomize_answer(run, lines);
    EXPECT_EQ(lines, (std::vector<AnswerLine>{{"The budget is 52k", {"E1"}, false, false}}));
    EXPECT_EQ(run.answer.unchecked_note, std::string(kCheckBudgetNote));
    EXPECT_TRUE(model->requests().empty());
  }
  // Verdicts that leave nothing, with no accepted fact to fall back on: the answer says it was not
  // established instead of showing the refuted line.
  {
    DiscoverHistory history;
    RunContext run = history.new_run("What happened?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("answer-atomize", R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"The budget is 60k."}]}]})");
    model->reply("answer-atom-verify",
                 R"({"lines":[{"id":"L1","decomposition":"COMPLETE","atoms":[{"id":"A1","verdict":"REFUTE","reason":"r"}]}]})");
    std::vector<AnswerLine> lines = {line_of("The budget is 60k", {"E1"}, false)};
    atomize_answer(run, lines);
    EXPECT_EQ(lines, (std::vector<AnswerLine>{{std::string(kNoEvidenceAnswer), {}, false, false}}));
    EXPECT_EQ(run.answer.unchecked_note, std::nullopt);
  }
  // Every line already word for word a verified relation: no model call at all.
  DiscoverHistory history;
  RunContext run = history.new_run("What happened?");
  run.contracts.claim_relations[0] = {direct_relation({"E1", "E2"}, "q", "The budget is 52k.")};
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  std::vector<AnswerLine> lines = {line_of("the budget  is 52k.", {"E2"}, false)};
  atomize_answer(run, lines);
  EXPECT_TRUE(model->requests().empty());
}

TEST(LineSupport, NumbersAndQuotationsMustBeInTheCitedPassages) {
  DiscoverHistory history;
  RunContext run = history.new_run("How many meals did we serve?");
  run.evidence.restore({"E1", history.passage("launch-retro", {"x1"})});
  run.evidence.restore({"E2", history.passage("launch-retro", {"x2"})});
  struct Case {
    AnswerLine line;
    bool kept;
  };
  const Case cases[] = {
      {line_of("The team served 180 meals on March 17", {"E1"}, true), true},
      {line_of("The team served 250 meals", {"E1"}, true), false},
      {line_of("Tomás said \u201Cwe stayed under the 52k budget\u201D", {"E2"}, true), true},
      {line_of("Tomás said \"we blew the budget\"", {"E2"}, true), false},
      {line_of("The team served 180 meals", {"E2"}, true), false},  // said in E1, not in E2
      // An uncited line is held against all the run's evidence: a number none of it holds is not shown;
      // what it does not refute stays, unverified.
      {{"Unsupported 999 goes", {}, false, true}, false},
      {{"The team served 180 meals", {}, false, true}, true},
  };
  for (const auto& c : cases) {
    if (!c.line.evidence_keys.empty()) {
      EXPECT_EQ(not_refuted(run, c.line), c.kept) << c.line.text;
      continue;
    }
    std::vector<AnswerLine> lines = {line_of("The launch went well", {"E1"}, false), c.line};
    check_line_support(run, lines);
    EXPECT_EQ(lines.size(), c.kept ? 2u : 1u) << c.line.text;
  }
  // Nothing accepted to fall back on: the refuted line is shown all the same, unverified, with its reason;
  // the answer does not turn into one that says nothing was established.
  RunContext alone_run = history.new_run("How many meals did we serve?");
  alone_run.evidence.restore({"E1", history.passage("launch-retro", {"x1"})});
  std::vector<AnswerLine> alone = {line_of("The team served 250 meals", {"E1"}, false)};
  check_line_support(alone_run, alone);
  EXPECT_EQ(alone, (std::vector<AnswerLine>{{"The team served 250 meals", {"E1"}, false, false}}));
  EXPECT_EQ(alone_run.answer.unchecked_note, std::string(kCheckValueNote));
  // A line shown unverified is read too, and stays.
  std::vector<AnswerLine> unverified = {{"The team served 250 meals", {"E1"}, false, false},
                                        line_of("The launch went well", {"E1"}, true)};
  check_line_support(run, unverified);
  EXPECT_EQ(unverified.size(), 2u);
}

// Numbers are compared as whole values in the words spoken in the cited passage (number words read in
// English and Chinese), dates as dates; the digits of a label or of another number back nothing, nor does
// the recording's own date: a weekday is resolved from the day the words were said.
TEST(LineSupport, NumbersAreWholeValuesAndDatesAreDates) {
  DiscoverHistory history;
  RunContext run = history.new_run("Who takes the screenshots, and by when?");
  auto passage = history.passage("budget", {"b1"});
  passage.rows.front().text = "Scripted demo line 5: we keep fifty thousand euros for screenshots, due 3 June.";
  run.evidence.restore({"E1", passage});
  struct Case {
    std::string_view line;
    bool backed;
  };
  const Case cases[] = {
      {"The budget is 50,000 euros", true},
      {"The budget is 50k euros", true},
      {"The budget is fifty thousand euros", true},
      {"预算是五万欧元", true},
      {"They are due by 3 June", true},
      {"They are due by June 3rd", true},
      {"They are due by 5 May", false},         // "line 5" is not a date
      {"It costs 5 million dollars", false},    // 5 is not 5 million
      {"The budget is 500 euros", false},       // the digits of 50,000 are not 500
      {"The budget is sixty thousand euros", false},
      {"One of them takes the screenshots", true},  // "one" as a pronoun states no number
      {"It was said on line 5", false},  // a line label's number is not a word anybody said
      // A number's currency is part of it; a count before a Chinese classifier is a number.
      {"The budget is \u20AC50,000", true},
      {"The budget is 50,000 dollars", false},
      {"The budget is $50,000", false},
      {"预算是五万美元", false},
      {"They take three screenshots", false},
      {"他们负责三张截图", false},
  };
  for (const auto& c : cases) EXPECT_EQ(not_refuted(run, line_of(std::string(c.line), {"E1"}, false)), c.backed) << c.line;
}

// Each line, citing E1 alone, is kept by the host's check (shown, supported or not) exactly when expected.
void expect_kept(RunContext& run, std::span<const std::pair<std::string_view, bool>> cases) {
  for (const auto& [text, kept] : cases) EXPECT_EQ(not_refuted(run, line_of(std::string(text), {"E1"}, false)), kept) << text;
}

// Weekdays and months are dates: said in the cited passage or resolved from its words on the day they
// were said (Tuesday 16 December here), never the recording's own day. Everyone a line names is named in
// the passage or speaks there; a numbered speaker states no number.
TEST(LineSupport, WeekdaysMonthsAndPeopleMustBeInTheCitedPassage) {
  DiscoverHistory history;
  RunContext run = history.new_run("When is the draft due?");
  run.utc_offset_seconds = 0;
  auto passage = history.passage("budget", {"b1"});
  passage.started_at = 1765900000;
  passage.rows.front().speaker = "Speaker 2";
  passage.rows.front().text = "Priya will send the draft by Friday; Bob signed the last one last Monday.";
  run.evidence.restore({"E1", passage});
  const std::pair<std::string_view, bool> cases[] = {
      {"Speaker 2 says Priya sends the draft by Friday", true},
      {"Priya sends the draft by 19 December", true},   // the Friday after the 16th
      {"Bob signed it on 15 December, a Monday", true},  // last Monday
      {"The draft is due in December", true},
      {"Priya sends the draft by Thursday", false},
      {"Priya sends the draft by 16 December", false},  // the recording's day, which nobody said
      {"Priya sends the draft by 26 December", false},
      {"The draft is due in January", false},
      {"Anna sends the draft by Friday", false},
      {"Finally, Priya sends the draft", true},
      {"Speaker 3 sends the draft by Friday", false},
      {"草稿星期五前发送", true},
      {"草稿周四前发送", false},
      {"Anna schickt den Entwurf bis Freitag", true},  // German capitalises its nouns: no names read
      {"Anna schickt den Entwurf bis Dienstag", false},
  };
  expect_kept(run, cases);
}

// On the route that answers who was in a recording, its voices are who was there, not who said what: a
// line that names one of them rests on a row that person said or that names them. The host's own line of
// the recording's people states just that.
TEST(LineSupport, ARecordingsPeopleBackOnlyTheirOwnRows) {
  DiscoverHistory history;
  RunContext run = history.new_run("Who was in the budget meeting?");
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});  // Priya's row; Tomás speaks elsewhere
  ResearchBranch branch;
  branch.label = "b";
  branch.status = BranchStatus::supported;
  branch.answer_from_recording = true;
  branch.evidence_keys = {"E1"};
  run.branches.push_back(branch);
  run.branch_claim_acts[0] = ClaimAct::recording_people;
  struct Case {
    AnswerLine line;
    bool supported;
  };
  AnswerLine fact = line_of("Tomás", {"E1"}, false);
  fact.accepted_fact = true;
  const Case cases[] = {
      {line_of("Priya says the ingredient budget is now 52k", {"E1"}, false), true},
      {line_of("Tomás says the ingredient budget is now 52k", {"E1"}, false), false},
      {fact, true},
  };
  for (const auto& c : cases) {
    std::vector<AnswerLine> lines = {c.line};
    check_line_support(run, lines);
    ASSERT_EQ(lines.size(), 1u) << c.line.text;
    EXPECT_EQ(lines.front().text, c.line.text);
    EXPECT_EQ(lines.front().supported, c.supported) << c.line.text;
  }
}

// A later recording moved the launch from March 3rd to March 17th: the old day is no longer what holds,
// though the line citing the kickoff finds it there; the new day, or the old one told as past, is.
TEST(LineSupport, ADayALaterRecordingChangedIsNotShownAsCurrent) {
  DiscoverHistory history;
  RunContext run = history.new_run("When is the launch?");
  run.evidence.restore({"E1", history.passage("kickoff", {"k2"})});
  run.evidence.restore({"E2", history.passage("launch-moved", {"l1"})});
  run.evidence.restore({"E3", history.passage("launch-retro", {"x1"})});
  struct Case {
    AnswerLine line;
    bool supported;
  };
  const Case cases[] = {
      {line_of("The launch is on March 3rd", {"E1"}, false), false},
      {line_of("The launch moves to March 17th", {"E2"}, false), true},
      {line_of("The launch was moved to March 3rd", {"E1"}, false), true},
  };
  for (const auto& c : cases) {
    run.answer.unchecked_note.reset();
    std::vector<AnswerLine> lines = {c.line};
    check_line_support(run, lines);
    ASSERT_EQ(lines.size(), 1u) << c.line.text;
    EXPECT_EQ(lines.front().text, c.line.text);
    EXPECT_EQ(lines.front().supported, c.supported) << c.line.text;
    EXPECT_EQ(run.answer.unchecked_note,
              c.supported ? std::nullopt : std::optional<std::string>(kCheckChangedNote))
        << c.line.text;
  }
}

// Said on Wednesday 30 December 2026, "by Friday" is the first of January 2027: written with its weekday and
// year, as a span of days or a week, it is the same day; another year, span or week is not.
TEST(LineSupport, ADayResolvedAcrossTheYearKeepsItsYear) {
  DiscoverHistory history;
  RunContext run = history.new_run("Who takes the screenshots, and by when?");
  run.utc_offset_seconds = 0;
  auto passage = history.passage("budget", {"b1"});
  passage.started_at = 1798642800;
  passage.rows.front().speaker = "Me";
  passage.rows.front().text = "I will take the screenshots by Friday.";
  run.evidence.restore({"E1", passage});
  const std::pair<std::string_view, bool> cases[] = {
      {"Me takes the screenshots by Friday, 1 January 2027", true},
      {"Me takes the screenshots by January 1, 2027", true},
      {"Me takes the screenshots by 2027-01-01", true},
      {"Me 在2027年1月1日前截图", true},
      {"Me takes the screenshots within two days", true},
      {"Me takes the screenshots by the end of the week", true},
      {"Me takes the screenshots by Friday, 1 January 2026", false},
      {"Me takes the screenshots within five days", false},
      {"Me takes the screenshots by the end of next week", false},
      {"Me takes the screenshots by tomorrow", false},
  };
  expect_kept(run, cases);
}

}  // namespace
}  // namespace corvalune::discover
