#include "summary/component.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/stop_wakes_waiters.h"
#include "language_model/bridge.h"
#include "recording_events/observer.h"
#include "store/store_handle.h"
#include "summary/live_assistance/live.h"

namespace corvalune::summary {
namespace {

// The summaries of saved recordings with the catch-up of the ones still without one, as they follow a
// recording.
class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  explicit RecordingFollower(Summaries& summaries) : summaries_(summaries) {}
  void recording_saved(std::optional<std::int64_t> recording_id) override;
  void import_saved(std::int64_t recording_id) override;

 private:
  Summaries& summaries_;
};

void RecordingFollower::recording_saved(std::optional<std::int64_t> recording_id) {
  if (!recording_id) return;
  summaries_.start_recording_summary(*recording_id);
  summaries_.start_summary_backlog();
}

void RecordingFollower::import_saved(std::int64_t recording_id) {
  summaries_.start_recording_summary(recording_id);
}

// Gives `wake` to what can tell when search or the model may have become ready (search fell behind or
// caught up, the model's status changed); an empty `wake` takes it back.
void tell_readiness_changes(base::Slot<store::StoreHandle>& store,
                            base::Slot<language_model::LanguageModelBridge>& language_model,
                            const std::function<void()>& wake) {
  if (auto opened = store.get()) opened->set_search_listener(wake);
  if (auto bridge = language_model.get()) bridge->set_status_listener(wake);
}

}  // namespace

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [summaries, observers, store, language_model] =
      TRY((shared.take<Summaries, recording_events::RecordingObservers, base::Slot<store::StoreHandle>,
                       base::Slot<language_model::LanguageModelBridge>>()));
  auto lifecycle = std::unique_ptr<Lifecycle>(
      new Lifecycle{.summaries = summaries, .store = store, .language_model = language_model});
  follow_recordings(observers, lifecycle->summaries);
  return lifecycle;
}

void provide_running(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.running);
}

void follow_recordings(recording_events::RecordingObservers& recordings, Summaries& summaries) {
  recordings.subscribe(std::make_shared<RecordingFollower>(summaries));
}

// Once transcript search has caught up with the words of every recording, and again each time it catches
// up after it had not, the summaries of recordings still without one are caught up too; and again whenever a
// local model becomes ready after it was not (chosen, downloaded or started later), so recordings that
// waited for a model are written then, without retrying them while none can answer. The watch looks first
// once the start has settled, then each time search or the model tells it something changed, and at least
// once in its longest rest (a change nobody told of).
Result<void> start_summary_backlog_watcher(Lifecycle& lifecycle, const base::StartContext&) {
  constexpr auto kFirstLook = std::chrono::seconds(10);
  constexpr auto kLongestRest = std::chrono::minutes(5);
  lifecycle.backlog_watch = std::make_unique<base::NamedThread>(
      "summary-watch",
      [&summaries = lifecycle.summaries, &store = lifecycle.store, &language_model = lifecycle.language_model,
       kFirstLook, kLongestRest](std::stop_token stop) {
        // Shared with the listeners, which may outlive this thread.
        auto wakes = std::make_shared<base::Guarded<std::uint64_t>>();
        const base::StopWakesWaiters stop_wakes(*wakes, stop);
        const auto wake = [wakes] {
          base::ignore_failure(wakes->try_with_locked([](std::uint64_t& count) { ++count; }),
                               "a poisoned lock ends the watch's wait itself");
          wakes->notify_all();
        };
        bool due = true;
        bool was_ready = summaries.model_ready();
        bool search_was_ready = true;
        if (!base::sleep_unless_stopped(stop, kFirstLook)) return;
        while (!stop.stop_requested()) {
          auto seen = wakes->try_with_locked([](std::uint64_t& count) { return count; });
          if (!seen) return;
          // Given again each time: the store or the model may have been replaced meanwhile.
          tell_readiness_changes(store, language_model, wake);
          const bool ready = summaries.model_ready();
          if (ready && !was_ready) due = true;
          was_ready = ready;
          // A recording saved while search was still indexing it found the backlog waiting: once search
          // has caught up again, the backlog is looked at again.
          const bool caught_up = summaries.search_ready();
          if (caught_up && !search_was_ready) due = true;
          search_was_ready = caught_up;
          if (due && caught_up) {
            summaries.start_summary_backlog();
            due = false;
          }
          auto waited =
              wakes->wait_until([&](std::uint64_t& count) { return count != *seen || stop.stop_requested(); },
                                std::chrono::steady_clock::now() + kLongestRest, [](std::uint64_t&, bool) {});
          if (!waited) return;
        }
        tell_readiness_changes(store, language_model, {});
      });
  return ok();
}

void request_summaries_stop(Lifecycle& lifecycle) {
  if (lifecycle.backlog_watch) {
    lifecycle.backlog_watch->request_stop();
    lifecycle.backlog_watch.reset();  // joins
  }
  lifecycle.summaries.request_stop();
}

void stop_summaries(Lifecycle& lifecycle) {
  lifecycle.summaries.stop();
}

}  // namespace corvalune::summary
