// Overview rows: the confirmation verdict's case table, and a briefing branch over the kit's budget
// check-in reviewed passage by passage (a roster ID in lower case, a REJECT that still names a span, a
// reader that never answers), then reviewed again until every turn of the recording is covered.

#include "discover/exhaustive/exhaustive_overview.h"

#include <gtest/gtest.h>

#include "discover/exhaustive/exhaustive_branch.h"
#include "discover/exhaustive/exhaustive_extraction.h"
#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "discover/words/planning_words.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// Invalid is kept apart from rejected: a rejection is a usable answer, while an invalid reply
// settles nothing about the row.
TEST(OverviewRows, ConfirmationVerdict) {
  struct Case {
    ExhaustiveMemberReply reply;
    std::optional<std::string_view> span_id;
    // Holds the ID under which the span was offered; nullopt stands for a span identified by its
    // quote.
    RowVerdict expected;
  };
  const std::string span = "The budget is now 52k.";
  // With an ID, the reply must name it, in either case, and may leave the quote empty. Without
  // one, the reply must repeat the span as its quote and leave span_id empty, so "legacy-quote"
  // fails even beside the right quote. A KEEP also needs a claim that is not blank. A REJECT needs
  // an empty span_id and a known membership other than member.
  const Case cases[] = {
      {{"KEEP", "s2", "", "Member", "It sets the budget.", ""}, "S2", RowVerdict::confirmed},
      {{"KEEP", "S2", span, "member", "claim", ""}, "S2", RowVerdict::confirmed},
      {{"KEEP", "S2", "", "member", " ", ""}, "S2", RowVerdict::invalid},             // no claim stated
      {{"KEEP", "S3", "", "member", "claim", ""}, "S2", RowVerdict::invalid},
      {{"KEEP", "", span, "member", "claim", ""}, std::nullopt, RowVerdict::confirmed},  // a quote span
      {{"KEEP", "legacy-quote", span, "member", "claim", ""}, std::nullopt, RowVerdict::invalid},
      {{"REJECT", "", "", "related", "", ""}, "S2", RowVerdict::rejected},
      {{"REJECT", "", "", "off_topic", "", ""}, "S2", RowVerdict::invalid},
      {{"REJECT", "", "", "Member", "", ""}, "S2", RowVerdict::invalid},  // a rejected member is no verdict
      {{"REJECT", "S2", "", "related", "", ""}, "S2", RowVerdict::invalid},
      {{"MAYBE", "S2", "", "member", "claim", ""}, "S2", RowVerdict::invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overview_row_verdict(c.reply, span, c.span_id), c.expected) << c.reply.decision << " " << c.reply.span_id;
}

TEST(OverviewRows, SpanRosterAndSlotDescription) {
  DiscoverHistory history;
  EvidencePassage passage = history.passage("budget", {"b1"});
  // The forty words w0 to w39 are too long for one window. The first covers w0 to w31 and the
  // second starts at w24, so the two share eight words; it reaches the end of the text, so there
  // is no third. "short ONE." repeats "Short one." apart from case, and the first spelling is
  // kept.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "w" + std::to_string(i) + " ";
  passage.rows[0].text = long_text + ". Short one. short ONE.";
  const std::vector<const EvidencePassage*> passages{&passage};
  const auto roster = overview_span_roster(passages);
  ASSERT_EQ(roster.size(), 3u);  // two windows (32 words, then from word 24) and one sentence, once
  EXPECT_EQ(roster[0].id, "S1");
  EXPECT_TRUE(roster[1].text.starts_with("w24 "));
  EXPECT_EQ(roster[2].text, "Short one.");

  // An empty template gets a general description. Otherwise the marker inside the template becomes
  // the word "answer" and the double space shrinks to one.
  EXPECT_EQ(answer_slot_description(""), "[ANSWER] completes the planned branch");
  EXPECT_EQ(answer_slot_description("The [ANSWER]  of the launch"), "[ANSWER] completes The answer of the launch");
}

TEST(OverviewRows, ABriefingIsReviewedPassageByPassageUntilTheRecordingIsCovered) {
  DiscoverHistory history;
  RunContext run = history.new_run("Give me an overview of the budget check-in.");
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  run.question = "Give me an overview of the budget check-in.";
  ResearchBranch branch;
  branch.label = "Budget check-in overview";
  // The entry point called below is the general one for exhaustive branches, and nothing in the
  // call asks for an overview. That comes from the state set here: full coverage, the claim act,
  // the overview flag and a scope limited to the one recording.
  branch.coverage_all = true;
  run.branches.push_back(branch);
  run.branch_claim_acts[0] = ClaimAct::overview_or_summary;
  run.scope_overview = true;
  run.scope.kind = RecordingScope::Kind::about;
  run.scope.recording_ids = {history.recording("budget").id};
  for (const auto& [key, id] : {std::pair{"E1", "b1"}, {"E2", "b2"}, {"E3", "b3"}}) {
    auto passage = history.passage("budget", {id});
    run.note_passage_recording(key, passage);
    run.evidence.restore(EvidenceEntry{key, passage});
  }
  ASSERT_TRUE(insert_branches(run));  // as planning stores the plan
  // The final 1 lets a reply serve a single request. E1 and E2 use up the scripted replies, so E3
  // finds none and stays unanswered.
  model->reply("qualify-overview-row", R"({"decision":"KEEP","span_id":"s1","reason":"the new budget"})", 1);
  model->reply("confirm-overview-row",
               R"({"decision":"KEEP","span_id":"S1","membership":"member","evidence_claim":"The budget is 52k.","reason":"a decision"})",
               1);
  model->reply("qualify-overview-row", R"({"decision":"REJECT","span_id":"S1","reason":"filler"})", 1);
  model->reply("qualify-overview-row-retry", R"({"decision":"REJECT","span_id":"","reason":"filler"})", 1);

  const std::vector<std::string> keys{"E1", "E2", "E3"};
  ASSERT_TRUE(qualify_exhaustive_branch(run, 0, keys));
  // The unanswered E3 makes the branch partial, not the rejected E2: the second review ends with
  // two rejections and is supported.
  EXPECT_EQ(run.branches[0].status, BranchStatus::partial);
  EXPECT_EQ(run.branches[0].status_reason, "Some source turns or candidate findings were not fully audited.");
  EXPECT_EQ(run.branches[0].evidence_keys, (std::vector<std::string>{"E1"}));
  // The row stores the speaker's own sentence, not the shorter evidence claim from the
  // confirmation reply.
  EXPECT_EQ(run.exhaustive.member_rows[0],
            (std::vector<MemberRow>{{"E1", "Prices went up, so the ingredient budget is now 52k instead of 40k."}}));
  // Both passages are recorded as dropped, but the codes separate one that was judged and refused
  // from one that got no verdict.
  EXPECT_EQ(dropped_outcome_codes(run, 0),
            (std::vector<std::pair<std::string, int>>{{"E2", kOutcomeOverviewRejected}, {"E3", kOutcomeOverviewIncomplete}}));
  // The last passage answers now; the others are cached, so only it is asked.
  model->reply("qualify-overview-row", R"({"decision":"REJECT","span_id":"","reason":"agreement only"})");
  const auto asked = model->requests().size();
  ASSERT_TRUE(qualify_exhaustive_branch(run, 0, keys));
  // One request is enough because a rejected row needs no confirmation and E1's confirmed row is
  // not asked about again.
  EXPECT_EQ(model->requests().size(), asked + 1);
  EXPECT_EQ(run.branches[0].status, BranchStatus::supported);
  EXPECT_EQ(run.branches[0].rounds, 2u);
}

}  // namespace
}  // namespace corvalune::discover
