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

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"calendar_state", 15, command::kSync},
    {"join_calendar_meeting", 15, command::kTask},  // waits for the opener's first answer
    {"request_calendar_notification_permission", 15, command::kTask},
    {"open_notification_settings", 15, command::kSync},
    {"meeting_reminder_ready", 15, command::kSync, command::kMeetingReminderBit},
    {"preview_meeting_reminder", 15, command::kSync},
    {"connect_calendar", 15, command::kSync},
    {"disconnect_calendar", 15, command::kTask},
    {"open_calendar_privacy_settings", 15, command::kSync},
    {"accept_calendar_reminder", 15, command::kTask, command::kMainWindowBit | command::kMeetingReminderBit},
    {"dismiss_calendar_reminder", 15, command::kTask, command::kMainWindowBit | command::kMeetingReminderBit},
};

Result<void> install_calendar_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::calendar
