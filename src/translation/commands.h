#pragma once
// The page's commands for live translation: translation_state and set_translation_language, both
// answered with the translation state.

#include "base/result.h"
#include "command/handler.h"
#include "translation/translation.h"

namespace corvalune::translation {

Result<void> install_translation_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::translation
