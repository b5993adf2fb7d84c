/*
 * Connects live assistance to its sources and to the recording. build_live_lifecycle takes the
 * shared objects from the registry, gives the manager what its worker reads, then subscribes a
 * LiveFollower that turns recording callbacks into calls on that manager. The follower and the
 * LiveLifecycle hold it by reference, so it must outlive both.
 */
#include "summary/live_assistance/live_component.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "recording_events/observer.h"

namespace corvalune::summary {
namespace {

// Live assistance as it follows a recording: paced by the live transcript, off when the recording ends, its
// model preloaded after a restart of the capture service.
class LiveFollower final : public recording_events::RecordingObserver {
 public:
  explicit LiveFollower(SummaryManager& live) : live_(live) {}
  void transcript_grew(std::uint64_t words) override { live_.transcript_grew(words); }
  void recording_ending() override { live_.end_of_recording(); }
  void service_restarted() override { live_.preload_after_restart(); }

 private:
  SummaryManager& live_;
};

}  // namespace

Result<std::unique_ptr<LiveLifecycle>> build_live_lifecycle(const base::ServiceRegistry& shared) {
  auto [live, observers, store, language_model, current_meeting] =
      TRY((shared.take<SummaryManager, recording_events::RecordingObservers, base::Slot<store::StoreHandle>,
                       base::Slot<language_model::LanguageModelBridge>, CurrentMeeting>()));
  // Comes before the subscription below, so the manager has its sources when the first callback
  // arrives. The lambda keeps a reference to current_meeting and returns no meeting while its
  // function is unset.
  live.run_on(store, language_model, [&now = current_meeting]() -> std::optional<store::LinkedMeeting> {
    return now.meeting ? now.meeting() : std::nullopt;
  });
  follow_live_recording(observers, live);
  return std::unique_ptr<LiveLifecycle>(new LiveLifecycle{.live = live});
}

void follow_live_recording(recording_events::RecordingObservers& recordings, SummaryManager& live) {
  recordings.subscribe(std::make_shared<LiveFollower>(live));
}

void request_live_stop(LiveLifecycle& lifecycle) {
  lifecycle.live.request_stop();
}

void stop_live(LiveLifecycle& lifecycle) {
  lifecycle.live.stop();
}

}  // namespace corvalune::summary
