/*
 * Adapts the capture service's handle and recording state to the control that the history import
 * works with. Both are fetched from the services' slots on each call, so the adapter can be made
 * while the slots are still empty. An empty slot then answers not busy or not running, and stop
 * and restart do nothing.
 */
#include "sidecar/capture_control.h"

#include <memory>
#include <optional>

#include "sidecar/process.h"
#include "sidecar/recording_errors.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {
namespace {

class CaptureServiceControl final : public history_transfer::CaptureControl {
 public:
  explicit CaptureServiceControl(Services& capture) : capture_(capture) {}

  bool busy() override {
    auto state = capture_.state.get();
    if (!state) return false;
    const sidecar::CaptureStateRecord snapshot = state->snapshot();
    return snapshot.phase == sidecar::Phase::listening || snapshot.finalizing || snapshot.import_running() ||
           snapshot.speaker_profiles_state == "enrolling";
  }

  bool service_running() override {
    auto sidecar = capture_.sidecar.get();
    if (!sidecar) return false;
    // A poisoned lock counts as not running.
    const auto running = sidecar->child.with_locked([](std::optional<sidecar::ChildRecord>& slot) {
      if (!slot) return false;
      // Running means the poll succeeded and reported no exit; a failed poll gives false, as an
      // empty slot does.
      const auto ended = slot->poll_exit();
      return ended && !*ended;
    });
    return running;
  }

  void stop_service() override {
    if (auto sidecar = capture_.sidecar.get()) sidecar->stop();
  }

  void restart_service() override {
    auto sidecar = capture_.sidecar.get();
    auto state = capture_.state.get();
    if (!sidecar || !state) return;
    // Cleared before the engine starts again, so that the restart finds neither the stop mark nor
    // the earlier attempts on the handle.
    sidecar->stopped.store(false);
    sidecar->restart_attempts.store(0);
    if (auto restarted = sidecar::restart_engine(*sidecar, capture_, state); !restarted)
      sidecar::broadcast_recording_state(*state, capture_, restarted.error().text());
  }

 private:
  // Held by reference, so the services must outlive the control.
  Services& capture_;
};

}  // namespace

std::shared_ptr<history_transfer::CaptureControl> capture_control(Services& services) {
  return std::make_shared<CaptureServiceControl>(services);
}

}  // namespace corvalune::sidecar
