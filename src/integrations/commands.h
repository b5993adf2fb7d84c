#pragma once
// The connection commands of the integrations page: the state snapshot, saving a connection whose
// credential the user types in (WhatsApp Business, HubSpot, Salesforce), forgetting one, dropping a pending
// review, and cancelling a sign-in that waits for the browser. The secret never leaves the store.

#include <atomic>
#include <functional>
#include <string>

#include "base/environment.h"
#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/oauth_loopback.h"

namespace corvalune::integrations {

struct Services {
  // Created by assembly, loaded by the first command that needs it.
  base::Slot<IntegrationManager> manager;
  // The provider layer's check of a connection's fields, run before anything is saved.
  std::function<Result<void>(IntegrationProvider, const Connection&)> validate_fields;
  // The OAuth clients come from it; set by assembly before any command runs.
  const base::Environment* environment = nullptr;
  Endpoints endpoints;
  // The browser, the browser-link event and the main window, for sign-ins.
  oauth::BrowserHost browser;
  // Set when the application exits: a sign-in waiting for the browser ends at once.
  std::atomic<bool> closing{false};
  // Shortened by tests.
  oauth_loopback::WaitLimits sign_in_limits = {};
};

Result<void> install_integration_commands(command::Registrar& registrar, Services& services);

// The snapshot of `integration_state` (and of every command that changes a connection), as JSON text.
std::string state_snapshot(const IntegrationStore& store);

}  // namespace corvalune::integrations
