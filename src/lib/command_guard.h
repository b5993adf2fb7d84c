#pragma once
// The one way into an application command: the guard in front of the dispatcher. For every call, in
// this order: refuse everything while start-up is blocked by a storage failure, refuse names that are
// not registered commands, and confine each reminder window to its own few commands. A refused call is
// answered once with the refusal text and never reaches the dispatcher. Names and labels compare
// exactly, byte for byte.

#include <string_view>

#include "command/call.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {

struct Services;
using command::CommandCall;
using command::CommandHandler;

inline constexpr std::string_view kStartupBlockedText = "Corvalune startup is blocked by a database error.";
inline constexpr std::string_view kNotRegisteredText = "This Corvalune command is not registered.";
inline constexpr std::string_view kWindowNotAllowedText =
    "This window is not allowed to use that Corvalune command.";
// The codes of the guard's refusals, by which a page tells them apart.
inline constexpr std::string_view kStartupBlockedCode = "startup_blocked";
inline constexpr std::string_view kNotRegisteredCode = "command_not_registered";
inline constexpr std::string_view kWindowNotAllowedCode = "window_not_allowed";

// Whether the window labelled `window_label` may call `command`: "main" every registered command but the
// ten reminder commands, each reminder window its own, every other label nothing.
bool window_may_call(std::string_view window_label, std::string_view command);

// Passes `call` to `next` (the dispatcher) when all three tests pass and returns what it returns;
// otherwise answers the refusal and returns true.
bool guard_command(const storage_startup::Gate& gate, const CommandHandler& next, CommandCall call);

// The shell's command handler: guard_command with the services' gate in front of their dispatcher; the
// services must outlive the shell.
CommandHandler make_command_handler(Services& services);

}  // namespace corvalune::lib
