#pragma once
// The connection commands of the integrations page: the state snapshot, saving a connection whose
// credential the user types in (WhatsApp Business, HubSpot, Salesforce), forgetting one, dropping a pending
// review, and cancelling a sign-in that waits for the browser. The secret never leaves the store.

#include <atomic>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/data_folder.h"
#include "base/environment_fwd.h"
#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/oauth_loopback.h"

namespace corvalune::integrations {

// What the workflows do around an action that one of them proposed (filled by the meeting workflows'
// component; an empty hook does nothing). A refusal the page acts on carries its code
// (errors::kActionNotWaiting and the others of the workflow side); any other is a sentence, "Transcript
// storage is unavailable: …" included.
struct ActionWorkflowHooks {
  // Before a preview: the step of a role-workflow run still waits for this kind of action.
  std::function<Result<void>(const ActionOrigin& origin, const nlohmann::json& draft)> prepare_review;
  // Before a review is taken: the step awaits this attempt's delivery.
  std::function<Result<void>(const ActionOrigin& origin, const std::string& action_id)>
      mark_delivery_pending;
  // After the outcome is known (and "not_sent" when taking failed); may fail, the caller goes on.
  std::function<Result<void>(const ActionOrigin& origin, const std::string& action_id,
                               const std::string& outcome, const std::optional<std::string>& reference)>
      record_delivery;
  std::function<void()> start_next_queued_run;
  // The outcome of an action a meeting workflow's suggestion proposed.
  std::function<void(const ActionOrigin& origin, IntegrationProvider provider, const std::string& action_id,
                     const std::string& outcome, const std::optional<std::string>& reference,
                     std::int64_t time_ms)>
      record_suggestion_outcome;
  // Diagnostics of sends that did not end in a known outcome (kind, detail).
  std::function<void(int kind, int detail)> count_diagnostic;
};

struct Services {
  // Created with the integrations' component, loaded by the first command that needs it.
  base::Slot<IntegrationManager> manager;
  // The provider layer's check of a connection's fields, run before anything is saved; filled by it.
  std::function<Result<void>(IntegrationProvider, const Connection&)> validate_fields;
  // The OAuth clients come from it; set when the view is built, before any command runs.
  const base::Environment* environment = nullptr;
  // Where the integrations are saved, known once start-up has resolved it; set when the view is built.
  const base::DataFolder* data_folder = nullptr;
  Endpoints endpoints;
  // The browser, the browser-link event and the main window, for sign-ins.
  oauth::BrowserHost browser;
  // Set when the application exits: a sign-in waiting for the browser ends at once.
  std::atomic<bool> closing{false};
  // Shortened by tests.
  oauth_loopback::WaitLimits sign_in_limits = {};
  ActionWorkflowHooks workflow;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"integration_state", 18, command::kSync},
    {"save_integration", 18, command::kSync},
    {"forget_integration", 18, command::kSync},
    {"connect_jira", 18, command::kTask},
    {"cancel_integration_review", 18, command::kSync},
    {"cancel_integration_authorization", 18, command::kSync},
};

Result<void> install_integration_commands(command::Registrar& registrar, Services& services);

// The snapshot of `integration_state` (and of every command that changes a connection), as JSON text.
std::string state_snapshot(const IntegrationStore& store);

}  // namespace corvalune::integrations
