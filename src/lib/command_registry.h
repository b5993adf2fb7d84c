#pragma once
// The one command table, as the application layer reads it: the rows every registration line of
// lib/components.cpp gives, joined in the lines' order, and the permission tables derived from it
// (below the shell's permission check and the guard).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app_config/command_table/command_table.h"
#include "app_config/command_table/permissions.h"

namespace corvalune::lib {

using app_config::CommandInfo;
using app_config::Execution;

// Every registered command, each registration line's rows in the list's order; as many as the lines
// give (nothing keeps the count by hand).
std::span<const CommandInfo> registered_commands();

// Position in registered_commands() of the command named exactly `name` (same length, same bytes; no
// prefix or case-insensitive matching), or nothing.
std::optional<std::size_t> command_index(std::string_view name);

inline bool is_registered_command(std::string_view name) {
  return command_index(name).has_value();
}

// The window permission tables of the command table, built on first use.
const app_config::CommandPermissions& command_permissions();

}  // namespace corvalune::lib
