#pragma once
// The browser bridge's part in the application's life: once the store is open it starts with the
// switches its settings rows hold, telling the page's meetings to the presence registry and the detected
// meeting reminder; it follows the capture service's recordings, gives the capture service the meeting
// page's speaker timeline, and stops at exit after the capture service (which needs it), so it hears the
// recording end. Its view of the application is built here from the shared services, with its commands
// beside it.

#include <memory>

#include "base/component.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "meeting_presence/presence.h"
#include "native_messaging/meeting_commands/commands.h"
#include "native_messaging/module_graph.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::app_window {
struct Windows;
}
namespace corvalune::calendar {
class CalendarManager;
}
namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::sidecar {
struct Services;
}

namespace corvalune::native_messaging {

// The bridge, set when it starts, the presence registry it shares with native detection, and what it
// reaches (owned by the application).
struct Lifecycle {
  Lifecycle(base::Slot<store::StoreHandle>& store, platform::Opener& opener, const shell::ShellRef& shell_ref,
            const app_window::Windows& app_windows, const base::Environment& inherited,
            base::Slot<calendar::CalendarManager>& calendars, sidecar::Services& capture_service);

  base::Slot<NativeMessagingBridge> bridge;
  base::Slot<meeting_presence::MeetingPresence> presence;
  // The commands' view, over `bridge` and `presence`; native detection fills in how a platform is muted.
  Services commands;
  const shell::ShellRef& shell;
  const app_window::Windows& windows;
  const base::Environment& environment;
  base::Slot<calendar::CalendarManager>& calendar;
  sidecar::Services& capture;
  const base::DataFolder* data_folder = nullptr;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the bridge, the presence registry and the commands' view (whose platform mute native detection
// fills in).
void provide_bridge(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> start_bridge(Lifecycle& lifecycle, const base::StartContext&);
void stop_bridge(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("native_messaging"),
         .takes = base::takes<base::Slot<store::StoreHandle>, platform::Opener, shell::ShellRef,
                              app_window::Windows, base::Environment, base::Slot<calendar::CalendarManager>,
                              sidecar::Services, recording_events::RecordingObservers, base::DataFolder>,
         // A detected meeting is matched to the calendar's while the bridge runs.
         .provides = base::provides<decltype(Lifecycle::bridge), decltype(Lifecycle::presence), Services>,
         .steps = {{"start browser bridge", start_bridge}},
         .stop = stop_bridge},
    .build = build_lifecycle,
    .provide = provide_bridge,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::native_messaging
