#pragma once
// The page's calendar commands: the snapshot, joining a meeting, connecting and disconnecting a calendar
// slot, notification permission and the desktop's settings, and the reminder preview (refused).

#include <functional>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "platform/opener.h"
#include "shell/shell.h"

namespace corvalune::calendar {

class CalendarManager;

struct Services {
  const shell::ShellRef& shell;
  base::Slot<CalendarManager>& manager;
  platform::Opener& opener;  // meeting links and the desktop's settings
  // Whether the interface is in Chinese (the reminder panel's time text).
  std::function<bool()> chinese;
};

Result<void> install_calendar_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::calendar
