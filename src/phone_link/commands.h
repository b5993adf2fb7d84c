#pragma once
// The phone settings page's commands, each answered with the phone link's view.

#include "base/result.h"
#include "command/handler.h"
#include "phone_link/services.h"

namespace corvalune::phone_link {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"phone_link_state", 22, command::kSync},
    {"set_phone_link_enabled", 22, command::kSync},
    {"start_phone_pairing", 22, command::kSync},
    {"cancel_phone_pairing", 22, command::kSync},
    {"remove_phone", 22, command::kSync},
    {"retry_phone_recordings", 22, command::kSync},
    {"discard_phone_recordings", 22, command::kSync},
};

Result<void> install_phone_link_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::phone_link
