// Qualifying recording-level branches ("which meetings ...") through the scripted model over the kit's
// history: the strict reading of the per-recording decisions, the fallback after two malformed replies,
// the evidence-reference finder, and the per-recording answer review.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/answer/answer_lines.h"
#include "discover/qualification/recording_coverage.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using Keys = std::vector<std::string>;
using Codes = std::vector<std::pair<std::string, int>>;

TEST(RecordingCoverage, EvidenceReferencesInText) {
  const std::pair<std::string, Keys> cases[] = {
      {"see [E12], then e3 and E12 again", {"E12", "E3"}},
      {"E12a xE3 E E-3 9E4", {}},
      {"\u04157 and E007", {"E7", "E007"}},
      {"(E1,E2)", {"E1", "E2"}},
      {"\u0435\u0032 after \u0436E5", {"E2"}},
  };
  for (const auto& [text, keys] : cases) EXPECT_EQ(evidence_refs_in_text(text), keys) << text;
}

// Four passages from three recordings, so that a recording with two passages (E1 and E2) can be
// told apart from those with one. The model sees the recordings under the ids recording-1 to
// recording-3.
struct Covering {
  Covering() {
    testing::attach(run, model);
    run.question = "Which meetings discussed the launch date?";
    ResearchBranch branch;
    branch.label = "Meetings where the launch date was discussed";
    // Marks the branch as one answered by whole recordings, and the next line asks for all of
    // them. The decisions are therefore made for each recording and not for each passage.
    branch.answer_from_recording = true;
    branch.coverage_all = true;
    run.branches.push_back(branch);
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(insert_branches(run));
    // recording-1: kickoff (E1, E2); recording-2: launch date change (E3); recording-3: hiring (E4).
    run.evidence.restore({"E1", history.passage("kickoff", {"k2"})});
    run.evidence.restore({"E2", history.passage("kickoff", {"k3"})});
    run.evidence.restore({"E3", history.passage("launch-moved", {"l1"})});
    run.evidence.restore({"E4", history.passage("hiring", {"h1"})});
  }
  // Without an argument all four passages are candidates; a test passes other keys to try ones the
  // run does not hold.
  Result<void> qualify(const Keys& keys = {"E1", "E2", "E3", "E4"}) {
    return qualify_recording_coverage(run, 0, keys);
  }
  const ResearchBranch& branch() const { return run.branches[0]; }
  DiscoverHistory history;
  RunContext run = history.new_run("Which meetings discussed the launch date?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Joins exactly three entries, one for each recording of the fixture. A reply with fewer has to be
// written out by hand.
std::string coverage_reply(std::string_view one, std::string_view two, std::string_view three,
                      std::string_view reason = "Two meetings set the date.") {
  return R"({"recordings":[)" + std::string(one) + "," + std::string(two) + "," + std::string(three) +
         R"(],"reason":")" + std::string(reason) + R"("})";
}
// The evidence is inserted as raw JSON, brackets included, so a test can send references that are
// wrong or wrapped in words.
std::string keep_recording(std::string_view id, std::string_view evidence) {
  return R"({"id":")" + std::string(id) + R"(","decision":"KEEP","evidence":)" + std::string(evidence) + "}";
}
std::string drop_recording(std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","decision":"DROP","evidence":[]})";
}

TEST(RecordingCoverage, DecisionsPerRecording) {
  Covering f;
  // Loose spelling is accepted on purpose: " RECORDING-1 " and " drop " are trimmed and matched
  // without regard to case, and E3 is found inside "E3 strongest". Strictness applies to what is
  // decided, not to how it is spelled.
  f.model->reply("qualify-recordings",
                 coverage_reply(keep_recording(" RECORDING-1 ", R"(["E1"])"), keep_recording("recording-2", R"(["E3 strongest"])"),
                           R"({"id":"recording-3","decision":" drop ","evidence":[]})"));
  ASSERT_TRUE(f.qualify());
  EXPECT_EQ(f.branch().status, BranchStatus::supported);
  // From recording-1 just the cited E1 is kept.
  EXPECT_EQ(f.branch().evidence_keys, (Keys{"E1", "E3"}));
  EXPECT_EQ(f.branch().status_reason, "Two meetings set the date.");
  EXPECT_EQ(f.branch().rounds, 1u);
  // The two dropped passages have different reasons: E2 belongs to a kept recording whose decision
  // did not cite it, while E4 went with its whole recording.
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (Codes{{"E2", kDropNotCitedByRecordings}, {"E4", kDropRecordingOffSubject}}));
  const auto user = f.model->requests()[0].request.user;
  EXPECT_NE(user.find("Required recording ID roster (copy exactly): [\"recording-1\",\"recording-2\",\"recording-3\"]"),
            std::string::npos);
  EXPECT_NE(user.find("What counts: the recording answers the branch\n"), std::string::npos);
  EXPECT_NE(user.find("Candidate recording-2\n"), std::string::npos);

  Covering none;
  // With all recordings dropped the branch is missing, not partial: the coverage was judged and
  // came out empty. The blank reason is stored as no reason.
  none.model->reply("qualify-recordings", coverage_reply(drop_recording("recording-1"), drop_recording("recording-2"), drop_recording("recording-3"), " "));
  ASSERT_TRUE(none.qualify());
  EXPECT_EQ(none.branch().status, BranchStatus::missing);
  EXPECT_TRUE(none.branch().evidence_keys.empty());
  EXPECT_FALSE(none.branch().status_reason);
}

TEST(RecordingCoverage, MalformedRepliesFallBack) {
  // A valid audit names each recording once, cites at least one key of that same recording for
  // KEEP, and cites none for DROP. Each row breaks one of these rules; for example E3 belongs to
  // recording-2, so it cannot support recording-1.
  const std::pair<std::string, std::string> malformed[] = {
      {"two of three ids", R"({"recordings":[)" + keep_recording("recording-1", R"(["E1"])") + "," + drop_recording("recording-2") + "]}"},
      {"an id twice", coverage_reply(keep_recording("recording-1", R"(["E1"])"), drop_recording("recording-1"), drop_recording("recording-3"))},
      {"a key of another recording", coverage_reply(keep_recording("recording-1", R"(["E3"])"), drop_recording("recording-2"), drop_recording("recording-3"))},
      {"keep without a reference", coverage_reply(keep_recording("recording-1", R"(["the first one"])"), drop_recording("recording-2"), drop_recording("recording-3"))},
      {"drop with a reference", coverage_reply(keep_recording("recording-1", R"(["E1"])"), R"({"id":"recording-2","decision":"DROP","evidence":["E3"]})", drop_recording("recording-3"))},
  };
  for (const auto& [name, reply] : malformed) {
    Covering f;
    // The retry gets the same malformed reply, so both attempts are used up and the fallback is
    // reached.
    f.model->reply("qualify-recordings", reply).reply("qualify-recordings-retry", reply);
    ASSERT_TRUE(f.qualify()) << name;
    EXPECT_EQ(f.model->labels(), (Keys{"qualify-recordings", "qualify-recordings-retry"})) << name;
    EXPECT_NE(f.model->requests()[1].request.user.find("Your previous recording audit was malformed"), std::string::npos);
    // A failed audit proves nothing against the passages, so all four candidates are kept, none is
    // discarded, and the status says that coverage is unknown.
    EXPECT_EQ(f.branch().status, BranchStatus::partial) << name;
    EXPECT_EQ(f.branch().status_reason, "Evidence was found but complete recording coverage could not be judged.");
    EXPECT_EQ(f.branch().evidence_keys, (Keys{"E1", "E2", "E3", "E4"}));
    EXPECT_TRUE(f.branch().discarded.empty()) << name;
  }

  // An earlier supported result that covered every candidate recording comes back.
  Covering earlier;
  earlier.run.branches[0].status = BranchStatus::supported;
  earlier.run.branches[0].status_reason = "Earlier.";
  // E1, E3 and E4 touch all three recordings; E2 is not needed, since coverage is counted by
  // recording. No reply is scripted, so the audit fails, and the earlier result is restored with
  // its reason and keys instead of being lowered to partial. The attempt still counts as a round.
  earlier.run.branches[0].evidence_keys = {"E1", "E3", "E4"};
  ASSERT_TRUE(earlier.qualify());
  EXPECT_EQ(earlier.branch().status, BranchStatus::supported);
  EXPECT_EQ(earlier.branch().status_reason, "Earlier.");
  EXPECT_EQ(earlier.branch().evidence_keys, (Keys{"E1", "E3", "E4"}));
  EXPECT_EQ(earlier.branch().rounds, 1u);

  // Keys that name no passage cannot be grouped: no model call.
  Covering ungrouped;
  // Neither key was restored into the run, so there is no recording to put them under, and the
  // branch ends as partial before the model is asked.
  ASSERT_TRUE(ungrouped.qualify({"E8", "E9"}));
  EXPECT_EQ(ungrouped.branch().status, BranchStatus::partial);
  EXPECT_EQ(ungrouped.branch().status_reason, "Evidence was found but could not be grouped by recording.");
  EXPECT_TRUE(ungrouped.model->requests().empty());
}

}  // namespace
}  // namespace corvalune::discover
