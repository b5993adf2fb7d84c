#pragma once
// The page's watermark commands: watermark_state, set_watermark_enabled, setup_watermark and
// remove_watermark_camera, each answered with the watermark view.

#include "base/result.h"
#include "command/handler.h"
#include "watermark/state.h"

namespace corvalune::watermark {

Result<void> install_watermark_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::watermark
