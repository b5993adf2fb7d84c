/*
 * Connects the reminder panel's page to the FollowUpReminder object held in the services' slot.
 * Each handler first obtains that object and returns the error if this fails, before changing
 * anything. The page's ready call brings the panel in line with the queue, while the other two
 * empty the queue and close the panel.
 */
#include "follow_up_reminder/commands.h"

#include "command/args.h"
#include "follow_up_reminder/reminder.h"

namespace corvalune::follow_up_reminder {
namespace {

using command::CommandCall;
using command::CommandValue;

// The page re-reads the queue after subscribing, so an update sent while it loaded is not lost; an
// emptied queue closes the panel.
Result<CommandValue> follow_up_reminder_ready(CommandServices& services, const CommandCall& call) {
  auto reminder = TRY(command::require(services.reminder, call, "follow_up_reminder"));
  // A snapshot: the count test and the message sent below use the same state, even if the queue
  // changes meanwhile.
  const Payload payload = reminder->payload();
  if (payload.count > 0) {
    if (auto sent = emit_payload(reminder->windows(), payload); !sent) {
      return fail(uncoded, "update the follow-up reminder: " + sent.error().text());
    }
  } else {
    close_reminder_window(reminder->windows());
  }
  return CommandValue{};
}

Result<CommandValue> open_follow_ups(CommandServices& services, const CommandCall& call) {
  auto reminder = TRY(command::require(services.reminder, call, "follow_up_reminder"));
  // The queue is emptied first, so the reminders stay dismissed even when the message to the main
  // window fails.
  reminder->dismiss_all();
  app_window::show_main_window(reminder->windows());
  // The event carries no data, so its payload is the JSON literal null.
  if (auto sent = app_window::emit_to_main_window(reminder->windows(), "corvalune://open-follow-ups", "null");
      !sent) {
    return fail(uncoded, "open Follow-ups to review: " + sent.error().text());
  }
  return CommandValue{};
}

Result<CommandValue> dismiss_follow_up_reminder(CommandServices& services, const CommandCall& call) {
  auto reminder = TRY(command::require(services.reminder, call, "follow_up_reminder"));
  reminder->dismiss_all();
  return CommandValue{};
}

}  // namespace

// The names must match the entries of kCommands, which declare who may call them.
Result<void> install_reminder_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"follow_up_reminder_ready", follow_up_reminder_ready},
                                            {"open_follow_ups", open_follow_ups},
                                            {"dismiss_follow_up_reminder", dismiss_follow_up_reminder}});
}

}  // namespace corvalune::follow_up_reminder
