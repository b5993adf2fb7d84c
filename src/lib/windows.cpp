#include "lib/windows.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/app.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {
namespace {

bool gate_blocked(const App& app) {
  auto gate = app.try_state<storage_startup::Gate>();
  return gate && gate->blocked();
}

void report(std::string_view what, const Result<void>& result) {
  if (!result) fmt::print(stderr, "[corvalune] {}: {}\n", what, result.error());
}

void show_main_window_now(App& app) {
  if (gate_blocked(app)) return;
  auto& shell = app.shell();
  if (!shell.has_window(kMainWindow)) {
    fmt::print(stderr, "[corvalune] main window missing\n");
    return;
  }
  report("show main window failed", shell.show_window(kMainWindow));
  report("unminimize main window failed", shell.unminimize_window(kMainWindow));
  report("focus main window failed", shell.focus_window(kMainWindow));
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(name.data(), offset, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

}  // namespace

void show_main_window(App& app) {
  if (gate_blocked(app)) return;
  report("show main window failed", app.shell().post_to_main([&app] { show_main_window_now(app); }));
}

void return_from_browser(App& app) {
  report("schedule return from browser failed", app.shell().post_to_main([&app] { show_main_window_now(app); }));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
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

shell::WindowOptions new_panel_window(std::string_view label, std::string_view page_with_query) {
  shell::WindowOptions options;
  options.label = std::string(label);
  options.page = std::string(page_with_query);
  options.title = "Corvalune";
  options.focused = true;
  options.transparent = false;
  return options;
}

Result<void> emit_to_main_window(App& app, std::string_view name, std::string payload_json) {
  if (!valid_event_name(name)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return app.shell().emit(name, std::move(payload_json), kMainWindow);
}

Result<void> set_main_window_mode(App& app, bool compact) {
  auto& shell = app.shell();
  if (!shell.has_window(kMainWindow)) return fail("main window missing");
  if (auto resized = compact ? shell.set_window_size(kMainWindow, 420, 300) : shell.set_window_size(kMainWindow, 880, 680);
      !resized) {
    return fail("resize window: " + resized.error());
  }
  if (!compact) {
    if (auto centred = shell.center_window(kMainWindow); !centred) return fail("center full window: " + centred.error());
  }
  if (auto on_top = shell.set_always_on_top(kMainWindow, compact); !on_top) {
    return fail("set float-on-top mode: " + on_top.error());
  }
  if (auto spaces = shell.set_visible_on_all_workspaces(kMainWindow, compact); !spaces) {
    return fail("set workspace visibility: " + spaces.error());
  }
  if (!compact) show_main_window(app);
  return ok();
}

std::optional<std::pair<int, int>> detected_meeting_reminder_position(const std::vector<shell::Monitor>& monitors,
                                                                      std::optional<std::pair<int, int>> pointer,
                                                                      bool meeting_reminder_visible) {
  const auto [px, py] = pointer.value_or(std::pair(0, 0));
  const shell::Monitor* chosen = nullptr;
  for (const auto& monitor : monitors) {
    if (px >= monitor.x && px < monitor.x + monitor.width && py >= monitor.y && py < monitor.y + monitor.height) {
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
  double x = std::max(chosen->x + chosen->width - 400 * s - 16 * s, static_cast<double>(chosen->x));
  double y = chosen->y + 32 * s;
  if (meeting_reminder_visible) y += 168 * s + 8 * s;
  return std::pair(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void position_detected_meeting_reminder(App& app) {
  auto& shell = app.shell();
  constexpr std::string_view kLabel = "detected-meeting-reminder";
  if (!shell.has_window(kLabel)) return;
  const bool below = shell.has_window("meeting-reminder") && shell.is_visible("meeting-reminder");
  if (auto place = detected_meeting_reminder_position(shell.monitors(), shell.pointer_position(), below)) {
    (void)shell.set_window_position(kLabel, place->first, place->second);
  }
}

void close_meeting_reminder(App& app) {
  if (app.shell().has_window("meeting-reminder")) (void)app.shell().close_window("meeting-reminder");
}

void close_detected_meeting_reminder(App& app) {
  if (app.shell().has_window("detected-meeting-reminder")) {
    (void)app.shell().close_window("detected-meeting-reminder");
  }
}

void handle_window_event(App& app, const shell::WindowEvent& event) {
  // Closing the main window keeps the application running in the tray.
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  if (event.label == kMainWindow) {
    (void)app.shell().hide_window(kMainWindow);
  } else {
    (void)app.shell().close_window(event.label);
  }
}

}  // namespace corvalune::lib
