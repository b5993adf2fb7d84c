#pragma once
// The phone settings page's commands, each answered with the phone link's view.

#include "base/result.h"
#include "command/handler.h"
#include "phone_link/services.h"

namespace corvalune::phone_link {

Result<void> install_phone_link_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::phone_link
