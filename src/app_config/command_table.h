#pragma once
// The one table of application commands a page can call: every name, the subsystem that owns it,
// whether it runs on the calling thread or as a task, and the windows that may call it. Nothing is added
// or removed at run time. The dispatcher's routing, the guard and the shell's permission table are all
// derived from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvalune::app_config {

enum class Execution : std::uint8_t {
  sync,  // runs on the thread that delivered the call and answers before dispatch returns
  task,  // runs as one task on the shared task runtime and answers when it finishes
};

// The application's windows, each a bit of a command's window set.
enum Window : std::uint8_t {
  kMainWindowBit = 1 << 0,
  kMeetingReminderBit = 1 << 1,
  kDetectedMeetingReminderBit = 1 << 2,
  kRecordingStopReminderBit = 1 << 3,
  kFollowUpReminderBit = 1 << 4,
  kDictationBit = 1 << 5,
};

struct WindowLabel {
  std::string_view label;
  Window bit;
};

// The six window labels, in the order the shell's capabilities list them.
inline constexpr std::array<WindowLabel, 6> kWindowLabels = {{
    {"main", kMainWindowBit},
    {"meeting-reminder", kMeetingReminderBit},
    {"detected-meeting-reminder", kDetectedMeetingReminderBit},
    {"recording-stop-reminder", kRecordingStopReminderBit},
    {"follow-up-reminder", kFollowUpReminderBit},
    {"dictation", kDictationBit},
}};

struct CommandInfo {
  std::string_view name;
  int subsystem = 0;  // number of the subsystem that owns the command
  Execution execution = Execution::sync;
  std::uint8_t windows = kMainWindowBit;  // the windows that may call it (Window bits)
};

// Whether the window labelled exactly `label` may call `command`; unknown labels may call nothing.
bool window_may_call(const CommandInfo& command, std::string_view label);

// Every registered command, grouped by owning subsystem, in the registry's order; as many as the table
// lists (nothing keeps the count by hand).
std::span<const CommandInfo> registered_commands();

// Position in registered_commands() of the command named exactly `name` (same length, same bytes; no
// prefix or case-insensitive matching), or nothing.
std::optional<std::size_t> command_index(std::string_view name);

inline bool is_registered_command(std::string_view name) {
  return command_index(name).has_value();
}

}  // namespace corvalune::app_config
