// The branch-level decisions of the verification stages over the kit's history: what a quote review is
// shown, how a branch's candidate is closed, which passages bind a branch's subject, and the note that
// names the recordings behind a stage's passages.

#include <gtest/gtest.h>

#include "discover/dialogue_fixture.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/stage_helpers.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// One branch, "Budget", and three passages from two recordings: E1 and E3 come from the budget
// recording and E2 from the kickoff. The tests use this split to tell rules about a single
// recording from rules about several.
struct DecisionFixture {
  DecisionFixture() {
    ResearchBranch branch;
    branch.label = "Budget";
    run.branches.push_back(branch);
    admit("E1", history.passage("budget", {"b1"}));
    admit("E2", history.passage("kickoff", {"k3"}));
    admit("E3", history.passage("budget", {"b2", "b3"}));
  }
  // The recording is noted first because the next line moves the key and the passage away.
  void admit(std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore(EvidenceEntry{std::move(key), std::move(passage)});
  }
  DiscoverHistory history;
  RunContext run = history.new_run();
};

TEST(SpanDecisions, ReviewWidensToTheQuotesOnlyRecording) {
  DecisionFixture f;
  const std::vector<std::string> keys = {"E1"};
  // Only E1 is given, yet the review shows a sentence from elsewhere in the same recording. That
  // sentence is not in E1 itself: the second call shows E1 too and does not contain it.
  const auto one_recording = review_passages_for_quote(f.run, "52k instead of 40k", keys, {}, {});
  EXPECT_NE(one_recording.find("I can live with 52k"), std::string::npos) << "every passage of that recording";
  const std::vector<std::string> both = {"E1", "E2"};
  const auto two_recordings = review_passages_for_quote(f.run, "budget", both, {}, {});
  EXPECT_EQ(two_recordings.find("I can live with 52k"), std::string::npos) << "only the given keys";
}

TEST(SpanDecisions, ClosingACandidate) {
  DecisionFixture f;
  // E9 was never admitted and E1 appears twice, so just one dropped outcome may be recorded.
  const std::vector<std::string> keys = {"E1", "E9", "E1"};
  f.run.contracts.verified_quotes[0] = "52k";
  f.run.branches[0].evidence_keys = {"E1"};
  // A blank reason is replaced by a sentence built from the branch label. Closing also has to
  // clear the evidence keys and the verified quote set above, or the branch would keep proof for a
  // failed requirement.
  fail_branch_requirement(f.run, 0, "Budget", keys, "  ");
  EXPECT_EQ(f.run.branches[0].status, BranchStatus::missing);
  EXPECT_EQ(f.run.branches[0].status_reason, "The passages do not state what \"Budget\" requires.");
  EXPECT_TRUE(f.run.branches[0].evidence_keys.empty());
  EXPECT_FALSE(f.run.contracts.verified_quotes.contains(0));
  EXPECT_TRUE(f.run.verification.unmet_requirements.contains(0));
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (std::vector<std::pair<std::string, int>>{{"E1", 23}}));

  // Closes the same branch again in the other way: missing becomes partial, and the unmet
  // requirement is withdrawn. The reason of 300 letters is cut to 240 plus an ellipsis.
  reject_branch_candidate(f.run, 0, keys, std::string(300, 'r'));
  EXPECT_EQ(f.run.branches[0].status, BranchStatus::partial);
  EXPECT_EQ(*f.run.branches[0].status_reason, std::string(240, 'r') + "\u2026");
  EXPECT_FALSE(f.run.verification.unmet_requirements.contains(0));
  EXPECT_EQ(dropped_outcome_codes(f.run, 0).size(), 1u) << "a key already recorded is not recorded twice";
}

TEST(SpanDecisions, SubjectBindingAndSmallRules) {
  DecisionFixture f;
  EXPECT_FALSE(passage_binds_branch_subject(f.run, 0, "E1")) << "no anchor, no settled recordings";
  f.run.contracts.subject_anchors[0] = "Tomás";
  EXPECT_TRUE(passage_binds_branch_subject(f.run, 0, "E3")) << "a speaker label carries the anchor";
  EXPECT_FALSE(passage_binds_branch_subject(f.run, 0, "E1"));
  // Settles the budget recording for branch 0. E1 now binds through its recording, though it did
  // not carry the anchor a moment ago.
  f.run.verification.recording_subject_bound[{0, f.history.recording("budget").id}] = true;
  EXPECT_TRUE(passage_binds_branch_subject(f.run, 0, "E1"));
  // The first quote leads to the settled recording. The word "budget" does not bind, in line with
  // the review test, where the same word and keys are not narrowed to one recording.
  EXPECT_TRUE(quote_recording_bound_for_branch(f.run, 0, "instead of 40k", std::vector<std::string>{"E1", "E2"}));
  EXPECT_FALSE(quote_recording_bound_for_branch(f.run, 0, "budget", std::vector<std::string>{"E1", "E2"}));
  // The title matches regardless of case, and the stored spelling is returned.
  EXPECT_EQ(exact_title_binding_for_quote(f.run, "52k", std::vector<std::string>{"E1"}, "budget check-in"),
            "Budget check-in");
  EXPECT_EQ(branch_subject_binding_mode(f.run, 0, true), SubjectBindingMode::identity);
  EXPECT_EQ(branch_subject_binding_mode(f.run, 0, false), SubjectBindingMode::none);

  // Different kinds do not always conflict: count and person pass, and "other" does not clash with
  // a date.
  EXPECT_TRUE(scalar_kinds_conflict("date", "Price"));
  EXPECT_FALSE(scalar_kinds_conflict("count", "person"));
  EXPECT_FALSE(scalar_kinds_conflict("date", "other"));
  // These two tags block whatever the flag says, in lower or upper case. "REJECTED" blocks only
  // when the flag is set.
  EXPECT_TRUE(tag_blocks_acceptance(false, "audit_invalid"));
  EXPECT_TRUE(tag_blocks_acceptance(false, "CONTRACT_SUBJECT_MISMATCH"));
  EXPECT_FALSE(tag_blocks_acceptance(false, "REJECTED"));
  EXPECT_TRUE(tag_blocks_acceptance(true, "REJECTED"));
  EXPECT_EQ(overview_kind_label(f.run, 0), "discussion overview");
  // Spaces are trimmed first, then 32 characters are kept, even if that cuts a word, here "and".
  EXPECT_EQ(short_label("  a very long label that goes on and on  "), "a very long label that goes on a\u2026");
  // Case and repeated spaces are ignored. Empty text overlaps nothing, although a plain substring
  // search would find it everywhere.
  EXPECT_TRUE(texts_overlap("The  Budget", "the budget is 52k"));
  EXPECT_FALSE(texts_overlap("", "x"));
}

TEST(StageHelpers, RecordingMetadataNote) {
  DecisionFixture f;
  const auto old = testing::add_recording(f.history, "  ", 0, {{"o1", std::nullopt, 0, 1000, "First words."}});
  // One unit before the epoch must give 1969-12-31. Division that rounds toward zero would give
  // 1970-01-01.
  const auto older = testing::add_recording(f.history, "Eve", -1, {{"o2", std::nullopt, 0, 1000, "Earlier."}});
  // Admitted but not asked for below, so its recording must not appear in the note.
  f.admit("E4", f.history.passage("untitled"));
  EvidencePassage zero;
  zero.chunk_id = "zero";
  zero.recording_id = old.session_id;
  f.admit("E5", zero);
  EvidencePassage minus;
  minus.chunk_id = "minus";
  minus.recording_id = older.session_id;
  f.admit("E6", minus);
  // E1 and E3 share a recording and give one line, E9 is unknown and gives none, and lines follow
  // the order in which recordings first appear. A blank title becomes "Untitled recording", and
  // without speakers the voices part is left out.
  const auto note = recording_metadata_note(f.run, std::vector<std::string>{"E1", "E2", "E3", "E9", "E5", "E6"});
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "The recordings these passages come from. Nobody said any of this \u2014 it is when the meeting "
            "happened and who was there \u2014 so it carries no evidence ID and nothing may be cited to it. Use "
            "it to answer who and when.\n"
            "Budget check-in, recorded 2025-03-10. Voices heard: Priya, Tomás\n"
            "Spring menu kickoff, recorded 2025-03-03. Voices heard: Priya, Tomás\n"
            "Untitled recording, recorded 1970-01-01\n"
            "Eve, recorded 1969-12-31\n\n");
  // With no known key the call still succeeds, and even the introduction is left out.
  EXPECT_EQ(recording_metadata_note(f.run, std::vector<std::string>{"E9"}).value(), "");
}

}  // namespace
}  // namespace corvalune::discover
