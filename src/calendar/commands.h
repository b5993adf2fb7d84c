#pragma once
// The page's calendar commands built so far: calendar_state (the snapshot) and
// request_calendar_notification_permission.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "shell/shell.h"

namespace corvalune::calendar {

class CalendarManager;

struct Services {
  const shell::ShellRef& shell;
  base::Slot<CalendarManager>& manager;
};

Result<void> install_calendar_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::calendar
