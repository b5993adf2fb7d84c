#pragma once
// Operations on the main window and the panel windows that every part of the application uses.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "shell/shell.h"
#include "storage_startup/gate.h"

namespace corvalune::detected_meetings {
struct MeetingDetection;
}

namespace corvalune::ui_language {
class UiLanguageState;
}

namespace corvalune::app_window {

// What the window operations reach: the shell, the start-up gate (nothing is brought forward while it
// is set) and the interface language of the panels' pages; and what follows the main window's leaving
// (closed to the tray or unfocused), told on the main thread: dictation fills it as its view is built, to
// cancel a composer's dictation. Empty: nothing follows.
struct Windows {
  const shell::ShellRef& shell;
  const storage_startup::Gate& gate;
  const base::Slot<ui_language::UiLanguageState>& language;
  std::function<void()> main_window_left = {};
};

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainWindowTitle = "Corvalune — Private on-device AI meeting assistant";

// Brings the main window forward; every step runs on the main thread. Does nothing while the start-up
// gate is set. Callable from any thread.
void show_main_window(const Windows& windows);
// Schedules show_main_window on the main thread (after a browser sign-in or a deep link).
void return_from_browser(const Windows& windows);

// Query-value encoding: unreserved ASCII kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Options for a new panel window: no frame, a fixed size, above other windows, not in the taskbar, hidden
// until shown and never taking the focus when it opens; callers set its title and size.
shell::WindowOptions new_panel_window(std::string_view label, std::string_view page_with_query);

// Sends an event to the main window only. The name may hold only letters, digits, "-", "/", ":", "_".
Result<void> emit_to_main_window(const Windows& windows, std::string_view name, std::string payload_json);

// Switches the main window between the full 880×680 form (centred, shown) and the compact 420×300
// floating form (on top, not shown).
Result<void> set_main_window_mode(const Windows& windows, bool compact);

inline constexpr std::string_view kMeetingReminder = "meeting-reminder";

// Where the meeting reminder is while it is visible and the shell knows its place. Its height changes
// with what it offers (taller while a recording runs), so panels that share its corner are placed from
// these bounds rather than from a fixed height.
std::optional<shell::WindowBounds> visible_meeting_reminder(const shell::Shell& shell);

// Where the detected-meeting reminder goes, in physical pixels: near the top right of the monitor under
// the pointer (else the primary one), 8 logical pixels below the bottom edge of the meeting reminder
// when that is on the same monitor. None without monitors.
std::optional<std::pair<int, int>> detected_meeting_reminder_position(
    const std::vector<shell::Monitor>& monitors, std::optional<std::pair<int, int>> pointer,
    const std::optional<shell::WindowBounds>& meeting_reminder);
// Moves the detected-meeting reminder to that place; failures are ignored.
void position_detected_meeting_reminder(const Windows& windows);

inline constexpr std::string_view kDetectedMeetingReminder = "detected-meeting-reminder";
inline constexpr std::string_view kRecordingStopReminder = "recording-stop-reminder";

// The "detected-meeting" event payload (keys in ascending order) for one detection; `calendar_title`
// is the matched calendar event's title, when one matched.
std::string detected_meeting_payload(const detected_meetings::MeetingDetection& detection,
                                     const std::optional<std::string>& calendar_title);
// The reminder page's address with its query, for a payload built by detected_meeting_payload.
std::string detected_meeting_page(const detected_meetings::MeetingDetection& detection,
                                  const std::optional<std::string>& calendar_title, bool chinese);
// Shows or refreshes the detected-meeting reminder; main thread only. Failures are logged.
void show_detected_meeting_reminder(const Windows& windows,
                                    const detected_meetings::MeetingDetection& detection);
// Keeps the reminder above other windows, unfocusable and on every workspace.
Result<void> float_detected_meeting_reminder(const Windows& windows);

// Where the recording-stop reminder goes on `monitors`: top right of the monitor it is on, below the
// other visible reminder panels of that monitor, never lower than 132 logical pixels above its bottom.
std::optional<std::pair<int, int>> recording_stop_reminder_position(
    const std::vector<shell::Monitor>& monitors, const shell::WindowBounds& current,
    const std::vector<shell::WindowBounds>& panels);
// Moves the recording-stop reminder to that place when it is visible.
void reposition_recording_stop_reminder(const Windows& windows);

void close_meeting_reminder(const Windows& windows);
void close_detected_meeting_reminder(const Windows& windows);

// Window events: a close request of the main window hides it instead.
void handle_window_event(const Windows& windows, const shell::WindowEvent& event);

}  // namespace corvalune::app_window
