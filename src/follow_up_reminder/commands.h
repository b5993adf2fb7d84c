#pragma once
// The follow-up reminder panel's own commands: its page is ready, open the follow-ups in the main window,
// or dismiss the panel.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::follow_up_reminder {

class FollowUpReminder;

struct CommandServices {
  base::Slot<FollowUpReminder>& reminder;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"follow_up_reminder_ready", 14, command::kSync, command::kFollowUpReminderBit},
    {"open_follow_ups", 14, command::kSync, command::kFollowUpReminderBit},
    {"dismiss_follow_up_reminder", 14, command::kSync, command::kFollowUpReminderBit},
};

// follow_up_reminder_ready, open_follow_ups, dismiss_follow_up_reminder.
Result<void> install_reminder_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::follow_up_reminder
