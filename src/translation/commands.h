#pragma once
// The page's commands for live translation: translation_state and set_translation_language, both
// answered with the translation state.

#include "base/result.h"
#include "command/handler.h"
#include "translation/translation.h"

namespace corvalune::translation {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"translation_state", 4, command::kSync},
    {"set_translation_language", 4, command::kTask},
};

Result<void> install_translation_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::translation
