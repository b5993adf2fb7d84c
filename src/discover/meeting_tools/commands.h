#pragma once
// The meeting chat commands: the turn history, the conversation's newest Discover run, cancelling the
// running request, a turn's feedback preview, settling a rename proposal, and the request itself (with
// its draft-only form).

#include "command/handler.h"
#include "discover/meeting_tools/services.h"

namespace corvalune::discover::meeting_tools {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"draft_meeting_context", 13, command::kTask},
    {"prepare_meeting_reply", 13, command::kTask},
    {"meeting_chat_turns", 13, command::kSync},
    {"meeting_chat_report_preview", 13, command::kSync},
    {"resolve_meeting_rename", 13, command::kSync},
    {"latest_meeting_chat", 13, command::kSync},
    {"cancel_meeting_draft", 13, command::kSync},
};

Result<void> install_meeting_chat_commands(command::Registrar& registrar, ChatServices& services);

}  // namespace corvalune::discover::meeting_tools
