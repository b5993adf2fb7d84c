#pragma once
// Permission to post desktop notifications, asked for by the calendar's reminder settings.

#include "base/result.h"

namespace corvalune::shell {
class Shell;
}

namespace corvalune::notification_permission {

// Granted when the desktop's notification service answers; its failure as
// "request notification permission: <error>" (the wording the settings page already knows).
Result<bool> request_permission(shell::Shell& shell);

}  // namespace corvalune::notification_permission
