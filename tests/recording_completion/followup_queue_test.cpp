// A recording finished through the capture-service stand-in is queued once for follow-up detection while
// detection is switched on, and not at all while nothing wants it.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "integrations/component.h"
#include "lib/component.h"
#include "meeting_workflows/component.h"
#include "recording_completion/lifecycle_fixture.h"
#include "role_workflows/component.h"
#include "store/settings.h"
#include "support/wait.h"
#include "workflows/manager.h"

namespace corvalune::testing {
namespace {

using lib::testing::resolved;

// One utterance event of the stand-in's scenario, said while listening.
std::string scripted_line(const std::string& id, const std::string& words, int start_ms, int end_ms) {
  return nlohmann::json{{"after_ms", 0},
                        {"when", "listen"},
                        {"event",
                         {{"event", "utterance"},
                          {"id", id},
                          {"index", 0},
                          {"text", words},
                          {"source", "system"},
                          {"start_ms", start_ms},
                          {"end_ms", end_ms}}}}
      .dump();
}

class FollowUpQueueing : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    // The worker is held, so the queued job stays where the test can see it.
    meeting_ = std::make_shared<workflows::MeetingWorkflows>(workflows::DetectionServices{
        .store = &app_.store, .start_thread = [](std::function<void(std::stop_token)>) -> Result<void> {
          return ok();
        }});
    // The meeting workflows' view as the application builds it, after the views it takes from: building it
    // subscribes them to the saved recordings.
    ASSERT_TRUE(lib::ModuleLine<integrations::kModule>::view(app_));
    ASSERT_TRUE(lib::ModuleLine<role_workflows::kRunsModule>::view(app_));
    auto view = lib::ModuleLine<meeting_workflows::kModule>::view(app_);
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE((*view)->manager.set(meeting_));
  }

  std::int64_t record_one() {
    use_scenario({scripted_line("u1", "I will send the contract on Friday.", 0, 2100)});
    start_service();
    EXPECT_EQ(call("start_listen"), resolved("null"));
    EXPECT_TRUE(eventually([&] {
      auto published = last_state();
      return published && (*published)["utterances"].size() == 1;
    }));
    const auto recording = store_->recording_in_progress();
    EXPECT_TRUE(recording);
    EXPECT_EQ(call("stop_listen"), resolved("null"));
    EXPECT_TRUE(eventually([&] { return !saved_ids().empty(); }));
    return recording.value_or(0);
  }
  std::vector<workflows::DetectionJob> queued() {
    return meeting_->queued_jobs();
  }

  std::shared_ptr<workflows::MeetingWorkflows> meeting_;
};

TEST_F(FollowUpQueueing, AFinishedRecordingIsQueuedOnceWhileDetectionIsOn) {
  ASSERT_TRUE(store::save_setting(
      *store_, "workflows.v1", R"({"settings":{"detect_followups":true,"workflows":[]}})"));
  meeting_->refresh_from_store(app_.store);
  ASSERT_TRUE(meeting_->work_pending.load());
  const std::int64_t recording = record_one();
  // The workflows hear of the saved recording right after the page does.
  EXPECT_TRUE(eventually([&] { return !queued().empty(); }));
  EXPECT_EQ(queued(), (std::vector<workflows::DetectionJob>{{recording, 0, false, true, false}}));
}

TEST_F(FollowUpQueueing, NothingIsQueuedWhileNothingWantsTheRecording) {
  meeting_->refresh_from_store(app_.store);
  ASSERT_FALSE(meeting_->work_pending.load());
  record_one();
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace corvalune::testing
