/*
 * Ties the telemetry manager to the application's lifecycle and to recording events. Building
 * takes the shared services and subscribes an observer; creation fills the manager slot; the start
 * step enables telemetry and records the opening; quiescing stops the manager. The observer and
 * the lifecycle refer to the same slot, and each callback looks the manager up when the event
 * arrives, so an event that finds the slot empty is dropped.
 */
#include "telemetry/component.h"

#include "base/environment.h"
#include "recording_events/observer.h"
#include "store/store_handle.h"
#include "telemetry/events.h"

namespace corvalune::telemetry {
namespace {

// Usage telemetry as it follows a recording: models ready, a recording's start and end, and the failures
// counted for the diagnostics batch. The calendar is not asked: every event reports no calendar
// connected. Nothing before the manager exists.
class RecordingFollower final : public recording_events::RecordingObserver {
 public:
  explicit RecordingFollower(base::Slot<TelemetryManager>& telemetry) : telemetry_(telemetry) {}
  void recording_started(recording_events::RecordingStart& start) override;
  void models_ready(bool full_pipeline) override;
  void recording_finished(bool full_pipeline, bool abnormal) override;
  void failure_counted(int kind) override;

 private:
  base::Slot<TelemetryManager>& telemetry_;
};

void RecordingFollower::recording_started(recording_events::RecordingStart& start) {
  if (auto telemetry = telemetry_.get()) telemetry->record_listen_started(start.full_pipeline, false);
}

void RecordingFollower::models_ready(bool full_pipeline) {
  if (auto telemetry = telemetry_.get()) telemetry->record_models_ready(full_pipeline);
}

void RecordingFollower::recording_finished(bool full_pipeline, bool abnormal) {
  if (auto telemetry = telemetry_.get()) telemetry->record_listen_stopped(full_pipeline, abnormal, false);
}

// Slot and value are fillers here: count_diagnostic reads them only when the kind is
// kDurationKind.
void RecordingFollower::failure_counted(int kind) {
  if (auto telemetry = telemetry_.get()) telemetry->count_diagnostic(kind, kNoSlot, 0);
}

}  // namespace

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [manager, store, environment, observers] =
      TRY((shared.take<base::Slot<TelemetryManager>, base::Slot<store::StoreHandle>, base::Environment,
                       recording_events::RecordingObservers>()));
  auto lifecycle = std::unique_ptr<Lifecycle>(
      new Lifecycle{.manager = manager, .store = store, .environment = environment});
  // The observer binds to the application's slot itself, not to the Lifecycle object, so that slot
  // has to outlive the subscription. The slot may still be empty now, since create_manager fills
  // it.
  observers.subscribe(std::make_shared<RecordingFollower>(lifecycle->manager));
  return lifecycle;
}

Result<void> create_manager(Lifecycle& lifecycle) {
  lifecycle.manager.set(std::make_shared<TelemetryManager>(lifecycle.environment));
  return ok();
}

Result<void> start_telemetry(Lifecycle& lifecycle, const base::StartContext&) {
  auto telemetry = lifecycle.manager.get();
  if (!telemetry) return ok();
  // Enabling comes first because record_app_opened returns without sending while telemetry is
  // disabled.
  telemetry->enable();
  telemetry->record_app_opened(lifecycle.store.get().get());
  return ok();
}

void stop_telemetry(Lifecycle& lifecycle) {
  if (auto telemetry = lifecycle.manager.get()) telemetry->stop();
}

}  // namespace corvalune::telemetry
