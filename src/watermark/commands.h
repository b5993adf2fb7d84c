#pragma once
// The page's watermark commands: watermark_state, set_watermark_enabled, setup_watermark and
// remove_watermark_camera, each answered with the watermark view.

#include "base/result.h"
#include "command/handler.h"
#include "watermark/state.h"

namespace corvalune::watermark {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"watermark_state", 3, command::kTask},
    {"set_watermark_enabled", 3, command::kTask},
    {"setup_watermark", 3, command::kTask},
    {"remove_watermark_camera", 3, command::kTask},
};

Result<void> install_watermark_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::watermark
