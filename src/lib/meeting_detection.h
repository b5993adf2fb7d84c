#pragma once
// Meeting detection in the application: the presence registry, the browser bridge and native meeting
// detection, joined to the shell, the capture service bridge and the store.

#include <filesystem>

namespace corvalune::lib {

struct Services;

// Fills the registry and the hooks between the modules; from assembly, before any thread exists.
void connect_meeting_detection(Services& services);
// Start-up steps.
void start_browser_bridge(Services& services, const std::filesystem::path& data_dir);
void start_native_meeting_detection(Services& services);
// Exit: the bridge after the capture service, then native detection.
void stop_meeting_detection(Services& services);

}  // namespace corvalune::lib
