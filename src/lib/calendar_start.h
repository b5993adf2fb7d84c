#pragma once
// Building and starting the calendar manager and the briefings that follow it at start-up, and stopping
// them at exit.

#include <filesystem>

#include "base/result.h"

namespace corvalune::integrations {
struct Services;
}
namespace corvalune::store {
struct LinkedMeeting;
}

namespace corvalune::lib {

struct Services;

// The calendar's reach into capture: ask the capture service to listen (true: the listen command was
// sent; false: a recording already runs), and split the running recording so that `meeting` gets its
// own from now on. The split takes the store's write gate first, so a stop that comes meanwhile
// finishes after it and never between the check of the recording and the split.
Result<bool> start_listening_for_calendar(Services& services);
Result<void> split_recording_for_meeting(Services& services, const store::LinkedMeeting& meeting);

// Creates the calendar manager (publishing to the main window, attaching meetings through the store,
// signing in to web calendars as the integrations do) and starts its refresh threads.
void start_calendars(Services& services, integrations::Services& connections,
                     const std::filesystem::path& data_dir);
// Stops and joins the refresh threads.
void stop_calendars(Services& services);

// The reminder watcher (lib/reminders.h), with the silence before "Stop recording?" that test runs may
// shorten.
void start_meeting_reminders(Services& services);

// Creates the briefing manager: its job prepares through the language model bridge and reports to the
// main window; the calendars start its prefetch after each publication.
void start_briefings(Services& services);
// Cancels the running preparation and joins the briefing threads.
void stop_briefings(Services& services);

}  // namespace corvalune::lib
