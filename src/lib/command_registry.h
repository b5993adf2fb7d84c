#pragma once
// The command table as the application layer reads it (the table itself is app_config's, below the
// shell's permission check and the guard).

#include "app_config/command_table.h"

namespace corvalune::lib {

using app_config::command_index;
using app_config::CommandInfo;
using app_config::Execution;
using app_config::is_registered_command;
using app_config::registered_commands;

}  // namespace corvalune::lib
