/*
 * Ties native meeting detection to the rest of the application. build_lifecycle gathers the shared
 * services into one Lifecycle; start_detection reads the saved switches, wires the observer's
 * hooks to the shell, the browser bridge and the environment, and leaves the running detection in
 * a slot; stop_detection stops it. The bridge's mute callback reaches the detection through that
 * slot and does nothing while it is empty.
 */
#include "native_meeting_presence/component.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "native_meeting_presence/probe.h"
#include "native_messaging/bridge.h"
#include "native_messaging/meeting_commands/commands.h"
#include "native_messaging/relay.h"
#include "platform/opener.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::native_meeting_presence {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [store, opener, shell, presence, bridge, environment, bridge_commands] =
      TRY((shared.take<base::Slot<store::StoreHandle>, platform::Opener, shell::ShellRef,
                       base::Slot<meeting_presence::MeetingPresence>,
                       base::Slot<native_messaging::NativeMessagingBridge>, base::Environment,
                       native_messaging::Services>()));
  // The Lifecycle lives on the heap, so its address stays the same when the unique_ptr is
  // returned. The callback below keeps a reference to it and must not run after it is destroyed.
  auto lifecycle = std::make_unique<Lifecycle>(store, opener, shell, presence, bridge, environment);
  // The browser bridge hears a platform's meetings itself once the person chose it there.
  bridge_commands.mute_native_platform = [&detection = *lifecycle](meeting_presence::Platform platform) {
    return mute_platform(detection, platform);
  };
  return lifecycle;
}

Result<void> start_detection(Lifecycle& lifecycle, const base::StartContext&) {
  const auto switches = load_native_switches(lifecycle.commands.store.get().get());
  ObserverHooks hooks;
  hooks.emit = [&shell = lifecycle.shell](std::string_view event, std::string payload,
                                          std::optional<std::string> label) {
    if (!shell.has()) return;
    base::ignore_failure(shell().emit(event, std::move(payload),
                                      label ? std::optional<std::string_view>(*label) : std::nullopt),
                         "a window that is gone misses the event");
  };
  hooks.set_native_meetings =
      [&bridge = lifecycle.bridge](const std::vector<meeting_presence::PresenceObservation>& observations) {
        // The slot is read on each call, so a bridge set later is picked up and an absent one is
        // skipped.
        if (auto running = bridge.get()) running->set_native_meetings(observations);
      };
  hooks.access_granted = [&environment = lifecycle.environment] { return windows_readable(environment); };
  auto program = native_messaging::current_executable();
  auto detection = std::make_shared<NativeMeetingPresence>(
      switches.zoom, switches.teams, lifecycle.presence.get(), std::move(hooks),
      ProbeProgram{program ? *program : std::filesystem::path("/proc/self/exe"),
                   lifecycle.environment.entries()});
  // Set before start(), so the slot already holds the detection when its first publish goes out.
  lifecycle.detection.set(detection);
  detection->start();
  return ok();
}

void stop_detection(Lifecycle& lifecycle) {
  if (auto detection = lifecycle.detection.get()) detection->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_native_commands(registrar, lifecycle.commands);
}

Result<void> mute_platform(Lifecycle& lifecycle, meeting_presence::Platform platform) {
  auto detection = lifecycle.detection.get();
  if (!detection) return ok();
  // With both switches on, muting Zoom gives zoom = false and teams = true. A platform that is
  // neither of the two leaves both as they are.
  const bool zoom = platform == meeting_presence::Platform::zoom ? false : detection->zoom_enabled();
  const bool teams =
      platform == meeting_presence::Platform::microsoft_teams ? false : detection->teams_enabled();
  return change_switches(lifecycle.commands, zoom, teams);
}

}  // namespace corvalune::native_meeting_presence
