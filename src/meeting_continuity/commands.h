#pragma once
// The command `meeting_briefing`: the briefing of one calendar meeting, answered at once.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::meeting_continuity {

class BriefingManager;

struct Services {
  base::Slot<BriefingManager>& manager;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"meeting_briefing", 13, command::kTask},
};

Result<void> install_briefing_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::meeting_continuity
