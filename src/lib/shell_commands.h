#pragma once

#include "base/result.h"
#include "command/handler.h"

namespace corvalune::lib {

struct Services;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kShellCommands[] = {
    {"open_legal_page", 1, command::kTask},
    {"set_window_mode", 1, command::kSync},
    {"ui_theme", 1, command::kSync},
    {"set_ui_theme", 1, command::kSync},
    {"accent_color", 1, command::kSync},
    {"set_accent_color", 1, command::kSync},
    {"ui_language", 1, command::kSync},
    {"set_ui_language", 1, command::kSync},
    {"quit_app", 1, command::kSync},
};

// Installs the handlers of the window, theme, accent, legal-page, quit and interface-language commands.
Result<void> install_shell_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::lib
