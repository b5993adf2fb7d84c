/*
 * Shows, sizes, places and closes the application's windows through the shell that `Windows`
 * refers to. Bringing the main window forward is posted to the main thread, and the start-up gate
 * is asked there before the window is touched. A detected meeting refreshes an open reminder by an
 * event or opens a new one with its facts in the page address, then floats, places and shows it.
 * Reminder places are worked out from monitors and bounds passed as plain values; thin wrappers
 * read those from the shell and move the windows.
 */
#include "app_window/windows.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/ignore_failure.h"
#include "detected_meetings/meeting_detection.h"
#include "storage_startup/gate.h"
#include "ui_language/ui_language.h"

namespace corvalune::app_window {
namespace {

bool gate_blocked(const Windows& windows) {
  return windows.gate.blocked();
}

void report(std::string_view what, const Result<void>& result) {
  if (!result) fmt::print(stderr, "[corvalune] {}: {}\n", what, result.error().text());
}

// Runs as a task on the main thread. The gate is asked here because it may have changed since the
// task was posted. A failed step is logged and the next one still tried.
void show_main_window_now(const Windows& windows) {
  if (gate_blocked(windows)) return;
  auto& shell = windows.shell();
  if (!shell.has_window(kMainWindow)) {
    fmt::print(stderr, "[corvalune] main window missing\n");
    return;
  }
  report("show main window failed", shell.show_window(kMainWindow));
  report("unminimize main window failed", shell.unminimize_window(kMainWindow));
  report("focus main window failed", shell.focus_window(kMainWindow));
}

// Goes by code point, not by byte, so letters and digits of any script pass, while a space or a
// dot is refused.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves `offset` past what it reads and gives a negative value for ill-formed UTF-8.
    U8_NEXT(name.data(), offset, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

}  // namespace

void show_main_window(const Windows& windows) {
  if (gate_blocked(windows)) return;
  // The task holds `windows` by reference, so that object must outlive whatever is posted here.
  report("show main window failed",
         windows.shell().post_to_main([&windows] { show_main_window_now(windows); }));
}

// Unlike show_main_window, posts without asking the gate first; the task asks it, so a blocked
// start-up still keeps the window back.
void return_from_browser(const Windows& windows) {
  report("schedule return from browser failed",
         windows.shell().post_to_main([&windows] { show_main_window_now(windows); }));
}

// A character of several UTF-8 bytes gives one escape per byte: "é" (C3 A9) becomes %C3%A9, and a
// space becomes %20.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  // Unsigned, since a byte above 0x7F in a signed char would make `c >> 4` a negative index.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

// Starting hidden lets a caller float and place the window before it is seen. Width and height
// keep the defaults of WindowOptions until the caller sets them.
shell::WindowOptions new_panel_window(std::string_view label, std::string_view page_with_query) {
  shell::WindowOptions options;
  options.label = std::string(label);
  options.page = std::string(page_with_query);
  options.title = "Corvalune";
  options.transparent = false;
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.visible = false;
  options.focused = false;
  options.skip_taskbar = true;
  return options;
}

Result<void> emit_to_main_window(const Windows& windows, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) {
    return fail(uncoded, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return windows.shell().emit(name, std::move(payload_json), kMainWindow);
}

// Stops at the first failure and undoes nothing: if the on-top step fails, the window keeps its
// new size.
Result<void> set_main_window_mode(const Windows& windows, bool compact) {
  auto& shell = windows.shell();
  if (!shell.has_window(kMainWindow)) return fail(uncoded, "main window missing");
  if (auto resized = compact ? shell.set_window_size(kMainWindow, 420, 300)
                             : shell.set_window_size(kMainWindow, 880, 680);
      !resized) {
    return fail(uncoded, "resize window: " + resized.error().text());
  }
  // Follows the resize, so that the centre is reckoned from the full size. The compact form is not
  // moved here.
  if (!compact) {
    if (auto centred = shell.center_window(kMainWindow); !centred)
      return fail(uncoded, "center full window: " + centred.error().text());
  }
  if (auto on_top = shell.set_always_on_top(kMainWindow, compact); !on_top) {
    return fail(uncoded, "set float-on-top mode: " + on_top.error().text());
  }
  if (auto spaces = shell.set_visible_on_all_workspaces(kMainWindow, compact); !spaces) {
    return fail(uncoded, "set workspace visibility: " + spaces.error().text());
  }
  // A failure to show is logged, not returned, and a set gate keeps the window back, so ok does
  // not promise a visible window.
  if (!compact) show_main_window(windows);
  return ok();
}

namespace {

// The right and bottom edges are excluded, so a point belongs to one of two adjoining monitors:
// with x 0 and width 1920, 1919 is inside and 1920 is not.
bool on_monitor(const shell::Monitor& monitor, int x, int y) {
  return x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y && y < monitor.y + monitor.height;
}

}  // namespace

std::optional<shell::WindowBounds> visible_meeting_reminder(const shell::Shell& shell) {
  if (!shell.has_window(kMeetingReminder) || !shell.is_visible(kMeetingReminder)) return std::nullopt;
  return shell.window_bounds(kMeetingReminder);
}

std::optional<std::pair<int, int>> detected_meeting_reminder_position(
    const std::vector<shell::Monitor>& monitors, std::optional<std::pair<int, int>> pointer,
    const std::optional<shell::WindowBounds>& meeting_reminder) {
  // A missing pointer counts as the point (0, 0), so a monitor covering that point is chosen
  // before the primary one is considered.
  const auto [px, py] = pointer.value_or(std::pair(0, 0));
  const shell::Monitor* chosen = nullptr;
  for (const auto& monitor : monitors) {
    if (on_monitor(monitor, px, py)) {
      chosen = &monitor;
      break;
    }
  }
  if (!chosen) {
    for (const auto& monitor : monitors) {
      if (monitor.primary) chosen = &monitor;
    }
  }
  if (!chosen) return std::nullopt;
  const double s = chosen->scale;
  // Panel width and right margin are scaled to physical pixels. On a 3840-wide monitor at x 0 with
  // scale 2, x is 3840 - 800 - 32 = 3008. On a monitor too narrow for both, the left edge is used
  // instead.
  double x = std::max(chosen->x + chosen->width - 400 * s - 16 * s, static_cast<double>(chosen->x));
  double y = chosen->y + 32 * s;
  // The reminder's top-left corner decides whether it is on this monitor. At scale 1, a reminder
  // at y 32 with height 200 pushes y from 32 to 32 + 200 + 8 = 240.
  if (meeting_reminder && on_monitor(*chosen, meeting_reminder->x, meeting_reminder->y))
    y = std::max(y, meeting_reminder->y + meeting_reminder->height + 8 * s);
  return std::pair(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void position_detected_meeting_reminder(const Windows& windows) {
  auto& shell = windows.shell();
  constexpr std::string_view kLabel = "detected-meeting-reminder";
  if (!shell.has_window(kLabel)) return;
  if (auto place = detected_meeting_reminder_position(shell.monitors(), shell.pointer_position(),
                                                      visible_meeting_reminder(shell))) {
    base::ignore_failure(shell.set_window_position(kLabel, place->first, place->second),
                         "a panel that cannot be moved stays where it is");
  }
}

namespace {

// The panel's inner size in logical pixels.
constexpr int kDetectedReminderWidth = 400;
constexpr int kDetectedReminderHeight = 168;
// Goes into both the event payload and the page address, so a refreshed reminder and a new one get
// the same number.
constexpr int kAutoStartSeconds = 20;

// The calendar's title comes before the page's. An empty one is passed over as if absent, so the
// result is either none or some text.
std::optional<std::string> payload_title(const detected_meetings::MeetingDetection& detection,
                                         const std::optional<std::string>& calendar_title) {
  if (calendar_title && !calendar_title->empty()) return calendar_title;
  if (!detection.page_title.empty()) return detection.page_title;
  return std::nullopt;
}

detected_meetings::MeetingPlatform shown_platform(const detected_meetings::MeetingDetection& detection) {
  // A meeting found through the browser extension is always a Meet page.
  return detection.from_browser() ? detected_meetings::MeetingPlatform::google_meet : detection.platform;
}

}  // namespace

// Unknown values are written as null rather than left out, so every key is present in every
// payload.
std::string detected_meeting_payload(const detected_meetings::MeetingDetection& detection,
                                     const std::optional<std::string>& calendar_title) {
  nlohmann::json payload;  // ascending key order
  const auto platform = shown_platform(detection);
  payload["meetingKey"] =
      detection.meeting_key ? nlohmann::json(*detection.meeting_key) : nlohmann::json(nullptr);
  const auto title = payload_title(detection, calendar_title);
  payload["title"] = title ? nlohmann::json(*title) : nlohmann::json(nullptr);
  payload["platform"] = detected_meetings::platform_key(platform);
  payload["platformLabel"] = detected_meetings::platform_label(platform);
  // True for any matched event, even one with an empty title; `title` then comes from the page or
  // is null.
  payload["calendarMatched"] = calendar_title.has_value();
  payload["participantCount"] =
      detection.participant_count ? nlohmann::json(*detection.participant_count) : nlohmann::json(nullptr);
  payload["callInstanceId"] = detection.call_instance_id;
  payload["appVersion"] = !detection.from_browser() && detection.app_version
                              ? nlohmann::json(*detection.app_version)
                              : nlohmann::json(nullptr);
  payload["autoStart"] = detection.auto_start;
  payload["autoStartSeconds"] = kAutoStartSeconds;
  return payload.dump();
}

// An unknown title or count becomes an empty value, where the payload has null. Text is
// percent-encoded, so an "&" in a title becomes %26 and cannot start a new parameter; the count,
// flags and seconds are plain letters and digits.
std::string detected_meeting_page(const detected_meetings::MeetingDetection& detection,
                                  const std::optional<std::string>& calendar_title, bool chinese) {
  const auto platform = shown_platform(detection);
  const auto title = payload_title(detection, calendar_title).value_or("");
  const std::string count = detection.participant_count ? std::to_string(*detection.participant_count) : "";
  return fmt::format(
      "detected-meeting.html?call={}&title={}&platform={}&platformLabel={}&count={}&calendarMatched={}"
      "&autoStart={}&autoStartSeconds={}&lang={}",
      percent_encode(detection.call_instance_id), percent_encode(title),
      percent_encode(detected_meetings::platform_key(platform)),
      percent_encode(detected_meetings::platform_label(platform)), count, calendar_title ? "true" : "false",
      detection.auto_start ? "true" : "false", kAutoStartSeconds, chinese ? "zh-CN" : "en");
}

Result<void> float_detected_meeting_reminder(const Windows& windows) {
  auto& shell = windows.shell();
  if (auto kept = shell.set_focusable(kDetectedMeetingReminder, false); !kept) {
    return fail(uncoded, "keep the detected meeting reminder non-focusable: " + kept.error().text());
  }
  if (auto floated = shell.set_always_on_top(kDetectedMeetingReminder, true); !floated) {
    return fail(uncoded, "float the detected meeting reminder: " + floated.error().text());
  }
  if (auto everywhere = shell.set_visible_on_all_workspaces(kDetectedMeetingReminder, true); !everywhere) {
    return fail(uncoded, "show the detected meeting reminder on this workspace: " + everywhere.error().text());
  }
  // The panel-only window flags (no taskbar entry, no activation) are set when the window is created.
  return ok();
}

void show_detected_meeting_reminder(const Windows& windows,
                                    const detected_meetings::MeetingDetection& detection) {
  auto& shell = windows.shell();
  const std::optional<std::string>& calendar_title = detection.calendar_title;
  // The steps sit in a lambda so that a failure in any of them can return early and still reach
  // the one log line at the end.
  auto shown = [&]() -> Result<void> {
    if (shell.has_window(kDetectedMeetingReminder)) {
      if (auto sent = shell.emit("detected-meeting", detected_meeting_payload(detection, calendar_title),
                                 kDetectedMeetingReminder);
          !sent) {
        return fail(uncoded, "update the detected meeting reminder: " + sent.error().text());
      }
    } else {
      // The language is needed only for a new window, for its title and the page's `lang`; the
      // event that refreshes an open reminder carries none.
      const bool chinese = ui_language::is_chinese(windows.language);
      auto options = new_panel_window(kDetectedMeetingReminder,
                                      detected_meeting_page(detection, calendar_title, chinese));
      options.title = ui_language::localize_host_text(chinese, "Meeting detected");
      options.width = kDetectedReminderWidth;
      options.height = kDetectedReminderHeight;
      if (auto created = shell.create_window(options); !created) {
        return fail(uncoded, "open the detected meeting reminder: " + created.error().text());
      }
    }
    // Done before the show, so a new window is not seen unfloated or out of place. A failure to
    // float it ends the work here and leaves a new window hidden.
    TRY(float_detected_meeting_reminder(windows));
    position_detected_meeting_reminder(windows);
    if (auto visible = shell.show_window(kDetectedMeetingReminder); !visible) {
      return fail(uncoded, "show the detected meeting reminder: " + visible.error().text());
    }
    // Has to follow the show: the recording-stop reminder makes room for visible panels alone and
    // would pass over this one while it is hidden.
    reposition_recording_stop_reminder(windows);
    return ok();
  }();
  if (!shown) fmt::print(stderr, "[corvalune] show detected meeting reminder: {}\n", shown.error().text());
}

// Takes the monitor holding the window's top-left corner, else the primary one, else the first
// listed, so the result is empty only when there are no monitors.
std::optional<std::pair<int, int>> recording_stop_reminder_position(
    const std::vector<shell::Monitor>& monitors, const shell::WindowBounds& current,
    const std::vector<shell::WindowBounds>& panels) {
  const auto contains = on_monitor;
  const shell::Monitor* chosen = nullptr;
  for (const auto& monitor : monitors) {
    if (contains(monitor, current.x, current.y)) {
      chosen = &monitor;
      break;
    }
  }
  for (const auto& monitor : monitors) {
    if (!chosen && monitor.primary) chosen = &monitor;
  }
  if (!chosen && !monitors.empty()) chosen = &monitors.front();
  if (!chosen) return std::nullopt;
  const double s = chosen->scale;
  const double x = std::max(chosen->x + chosen->width - 400 * s - 16 * s, static_cast<double>(chosen->x));
  double y = chosen->y + 32 * s;
  // A panel can only push y down, so their order does not matter. At scale 1 on a monitor at y 0,
  // panels ending at 200 and 376 give y 384.
  for (const auto& panel : panels) {
    if (contains(*chosen, panel.x, panel.y)) y = std::max(y, panel.y + panel.height + 8 * s);
  }
  // Applied last, so the bottom limit wins over the stacking: on a 1080-high monitor at y 0 with
  // scale 1, a panel ending at 1000 asks for 1008, but y is held at 948.
  y = std::min(y, chosen->y + chosen->height - 132 * s);
  return std::pair(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void reposition_recording_stop_reminder(const Windows& windows) {
  auto& shell = windows.shell();
  if (!shell.has_window(kRecordingStopReminder) || !shell.is_visible(kRecordingStopReminder)) return;
  // Unknown bounds are replaced by default ones, whose corner then takes part in choosing the
  // monitor.
  const auto current = shell.window_bounds(kRecordingStopReminder).value_or(shell::WindowBounds{});
  std::vector<shell::WindowBounds> panels;
  // Panels that are hidden or have no known bounds are skipped, so no gap is kept for them.
  for (std::string_view label : {kMeetingReminder, std::string_view("follow-up-reminder"), kDetectedMeetingReminder}) {
    if (!shell.has_window(label) || !shell.is_visible(label)) continue;
    if (auto bounds = shell.window_bounds(label)) panels.push_back(*bounds);
  }
  if (auto place = recording_stop_reminder_position(shell.monitors(), current, panels)) {
    base::ignore_failure(shell.set_window_position(kRecordingStopReminder, place->first, place->second),
                         "a panel that cannot be moved stays where it is");
  }
}

void close_meeting_reminder(const Windows& windows) {
  if (windows.shell().has_window(kMeetingReminder))
    base::ignore_failure(windows.shell().close_window(kMeetingReminder),
                         "a window that cannot be closed is passed over");
}

void close_detected_meeting_reminder(const Windows& windows) {
  if (windows.shell().has_window("detected-meeting-reminder")) {
    base::ignore_failure(windows.shell().close_window("detected-meeting-reminder"),
                         "a window that cannot be closed is passed over");
  }
}

void handle_window_event(const Windows& windows, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  // Both events call it, so a close request after a loss of focus calls it again and the callback
  // must bear repeats. The last test matters because calling an empty std::function throws.
  if (event.label == kMainWindow && (event.kind == Kind::close_requested || event.kind == Kind::unfocused) &&
      windows.main_window_left)
    windows.main_window_left();
  // Closing the main window keeps the application running in the tray.
  if (event.kind != Kind::close_requested) return;
  if (event.label == kMainWindow) {
    base::ignore_failure(windows.shell().hide_window(kMainWindow),
                         "a window that cannot be hidden is passed over");
  } else {
    base::ignore_failure(windows.shell().close_window(event.label),
                         "a window that cannot be closed is passed over");
  }
}

}  // namespace corvalune::app_window
