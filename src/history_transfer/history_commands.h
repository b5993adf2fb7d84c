#pragma once

#include "base/result.h"
#include "command/handler.h"
#include "history_transfer/services.h"

namespace corvalune::history_transfer {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"export_history", 2, command::kTask},
    {"import_history", 2, command::kTask},
};

// Installs the handlers of `export_history` and `import_history` (both task commands).
Result<void> install_history_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::history_transfer
