// List-every branches qualified end to end over the kit's history with the scripted stage model: a list
// question whose answer is exactly the members that verify, each other passage with the reason code of
// why it was not used (an invented member, one from outside the period, a duplicate under another
// spelling, one only the asker suggested); a set larger than the count both readers heard; a branch with
// no member; failed readers; the caches of a second qualification; and the host rules underneath
// (merging and the cap, masking extracted quotes).

#include "discover/exhaustive/exhaustive_branch.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "discover/exhaustive/exhaustive_extraction.h"
#include "discover/exhaustive/exhaustive_members.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"
#include "support/golden.h"
#include "support/store_fixture.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

constexpr std::string_view kLaunchDatesQuestion = "List every date we gave for the launch.";

std::string coverage(std::string reviewed, std::string passages, std::string reason = "") {
  return R"({"reviewed":)" + reviewed + R"(,"passages":)" + passages + R"(,"reason":")" + reason + R"("})";
}
std::string keep(std::string key, std::string quote) {
  return R"({"id":")" + key + R"(","decision":"KEEP","quote":")" + quote + R"("})";
}
std::string member(std::string quote) {
  return R"({"decision":"KEEP","quote":")" + quote +
         R"(","membership":"member","evidence_claim":"The team gave this launch date.","reason":"a launch date"})";
}
std::string not_member(std::string membership, std::string reason) {
  return R"({"decision":"REJECT","quote":"","membership":")" + membership +
         R"(","evidence_claim":"","reason":")" + reason + R"("})";
}
std::string set_of(std::string ids, int count = 0, std::string quote = "") {
  return R"({"reviewed":)" + ids + R"(,"members":)" + ids + R"(,"announced_count":)" + std::to_string(count) +
         R"(,"count_quote":")" + quote + R"(","reason":"r"})";
}
std::string description(std::string quote, std::string claim) {
  return R"({"quote":")" + quote + R"(","evidence_claim":")" + claim +
         R"(","identity_evidence":"the team","subject":"the launch","predicate":"is on","object_or_value":"a date",)"
         R"("timeframe":"","modality":"","precision":"exact"})";
}
std::string alignment(std::string decision, std::string relationship, std::string counterfactual,
                      std::string reason) {
  return R"({"decision":")" + decision + R"(","relationship":")" + relationship + R"(","counterfactual":")" +
         counterfactual + R"(","subject_alignment":"same","predicate_alignment":"same","value_role":"requested_slot",)"
         R"("temporal_fit":"not_temporal","reason":")" + reason + R"("})";
}

struct ListFixture {
  ListFixture() {
    testing::attach(run, model);
    run.question = kLaunchDatesQuestion;
    ResearchBranch branch;
    branch.label = "Launch dates";
    branch.requirement = "A date the team gave for the launch";
    branch.coverage_all = true;
    run.branches.push_back(branch);
    run.branch_claim_acts[0] = ClaimAct::decision_or_agreement;
    run.contracts.claim_templates[0] = "The team gave [ANSWER] as the launch date.";
    EXPECT_TRUE(insert_branches(run));  // as planning stores the plan
  }
  void admit(std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore(EvidenceEntry{std::move(key), std::move(passage)});
  }
  // The claim check of one member: its description, then the judge's alignment.
  void claim(std::string quote, bool established) {
    model->reply("verify-evidence-claim", description(quote, "The team gave a launch date."), 1);
    model->reply("verify-claim-alignment",
                 established ? alignment("KEEP", "direct", "impossible", "It states a launch date.")
                             : alignment("REJECT", "related", "possible", "Only the asker suggested it."),
                 1);
  }
  std::vector<std::pair<std::string, int>> outcomes() { return dropped_outcome_codes(run, 0); }

  DiscoverHistory history;
  RunContext run = history.new_run(kLaunchDatesQuestion);
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// The list question over six passages: two give the two launch dates, one repeats a date with other
// spacing and case from a longer passage of the same recording, one reports a date after the launch
// (outside the period asked about), one has no date although the first reader invented one, and one is
// the asker's own suggestion.
TEST(ExhaustiveBranch, ReturnsExactlyTheMembersThatVerify) {
  ListFixture f;
  f.admit("E1", f.history.passage("kickoff", {"k2"}));
  f.admit("E2", f.history.passage("launch-moved", {"l1", "l2"}));
  f.admit("E3", f.history.passage("kickoff", {"k2", "k3"}));
  f.admit("E4", f.history.passage("launch-retro", {"x1"}));
  f.admit("E5", f.history.passage("hiring", {"h1"}));
  f.admit("E6", f.history.passage("launch-moved", {"l3"}));
  auto& m = *f.model;
  m.reply("qualify-passages",
          coverage(R"(["E1","E2"])",
                   "[" + keep("E1", "We moved the launch to March 3rd.") + "," +
                       keep("E2", "the launch moves to March 17th") + "]",
                   "Two launch dates."),
          1);
  m.reply("qualify-passages",
          coverage(R"(["e4","E3"])",
                   "[" + keep("E3", "we moved the LAUNCH to  march 3rd.") + "," +
                       keep("E4", "The launch on March 17th went well") + "]"),
          1);
  // The first reader invents a date for the hiring meeting; its retry is clean.
  m.reply("qualify-passages",
          coverage(R"(["E5","E6"])",
                   "[" + keep("E5", "the launch is on April 1st") + "," + keep("E6", "keep the tasting on the 14th") +
                       "]"),
          1);
  m.reply("qualify-passages-retry", coverage(R"(["E5","E6"])", "[" + keep("E6", "keep the tasting on the 14th") + "]"));
  m.reply("qualify-passages-coverage-recovery", coverage(R"(["E5"])", "[]", "No date for the launch."));
  m.reply("qualify-passages-residual", coverage(R"(["E1","E2"])", "[]"), 1);
  m.reply("qualify-passages-residual", coverage(R"(["E3","E4"])", "[]"), 1);
  m.reply("qualify-passages-residual", coverage(R"(["E6"])", "[]"), 1);
  m.reply("qualify-passages-residual-spans",
          R"({"reviewed":["E6"],"decisions":[{"id":"S1","decision":"NOT_MEMBER"}],"reason":""})");
  m.reply("verify-exhaustive-content", R"({"reviewed":["C1","C2","C3","C4"],"members":["C1","C2","C3","C4"]})");
  m.reply("verify-exhaustive-set", set_of(R"(["C1","C2","C3","C4"])"));
  m.reply("verify-exhaustive-set-confirm", set_of(R"(["C1","C2","C3","C4"])"));
  m.reply("verify-exhaustive-set-member", member("We moved the launch to March 3rd."), 1);
  f.claim("We moved the launch to March 3rd.", true);
  m.reply("verify-exhaustive-set-member", member("the launch moves to March 17th"), 1);
  f.claim("the launch moves to March 17th", true);
  m.reply("verify-exhaustive-set-member", not_member("not_member", "A report after the launch, not a date given."), 1);
  m.reply("verify-exhaustive-set-member", member("keep the tasting on the 14th"), 1);
  f.claim("keep the tasting on the 14th", false);

  const std::vector<std::string> keys{"E1", "E2", "E3", "E4", "E5", "E6"};
  ::testing::internal::CaptureStderr();
  auto done = qualify_exhaustive_branch(f.run, 0, keys);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();

  const auto& branch = f.run.branches[0];
  EXPECT_EQ(branch.status, BranchStatus::supported) << branch.status_reason.value_or("");
  EXPECT_EQ(branch.evidence_keys, (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(branch.rounds, 1u);
  EXPECT_EQ(f.run.contracts.verified_quotes[0], "We moved the launch to March 3rd. | the launch moves to March 17th");
  EXPECT_EQ(f.outcomes(), (std::vector<std::pair<std::string, int>>{
                              {"E3", kOutcomeCoverageIncomplete},  // merged into E1's tighter passage
                              {"E4", kOutcomeNotSurvived},         // outside the period
                              {"E5", kOutcomeOffSubject},          // only an invented member
                              {"E6", kOutcomeNotSurvived},         // only the asker's suggestion
                          }));
  EXPECT_FALSE(f.run.exhaustive.definitively_empty.contains(0));
  // Every stage's request as sent (tests/discover/rebaseline_exhaustive.sh rewrites the file).
  testing::expect_golden(std::filesystem::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "exhaustive" / "list_question.txt",
                         f.model->describe_requests(), "tests/discover/rebaseline_exhaustive.sh");
  // The decided list is stored with its members' keys.
  EXPECT_EQ(testing::query_text(f.history.store(),
                                "SELECT group_concat(evidence_key, ',') FROM (SELECT evidence_key "
                                "FROM research_branch_evidence WHERE run_id = " +
                                    std::to_string(f.run.run_id) + " ORDER BY evidence_key)"),
            std::optional<std::string>("E1,E2"));
  // The findings are cached per passage, the invented one nowhere.
  EXPECT_EQ(f.run.exhaustive.quote_cache.at({0, "E5"}), std::nullopt);
  EXPECT_EQ(f.run.exhaustive.quote_cache.at({0, "E1"})->front().first, "We moved the launch to March 3rd.");
  // Meeting text, names and the question stay off standard error.
  for (std::string_view secret : {"March", "launch", "Priya", "tasting"})
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " in: " << stderr_text;

  // A second qualification asks no reader again: every passage and member verdict is cached.
  const auto asked = f.model->requests().size();
  ASSERT_TRUE(qualify_exhaustive_branch(f.run, 0, keys));
  const auto labels = f.model->labels();
  for (std::size_t i = asked; i < labels.size(); ++i) {
    EXPECT_TRUE(labels[i].starts_with("verify-exhaustive-") || labels[i] == "verify-single-exhaustive-sufficiency")
        << labels[i];
    EXPECT_FALSE(labels[i].starts_with("qualify-passages")) << labels[i];
    EXPECT_NE(labels[i], "verify-exhaustive-set-member");
  }
  EXPECT_EQ(f.run.branches[0].rounds, 2u);
}

// Both set readers heard "one" but kept two members: no member set is decided, so the branch keeps the
// members that verify and ends partial, never missing.
TEST(ExhaustiveBranch, ASetLargerThanItsSpokenCountEndsPartialWithItsMembers) {
  ListFixture f;
  f.admit("E1", f.history.passage("kickoff", {"k2"}));
  f.admit("E2", f.history.passage("launch-moved", {"l1"}));
  auto& m = *f.model;
  m.reply("qualify-passages", coverage(R"(["E1","E2"])", "[" + keep("E1", "March 3rd") + "," + keep("E2", "March 17th") + "]"));
  m.reply("qualify-passages-residual", coverage(R"(["E1","E2"])", "[]"));
  m.reply("verify-exhaustive-content", R"({"reviewed":["C1","C2"],"members":["C1","C2"]})");
  m.reply("verify-exhaustive-set", set_of(R"(["C1","C2"])", 1, "the launch"));
  m.reply("verify-exhaustive-set-confirm", set_of(R"(["C1","C2"])", 1, "the launch"));
  m.reply("verify-passage-answer-span", member("March 3rd"), 1);
  f.claim("March 3rd", true);
  m.reply("verify-passage-answer-span", member("March 17th"), 1);
  f.claim("March 17th", true);

  const std::vector<std::string> keys{"E1", "E2"};
  ASSERT_TRUE(qualify_exhaustive_branch(f.run, 0, keys));
  const auto& branch = f.run.branches[0];
  EXPECT_EQ(branch.status, BranchStatus::partial);
  EXPECT_EQ(branch.status_reason, std::string(exhaustive_texts::kIncomplete));
  EXPECT_EQ(branch.evidence_keys, (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(f.run.contracts.verified_quotes[0], "March 3rd | March 17th");
  EXPECT_FALSE(f.run.exhaustive.definitively_empty.contains(0));
}

// A passage without any member: missing with the reader's reason when every reading was complete,
// partial when a reader failed twice.
TEST(ExhaustiveBranch, NoMemberEndsMissingOnlyWhenCoverageIsComplete) {
  for (const bool readers_answer : {true, false}) {
    SCOPED_TRACE(readers_answer ? "complete" : "a batch failed twice");
    ListFixture f;
    f.admit("E1", f.history.passage("hiring"));
    if (readers_answer) {
      f.model->reply("qualify-passages", coverage(R"(["E1"])", "[]", "The hiring meeting gives no launch date."));
      f.model->reply("qualify-passages-coverage-recovery", coverage(R"(["E1"])", "[]"));
    }
    const std::vector<std::string> keys{"E1"};
    ASSERT_TRUE(qualify_exhaustive_branch(f.run, 0, keys));
    const auto& branch = f.run.branches[0];
    EXPECT_TRUE(branch.evidence_keys.empty());
    EXPECT_EQ(f.outcomes(), (std::vector<std::pair<std::string, int>>{{"E1", kOutcomeOffSubject}}));
    if (readers_answer) {
      EXPECT_EQ(branch.status, BranchStatus::missing);
      EXPECT_EQ(branch.status_reason, "The hiring meeting gives no launch date.");
      EXPECT_TRUE(f.run.exhaustive.definitively_empty.contains(0));
    } else {
      EXPECT_EQ(branch.status, BranchStatus::partial);
      EXPECT_EQ(branch.status_reason, std::string(exhaustive_texts::kIncomplete));
      EXPECT_FALSE(f.run.exhaustive.definitively_empty.contains(0));
      EXPECT_FALSE(f.run.exhaustive.quote_cache.contains({0, "E1"}));  // read again next time
    }
  }
}

// What makes an extraction reply unclean (and so retried): the roster compared as a set, unknown or
// repeated items, quotes on DROP, and quotes that are not literal in their passage.
TEST(ExhaustiveBranch, ExtractionRepliesAreCheckedStrictly) {
  struct Case {
    std::string name, reviewed, passages;
    bool clean;
    std::vector<std::string> quotes;  // the candidates found
  };
  const std::vector<Case> cases = {
      {"roster_in_another_order_case_and_repeated", R"(["e2","E1","E1"])", "[]", true, {}},
      {"roster_missing_a_key", R"(["E1"])", "[]", false, {}},
      {"roster_with_an_unknown_key", R"(["E1","E2","E3"])", "[]", false, {}},
      {"quote_across_two_utterances", R"(["E1","E2"])", "[" + keep("E1", "two  weeks. the ingredient BUDGET") + "]",
       true, {"two  weeks. the ingredient BUDGET"}},
      {"drop_with_a_quote", R"(["E1","E2"])", R"([{"id":"E1","decision":"DROP","quote":"March 3rd"}])", false, {}},
      {"the_same_item_twice", R"(["E1","E2"])", "[" + keep("E1", "March 3rd") + "," + keep("e1", "march  3rd") + "]",
       false, {"March 3rd"}},
      {"a_paraphrase", R"(["E1","E2"])", "[" + keep("E1", "the launch is on the third of March") + "]", false, {}},
      {"an_unknown_decision", R"(["E1","E2"])", R"([{"id":"E2","decision":"MAYBE","quote":""}])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture f;
    f.admit("E1", f.history.passage("kickoff", {"k2", "k3"}));
    f.admit("E2", f.history.passage("launch-moved", {"l3"}));
    f.model->reply("qualify-passages", coverage(c.reviewed, c.passages));
    ExhaustiveWork work;
    work.keys = {"E1", "E2"};
    ASSERT_TRUE(extract_exhaustive_candidates(f.run, work));
    const auto labels = f.model->labels();
    EXPECT_EQ(labels.at(1) != "qualify-passages-retry", c.clean) << labels.at(1);
    std::vector<std::string> quotes;
    for (const auto& candidate : work.candidates) quotes.push_back(candidate.quote);
    EXPECT_EQ(quotes, c.quotes);
    if (!c.clean) {
      EXPECT_FALSE(work.coverage_complete);  // its retry got no reply
    }
  }
}

TEST(ExhaustiveBranch, MergingAndTheCap) {
  DiscoverHistory history;
  RunContext run = history.new_run(kLaunchDatesQuestion);
  const auto admit = [&](std::string key, EvidencePassage passage) {
    run.evidence.restore(EvidenceEntry{std::move(key), std::move(passage)});
  };
  admit("E1", history.passage("kickoff", {"k2", "k3"}));
  admit("E2", history.passage("kickoff", {"k2"}));
  admit("E3", history.passage("launch-moved"));
  admit("E4", history.passage("launch-retro"));
  const std::vector<std::string> keys{"E1", "E2", "E3", "E4"};

  // The same words (other spacing and case) from two passages of one recording: the tighter passage's;
  // from two recordings: both; an empty quote is never merged.
  auto merged = merge_exhaustive_candidates(
      run,
      {{"E1", "March 3rd", "a"}, {"E2", "march  3RD", "b"}, {"E3", "March 3rd", "c"}, {"E3", "", "d"}, {"E4", "", "e"}},
      keys);
  EXPECT_FALSE(merged.capped);
  EXPECT_EQ(merged.candidates, (std::vector<ExhaustiveCandidate>{
                                   {"E2", "march  3RD", "b"}, {"E3", "March 3rd", "c"}, {"E3", "", "d"}, {"E4", "", "e"}}));

  // Eight candidates from E1 (four), E3 (three) and E4 (one): taken in turn from each passage.
  std::vector<ExhaustiveCandidate> many;
  for (int i = 0; i < 4; ++i) many.push_back({"E1", "one " + std::to_string(i), ""});
  for (int i = 0; i < 3; ++i) many.push_back({"E3", "three " + std::to_string(i), ""});
  many.push_back({"E4", "four", ""});
  auto capped = merge_exhaustive_candidates(run, many, keys);
  EXPECT_TRUE(capped.capped);
  std::vector<std::string> order;
  for (const auto& c : capped.candidates) order.push_back(c.quote);
  EXPECT_EQ(order, (std::vector<std::string>{"one 0", "three 0", "four", "one 1", "three 1"}));
  many.resize(5);
  EXPECT_FALSE(merge_exhaustive_candidates(run, many, keys).capped);
}

TEST(ExhaustiveBranch, ExtractedQuotesAreMaskedAsNormalisedText) {
  constexpr std::string_view kMarker = "[already extracted finding]";
  struct Case {
    std::string_view text, quote, expected;
  };
  const Case cases[] = {
      {"[E1] Priya: We moved the launch to March 3rd.", "the LAUNCH to  march 3rd",
       "[E1] Priya: We moved [already extracted finding]."},
      {"to March\n[E1] 3rd", "march 3rd", "to March\n[E1] 3rd"},        // the line break carries a key
      {"March 3rd, then march   3rd.", "March 3rd", "[already extracted finding], then [already extracted finding]."},
      {"Москва ПРИНЯЛА", "москва приняла", "[already extracted finding]"},
      {"nothing here", "March", "nothing here"},
      {"text", "   ", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_normalized(c.text, c.quote, kMarker), c.expected) << c.text;
}

}  // namespace
}  // namespace corvalune::discover
