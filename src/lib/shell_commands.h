#pragma once

#include "base/result.h"

namespace corvalune::lib {

class Dispatcher;

// Installs the handlers of the window, theme, accent, start-at-login, legal-page, quit and
// interface-language commands.
Result<void> install_shell_commands(Dispatcher& dispatcher);

}  // namespace corvalune::lib
