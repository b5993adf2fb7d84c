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

Result<void> install_connected_import_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::connected_import
