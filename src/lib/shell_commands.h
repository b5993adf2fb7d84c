#pragma once

#include "base/result.h"
#include "command/handler.h"

namespace corvalune::lib {

struct Services;

// Installs the handlers of the window, theme, accent, start-at-login, legal-page, quit and
// interface-language commands.
Result<void> install_shell_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::lib
