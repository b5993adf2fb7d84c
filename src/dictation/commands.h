#pragma once
// The page's ten dictation commands: the state record and its settings, the permission request and the
// settings pane, and starting, finishing, stopping and cancelling a dictation.

#include "base/result.h"
#include "command/handler.h"
#include "dictation/dictation.h"

namespace corvalune::dictation {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"dictation_state", 3, command::kSync},
    {"set_dictation_enabled", 3, command::kSync},
    {"set_dictation_hotkey", 3, command::kSync},
    {"request_dictation_accessibility", 3, command::kTask},
    {"open_dictation_accessibility_settings", 3, command::kSync},
    {"start_dictation", 3, command::kSync},
    {"start_composer_dictation", 3, command::kSync},
    {"finish_composer_dictation", 3, command::kSync},
    {"stop_dictation", 3, command::kSync},
    {"cancel_dictation", 3, command::kSync},
};

Result<void> install_dictation_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::dictation
