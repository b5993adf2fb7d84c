#pragma once
// The reminder panels and their watcher: the "Meeting starting now" panel (or, when it cannot open, a
// desktop notification and the main window), the "Stop recording?" panel raised when the recorded
// meeting has ended or both audio sources stayed silent, and the one thread that decides when.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvalune::sidecar {
struct RecordingStopReminder;
class CaptureState;
}  // namespace corvalune::sidecar

namespace corvalune::calendar {

struct CalendarMeeting;
struct Lifecycle;
struct ReminderWatch;

// How long both sources must stay silent before "Stop recording?" is asked; tests shorten it.
inline constexpr std::chrono::seconds kSilenceBeforeStopReminder{300};
inline constexpr std::string_view kStopReminderReasonEnded = "meeting_ended";
inline constexpr std::string_view kStopReminderReasonSilence = "silence";

// The meeting reminder panel's address: its seven query values, each percent-encoded.
std::string meeting_reminder_page(const std::string& key, const std::string& title, const std::string& when,
                                  bool chinese, bool listening,
                                  const std::optional<std::string>& recording_title,
                                  std::optional<std::int64_t> start_ms);

// The "recording-stop-reminder" payload: {"key", "reason"}.
std::string stop_reminder_payload(const sidecar::RecordingStopReminder& reminder);

// One pass over the recording state: keeps, clears or raises the "Stop recording?" reminder, from the
// recorded meeting's end (`ended_key`: that meeting's key once its end has passed) and the silence of
// both audio sources; answers the reminder now pending. All of it is reset while no recording runs.
std::optional<sidecar::RecordingStopReminder> update_stop_reminder(
    sidecar::CaptureState& state, const std::optional<std::string>& ended_key,
    std::chrono::seconds silence_limit);

// How often the watcher looks while a recording runs or an accepted meeting waits for transcription.
inline constexpr std::chrono::milliseconds kReminderWatchSlice{200};
// At rest it sleeps until the next meeting start or snooze end it knows of, or until it is told of a
// change (a calendar publication, a recording); at most this long, for a change nobody told it of.
inline constexpr std::chrono::milliseconds kReminderWatchLongestRest = std::chrono::minutes(5);

// How long the watcher sleeps after a pass at `now_ms`: `close` while a recording runs or a meeting
// waits for transcription, else until `next_at_ms` (the next meeting start or snooze end it knows of).
std::chrono::milliseconds reminder_watch_rest(std::optional<std::int64_t> next_at_ms, bool close,
                                              std::int64_t now_ms);

// Hands the due meeting to the main thread, which opens (or refreshes) the reminder panel; when that
// fails, a desktop notification and the main window take over.
void present_meeting_reminder(Lifecycle& calendar, const CalendarMeeting& meeting);

// Starts the watcher thread (once the calendar manager runs); stop_reminder_watch joins it. The calendar
// wakes it (wake_reminder_watch, calendar/component.h).
void start_reminder_watch(ReminderWatch& watch, std::chrono::seconds silence = kSilenceBeforeStopReminder);
void stop_reminder_watch(ReminderWatch& watch);

}  // namespace corvalune::calendar
