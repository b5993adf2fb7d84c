#pragma once
// Meeting detection in the application: the browser bridge, joined to the shell, the capture service
// bridge, native meeting detection and the store.

#include <filesystem>
#include <optional>

#include "native_messaging/commands.h"
#include "speaker_attribution/speaker_attribution.h"

namespace corvalune::lib {

struct Services;

// The meeting page's speaker timeline for the rows of the recording in progress, from the browser
// bridge (none while it is off or has no page).
std::optional<speaker_attribution::MeetContext> meet_context(Services& services);
// The browser bridge's commands, joined to the capture service, native detection and the calendar; built
// with the services (it keeps references to them).
native_messaging::Services browser_bridge_commands(Services& services);
// The browser bridge follows the capture service's recordings (from its component's creation on).
void bridge_follows_recordings(Services& services);
// Start-up steps.
void start_browser_bridge(Services& services, const std::filesystem::path& data_dir);
// Exit (after the capture service, so the bridge hears the recording end).
void stop_browser_bridge(Services& services);

}  // namespace corvalune::lib
