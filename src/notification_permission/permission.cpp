#include "notification_permission/permission.h"

#include "shell/shell.h"

namespace corvalune::notification_permission {

Result<bool> request_permission(shell::Shell& shell) {
  // There is no application bundle to verify here: the desktop entry is optional, and notifications
  // are attributed to the application name the shell registers.
  auto granted = shell.request_notification_permission();
  if (!granted) return fail(uncoded, "request notification permission: " + granted.error().text());
  return *granted;
}

}  // namespace corvalune::notification_permission
