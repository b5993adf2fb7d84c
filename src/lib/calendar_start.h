#pragma once
// Building and starting the calendar manager and the briefings that follow it at start-up, and stopping
// them at exit.

#include <filesystem>

namespace corvalune::lib {

struct Services;

// Creates the calendar manager (publishing to the main window, attaching meetings through the store)
// and starts its refresh threads.
void start_calendars(Services& services, const std::filesystem::path& data_dir);
// Stops and joins the refresh threads.
void stop_calendars(Services& services);

// Creates the briefing manager: its job prepares through the language model bridge and reports to the
// main window; the calendars start its prefetch after each publication.
void start_briefings(Services& services);
// Cancels the running preparation and joins the briefing threads.
void stop_briefings(Services& services);

}  // namespace corvalune::lib
