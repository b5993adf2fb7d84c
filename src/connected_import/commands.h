#pragma once
// The connected-import commands of the frontend: read the state, start or cancel a sign-in, ask for a
// sync and disconnect a source. Every answer is the state snapshot.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "connected_import/state.h"

namespace corvalune::connected_import {

struct Services {
  // Built by assembly; started by start-up.
  base::Slot<ConnectedImports> imports;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"connected_import_state", 20, command::kSync},
    {"connect_import_source", 20, command::kTask},
    {"cancel_import_source_connect", 20, command::kTask},
    {"sync_import_source", 20, command::kTask},
    {"disconnect_import_source", 20, command::kTask},
};

Result<void> install_connected_import_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::connected_import
