#pragma once
// The page's ten dictation commands: the state record and its settings, the permission request and the
// settings pane, and starting, finishing, stopping and cancelling a dictation.

#include "base/result.h"
#include "command/handler.h"
#include "dictation/dictation.h"

namespace corvalune::dictation {

Result<void> install_dictation_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::dictation
