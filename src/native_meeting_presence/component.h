#pragma once
// Native meeting detection's part in the application's life: once the store is open it starts with the
// switches its settings rows hold, handing what it sees to the meeting registry and the browser bridge;
// at exit its observer thread stops. Its view of the application is built here from the shared services,
// with its settings commands beside it.

#include <memory>

#include "base/component.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "meeting_presence/presence.h"
#include "native_meeting_presence/commands.h"
#include "native_meeting_presence/module_graph.h"
#include "native_meeting_presence/observer.h"

namespace corvalune::native_messaging {
class NativeMessagingBridge;
struct Services;
}
namespace corvalune::shell {
class ShellRef;
}

namespace corvalune::native_meeting_presence {

// The detection, set when it starts, and what it reaches (all of that owned by the application).
struct Lifecycle {
  Lifecycle(base::Slot<store::StoreHandle>& store, platform::Opener& opener, const shell::ShellRef& shell_ref,
            base::Slot<meeting_presence::MeetingPresence>& registry,
            base::Slot<native_messaging::NativeMessagingBridge>& browser_bridge,
            const base::Environment& inherited)
      : commands{detection, store, opener},
        shell(shell_ref),
        presence(registry),
        bridge(browser_bridge),
        environment(inherited) {}

  base::Slot<NativeMeetingPresence> detection;
  // The settings commands' view, over `detection`.
  Services commands;
  const shell::ShellRef& shell;
  base::Slot<meeting_presence::MeetingPresence>& presence;
  base::Slot<native_messaging::NativeMessagingBridge>& bridge;
  const base::Environment& environment;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> start_detection(Lifecycle& lifecycle, const base::StartContext&);
void stop_detection(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);
// Switches detection of `platform` off and keeps the other platforms as they are (the browser bridge
// hears that platform's meetings itself); nothing before detection started.
Result<void> mute_platform(Lifecycle& lifecycle, meeting_presence::Platform platform);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("native_meeting_presence"),
                  .takes = base::takes<base::Slot<store::StoreHandle>, platform::Opener, shell::ShellRef,
                                       base::Slot<meeting_presence::MeetingPresence>,
                                       base::Slot<native_messaging::NativeMessagingBridge>, base::Environment,
                                       native_messaging::Services>,
                  // It tells the browser bridge what it sees while it runs.,
                  .steps = {{"start native meeting detection", start_detection}},
                  .stop = stop_detection},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::native_meeting_presence
