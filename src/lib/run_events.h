#pragma once
// Application-level events of the event loop: a reopen, the application's own deep link, and the
// exit, at which the long-running services are stopped in the reverse order of start-up.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace corvalune::lib {

struct Services;

inline constexpr std::string_view kDeepLink = "pelmar-corvalune://open";

void handle_app_event(Services& services, const shell::AppEvent& event);

// True for exactly "pelmar-corvalune://open" or "pelmar-corvalune://open/".
bool is_open_deep_link(std::string_view url);

// Every window's events: a closed recording-stop reminder counts as "keep recording"; then the windows'
// own handling (the main window leaving tells what follows it, and it hides instead of closing).
void on_window_event(Services& services, const shell::WindowEvent& event);

// Stops the services in the reverse order of start-up (stop_services).
void shutdown(Services& services);

}  // namespace corvalune::lib
