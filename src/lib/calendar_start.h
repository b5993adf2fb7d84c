#pragma once
// Building and starting the calendar manager at start-up, and stopping it at exit.

#include <filesystem>

namespace corvalune::lib {

struct Services;

// Creates the calendar manager (publishing to the main window, attaching meetings through the store)
// and starts its refresh threads.
void start_calendars(Services& services, const std::filesystem::path& data_dir);
// Stops and joins the refresh threads.
void stop_calendars(Services& services);

}  // namespace corvalune::lib
