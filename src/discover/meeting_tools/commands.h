#pragma once
// The meeting chat commands: the turn history, the conversation's newest Discover run, cancelling the
// running request, a turn's feedback preview, settling a rename proposal, and the request itself (with
// its draft-only form).

#include "command/handler.h"
#include "discover/meeting_tools/services.h"

namespace corvalune::discover::meeting_tools {

Result<void> install_meeting_chat_commands(command::Registrar& registrar, ChatServices& services);

}  // namespace corvalune::discover::meeting_tools
