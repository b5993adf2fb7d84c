/*
 * Passes recording events on to the calendar manager, looking it up in its slot at each event, so
 * one that appears after the subscription is still reached and an empty slot is passed over.
 */
#include "calendar/recording_follower.h"

#include <memory>
#include <utility>

#include "calendar/manager.h"
#include "recording_events/observer.h"

namespace corvalune::calendar {
namespace {

class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  // Keeps a reference to the slot, which must therefore outlive the subscription.
  RecordingFollower(base::Slot<CalendarManager>& calendar, std::function<void()> started)
      : calendar_(calendar), started_(std::move(started)) {}

  void recording_started(recording_events::RecordingStart&) override {
    if (auto manager = calendar_.get()) manager->listening_started();
    // Called after the manager's turn, and also when there is no manager; an empty function is
    // skipped.
    if (started_) started_();
  }
  void start_refused(const detected_meetings::StartRefusalError& refusal) override {
    if (auto manager = calendar_.get()) manager->listen_rejected(refusal.message());
  }
  void recording_saved(std::optional<std::int64_t>) override {
    if (auto manager = calendar_.get()) manager->recording_saved();
  }

 private:
  base::Slot<CalendarManager>& calendar_;
  std::function<void()> started_;
};

}  // namespace

void follow_recordings(recording_events::RecordingObservers& recordings,
                       base::Slot<CalendarManager>& calendar, std::function<void()> started) {
  // Shared ownership lets the observer list keep the follower after this function returns.
  recordings.subscribe(std::make_shared<RecordingFollower>(calendar, std::move(started)));
}

}  // namespace corvalune::calendar
