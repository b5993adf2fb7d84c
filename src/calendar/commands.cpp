#include "calendar/commands.h"

#include "calendar/manager.h"
#include "command/args.h"
#include "macos_notification/notification_permission.h"

namespace corvalune::calendar {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> calendar_state(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  auto snapshot = TRY(manager->snapshot());
  return CommandValue{snapshot.to_json()};
}

Result<CommandValue> request_calendar_notification_permission(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  if (!services.shell.has())
    return fail("request macOS notification permission: the desktop shell is not running");
  const bool granted = TRY(macos_notification::request_permission(services.shell()));
  manager->update_notification_permission(!granted, granted ? "granted" : "denied");
  return CommandValue{granted ? "true" : "false"};
}

}  // namespace

Result<void> install_calendar_commands(command::Registrar& registrar, Services& services) {
  return command::install(
      registrar, services,
      {{"calendar_state", calendar_state},
       {"request_calendar_notification_permission", request_calendar_notification_permission}});
}

}  // namespace corvalune::calendar
