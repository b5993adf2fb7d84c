#pragma once
// The two commands no module owns, whose handlers lib installs itself (`install_inline_commands`):
// `build_info` and `recording_stop_reminder_ready`.

#include <filesystem>

#include "base/result.h"
#include "command/handler.h"
#include "lib/command_dispatch.h"

namespace corvalune::lib {

struct Services;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kInlineCommands[] = {
    {"build_info", 1, command::kSync},
    {"recording_stop_reminder_ready", 15, command::kSync, command::kRecordingStopReminderBit},
};

// Installs the inline commands' handlers on `dispatcher`.
Result<void> install_inline_commands(command::Registrar& registrar, Services& services);

// `build_info` for the program file at `executable`: {"version": the version text, "builtAt": the file's
// modification time in local time as "%Y-%m-%d %H:%M"}, in that key order.
Result<CommandValue> build_info_of(const std::filesystem::path& executable);

// `build_info` for the running program (found through /proc/self/exe).
Result<CommandValue> build_info();

// `recording_stop_reminder_ready`: sends the pending stop reminder {"key", "reason"} to the reminder
// window, or brings that window in line with the state when none is pending. Answers null.
Result<CommandValue> recording_stop_reminder_ready(Services& services);

}  // namespace corvalune::lib
