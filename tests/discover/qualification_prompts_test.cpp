// The requests of every qualification and screening stage as the model receives them, against a golden
// file (tests/discover/rebaseline_qualification.sh rewrites it), and nothing of the meetings on standard
// error while they run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "discover/qualification/branch_qualification.h"
#include "discover/run/branch_record.h"
#include "discover/qualification/direct_scalar.h"
#include "discover/qualification/passage_screen.h"
#include "discover/qualification/recording_coverage.h"
#include "discover/qualification/recording_subject.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using StageKeys = std::vector<std::string>;

// All the stages below share this one run, and their requests are appended to one text in call
// order, so moving, adding or renaming a stage call changes the golden file. The scripted replies
// only have to carry each stage through to its end; what is compared is the requests, not the
// verdicts.
TEST(QualificationPrompts, StageRequestsAreGolden) {
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget, and who supplies the vegetables?");
  run.question = "What is the ingredient budget, and who supplies the vegetables?";
  // The position in run.branches is the branch index that the contracts below and the stage calls
  // use, so these calls must keep their order. The label doubles as the only query, and one flag
  // sets both the recording source and full coverage.
  const auto branch = [&](std::string label, bool recording_level) {
    ResearchBranch added;
    added.label = std::move(label);
    added.queries = {added.label};
    added.answer_from_recording = recording_level;
    added.coverage_all = recording_level;
    run.branches.push_back(added);
  };
  branch("The current ingredient budget", false);
  branch("Meetings that discussed the supplier", true);
  branch("What the supplier quoted", false);
  branch("What Zhenya checked", false);
  // Keyed by branch index: 0 is the budget, 2 the supplier's quote, 3 Zhenya. The same numbers are
  // passed to qualify_branch and select_subject_recordings further down.
  run.contracts.answer_kinds[0] = "price";
  run.contracts.subject_anchors[2] = "Green Valley Farms";
  run.contracts.subject_anchors[3] = "Zhenya";
  run.verification.nominated_candidates[0] = {"E2", "52k"};
  // The recording is noted first because the next statement moves both key and passage into the
  // evidence.
  const auto add = [&](std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore({std::move(key), std::move(passage)});
  };
  add("E1", history.passage("kickoff", {"k3"}));
  add("E2", history.passage("budget", {"b1"}));
  add("E3", history.passage("launch-moved", {"l1"}));
  add("E4", history.passage("finance", {"f2"}, FoundBy::similar));
  add("E5", history.passage("supplier", {}, FoundBy::recording));
  add("E6", history.passage("supplier", {"s1"}));
  // Rows are written once branches and contracts are filled in, since the insert stores contract
  // fields such as the subject anchor too.
  ASSERT_TRUE(insert_branches(run));

  std::string described;
  // Each stage gets a fresh model, so describe_requests lists that stage's requests alone. An
  // ASSERT inside the passed lambda leaves only the lambda: the stage's text is still appended and
  // the later stages still run.
  const auto stage = [&](std::string_view name, std::vector<std::pair<std::string, std::string>> replies,
                         const std::function<void()>& call) {
    auto model = std::make_shared<ScriptedStageModel>();
    for (auto& [label, text] : replies) model->reply(label, text);
    testing::attach(run, model);
    call();
    described += "=== " + std::string(name) + " ===\n" + model->describe_requests();
  };

  ::testing::internal::CaptureStderr();
  stage("qualify", {{"qualify", R"({"status":"missing","evidence":[],"reason":"r"})"}},
        [&] { ASSERT_TRUE(qualify_branch(run, 0, StageKeys{"E1", "E2"})); });
  // An empty quote is the reply here, and the result is not asserted; only the request matters.
  stage("direct scalar recovery", {{"prioritize-direct-scalar-candidate", R"({"quote":""})"}},
        [&] { recover_direct_scalar(run, 0, StageKeys{"E1", "E2"}); });
  // One reply holds both decisions: recording-1 is kept on E5, recording-2 dropped with no
  // evidence.
  stage("recording coverage",
        {{"qualify-recordings",
          R"({"recordings":[{"id":"recording-1","decision":"KEEP","evidence":["E5"]},{"id":"recording-2","decision":"DROP","evidence":[]}],"reason":"r"})"}},
        [&] { ASSERT_TRUE(qualify_recording_coverage(run, 1, StageKeys{"E5", "E3"})); });
  stage("batch screen", {{"screen-batch", R"({"reviewed":["E1","E2"],"decisions":[]})"}}, [&] {
    ASSERT_TRUE(screen_batch(run, StageKeys{"E1", "E2"}, "the budget", std::string("a sum of money"),
                             ScreeningMode::exhaustive));
  });
  stage("one-passage screen", {{"screen", "YES"}},
        [&] { ASSERT_TRUE(screen_passages(run, 0, {"E2", "E4"}, "the budget", std::nullopt)); });
  stage("recording screen",
        {{"screen-recording", R"({"question_subject":"vegetables","recording_subject":"vegetables"})"}},
        [&] { ASSERT_TRUE(screen_passages(run, 1, {"E5"}, "the supplier", std::nullopt)); });
  // Two replies because a MATCH on the subject is followed by a second question about identity.
  stage("recording subject",
        {{"select-recording-subject",
          R"({"decision":"MATCH","identity_evidence":"Green Valley Farms","reason":"r"})"},
         {"select-recording-subject-identity", R"({"decision":"SAME","reason":"r"})"}},
        [&] { ASSERT_TRUE(select_subject_recordings(run, 2, StageKeys{"E6"})); });
  stage("cross-script speaker", {{"select-cross-script-recording-speaker", R"({"decision":"SAME","reason":"r"})"}},
        [&] { ASSERT_TRUE(select_subject_recordings(run, 3, StageKeys{"E5"})); });
  // The capture ends before the golden comparison, so a mismatch report cannot be mistaken for
  // output of the stages.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  testing::expect_golden(std::filesystem::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "qualification" / "stages.txt",
                         described, "tests/discover/rebaseline_qualification.sh");
  // The words come from the question, the candidate, the anchors and the fixture's people. A
  // failure prints the word and the whole captured text.
  for (std::string_view secret : {"budget", "52k", "Green Valley", "Zhenya", "\u0416\u0435\u043d\u044f", "Priya"})
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " in: " << stderr_text;
}

}  // namespace
}  // namespace corvalune::discover
