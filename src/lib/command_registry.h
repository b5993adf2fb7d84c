#pragma once
// The fixed set of application commands a page can call: every name, the subsystem that owns it and
// whether it runs on the calling thread or as a task. Nothing is added or removed at run time; the
// guard's registration test and the dispatcher's routing both read this one list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvalune::lib {

enum class Execution : std::uint8_t {
  sync,  // runs on the thread that delivered the call and answers before dispatch returns
  task,  // runs as one task on the shared task runtime and answers when it finishes
};

struct CommandInfo {
  std::string_view name;
  int subsystem = 0;  // number of the subsystem that owns the command
  Execution execution = Execution::sync;
};

inline constexpr std::size_t kRegisteredCommandCount = 232;

// Every registered command, grouped by owning subsystem, in the registry's order.
std::span<const CommandInfo> registered_commands();

// Position in registered_commands() of the command named exactly `name` (same length, same bytes; no
// prefix or case-insensitive matching), or nothing.
std::optional<std::size_t> command_index(std::string_view name);

inline bool is_registered_command(std::string_view name) {
  return command_index(name).has_value();
}

}  // namespace corvalune::lib
