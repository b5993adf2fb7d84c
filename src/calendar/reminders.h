#pragma once
// The meeting-start reminder: which meeting is due now, the reminder panel's payload, and the answers'
// texts. The answers themselves are CalendarManager's (they change the state behind its lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/meeting.h"
#include "calendar/state.h"

namespace corvalune::calendar {

// A meeting is reminded within this long after its start (a snoozed one also later).
inline constexpr std::int64_t kReminderWindowMs = 900'000;
inline constexpr std::int64_t kSnoozeMs = 120'000;

inline constexpr std::string_view kMeetingReminderWindow = "meeting-reminder";
inline constexpr std::string_view kMeetingReminderEvent = "meeting-reminder";
inline constexpr std::string_view kReminderGone = "This meeting reminder is no longer active.";
inline constexpr std::string_view kStartWindowPassed =
    "The meeting start window passed before transcription became ready.";

// The meeting to remind now, or none; the caller holds the state lock. A chosen meeting becomes `pending`
// and its key and identity keys are recorded as handled, so it (or its copy in another calendar) is not
// reminded again; a snooze that ran out brings it back once, even past the 15 minutes.
std::optional<CalendarMeeting> due_meeting(CalendarState& state, std::int64_t now_ms);
// The earliest instant from `now_ms` on at which due_meeting could choose a meeting (a start, a snooze
// running out; `now_ms` when one is due already), or none while nothing listed can come due. Never
// later than due_meeting would choose; it may be earlier.
std::optional<std::int64_t> next_due_ms(const CalendarState& state, std::int64_t now_ms);

// The start as local "HH:MM"; "the scheduled time" (or its Chinese) when it is not a representable date.
std::string reminder_time_text(std::int64_t start_ms, bool chinese);

// What the reminder panel shows: the page's query and the "meeting-reminder" event carry the same values.
struct ReminderPayload {
  std::string key;
  std::string title;
  std::string when;
  bool listening = false;
  std::optional<std::string> recording_title;
  // The start itself, so the panel writes the time as the window's other pages do (its locale's clock);
  // `when` is what it shows without it.
  std::optional<std::int64_t> start_ms;

  std::string to_json() const;
};

// The panel's height in logical points: taller while a recording runs (three choices instead of two).
inline int reminder_panel_height(bool listening) {
  return listening ? 212 : 108;
}

}  // namespace corvalune::calendar
