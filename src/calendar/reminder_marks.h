#pragma once
// The reminders already answered, kept across a restart: the meeting keys whose reminder was raised (so
// a dismissed meeting is not reminded again after the application restarts within its start window) and
// the snoozes still running. A file older than a day is stale and ignored.

#include <cstdint>
#include <filesystem>

#include "calendar/state.h"

namespace corvalune::calendar {

inline constexpr std::int64_t kReminderMarksLifetimeMs = 86'400'000;

// Adds the marks saved in `data_dir` to the state; a missing, stale or unreadable file adds nothing.
void load_reminder_marks(const std::filesystem::path& data_dir, CalendarState& state, std::int64_t now_ms);
// Writes the state's marks (replacing the file whole); failures are reported on stderr and dropped: the
// marks only spare the user a second reminder.
void save_reminder_marks(const std::filesystem::path& data_dir, const CalendarState& state,
                         std::int64_t now_ms);

}  // namespace corvalune::calendar
