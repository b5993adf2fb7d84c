/*
 * Ties the meeting workflows to the life of a recording. A saved recording becomes a detection job
 * through the subscribed observer; a deleted one makes the workflows forget their cached state,
 * after which the reminder panel is scheduled from the suggestions left. The manager is fetched
 * from its slot on each call, and an empty slot means nothing is done.
 */
#include "workflows/recording_follower.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ignore_failure.h"
#include "follow_up_reminder/reminder.h"
#include "recording_events/observer.h"
#include "workflows/inbox.h"
#include "workflows/manager.h"

namespace corvalune::workflows {
namespace {

class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  explicit RecordingFollower(base::Slot<MeetingWorkflows>& manager) : manager_(manager) {}

  void recording_saved(std::optional<std::int64_t> recording_id) override {
    auto manager = manager_.get();
    // The flag is read without taking the manager's lock; acquire pairs with the release store
    // that follows a settings change.
    if (!recording_id || !manager || !manager->work_pending.load(std::memory_order_acquire)) return;
    base::ignore_failure(
        manager->queue_detection(DetectionJob{.session_id = *recording_id, .check_intents = true}),
        "a full queue or a broken lock leaves the recording to a later request");
  }

 private:
  base::Slot<MeetingWorkflows>& manager_;
};

}  // namespace

void follow_recordings(recording_events::RecordingObservers& recordings,
                       base::Slot<MeetingWorkflows>& manager) {
  recordings.subscribe(std::make_shared<RecordingFollower>(manager));
}

void recording_deleted(const base::Slot<MeetingWorkflows>& manager,
                       const base::Slot<store::StoreHandle>& store,
                       const base::Slot<follow_up_reminder::FollowUpReminder>& reminder) {
  auto meeting = manager.get();
  if (!meeting) return;
  meeting->forget_cached_state(store);
  // The deleted recording's suggestions leave the reminder panel with it.
  std::optional<std::vector<std::string>> open;
  // `open` stays unset when the lock fails or no state is cached, so the panel is then left alone,
  // not handed an empty list.
  if (auto locked = meeting->lock(); locked && (*locked)->cached) {
    open = open_suggestion_keys((*locked)->cached->suggestions);
  }
  if (auto panel = reminder.get(); panel && open) panel->schedule(*open);
}

}  // namespace corvalune::workflows
