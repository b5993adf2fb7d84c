/*
 * Binds the integrations' callbacks to the workflow side through the application's slots. The
 * hooks hold references to the slots and look inside only when called, so they can be built before
 * the slots are filled, and a slot filled later is picked up by the next call. Three of them open
 * the store, forward to the service actions and hand any error back as their result. The other
 * three return nothing, so a target that is absent means the call is dropped without a report.
 */
#include "workflow_actions/integration_hooks.h"

#include <nlohmann/json.hpp>

#include "follow_up_reminder/reminder.h"
#include "role_workflows/manager.h"
#include "store/store_handle.h"
#include "telemetry/manager.h"
#include "workflow_actions/service_actions.h"
#include "workflows/manager.h"

namespace corvalune::workflow_actions {

integrations::ActionWorkflowHooks integration_hooks(const HookTargets& targets) {
  return {.prepare_review = [&store = targets.store](
                                const integrations::ActionOrigin& origin,
                                const nlohmann::json& draft) -> integrations::Fallible<void> {
            // TRY returns the store's error from the hook at once, so the service action runs only
            // with an opened store.
            auto opened = TRY(store::require_open(store));
            return prepare_review(*opened, origin, draft);
          },
          .mark_delivery_pending = [&store = targets.store](
                                       const integrations::ActionOrigin& origin,
                                       const std::string& id) -> integrations::Fallible<void> {
            auto opened = TRY(store::require_open(store));
            return mark_delivery_pending(*opened, origin, id);
          },
          .record_delivery =
              [&store = targets.store](
                  const integrations::ActionOrigin& origin, const std::string& id, const std::string& outcome,
                  const std::optional<std::string>& reference) -> integrations::Fallible<void> {
            auto opened = TRY(store::require_open(store));
            return record_delivery(*opened, origin, id, outcome, reference);
          },
          .start_next_queued_run =
              [&runs = targets.workflow_runs] {
                if (auto queue = runs.get()) queue->start_next_queued_run();
              },
          .record_suggestion_outcome =
              [&store = targets.store, &meeting_workflows = targets.meeting_workflows,
               &reminder = targets.follow_up_reminder](
                  const integrations::ActionOrigin& origin, integrations::IntegrationProvider provider,
                  const std::string& id, const std::string& outcome,
                  const std::optional<std::string>& reference, std::int64_t time_ms) {
                auto manager = meeting_workflows.get();
                auto opened = store::require_open(store);
                // This hook has no result to carry an error, so the outcome goes unrecorded when
                // either the manager or the store is absent.
                if (!manager || !opened) return;
                record_action_outcome(
                    *manager, **opened, origin, integrations::provider_id(provider), id, outcome, reference,
                    time_ms,
                    [&reminder](const std::vector<std::string>& open) {
                      // The panel is looked up only when the schedule callback runs, which is
                      // after the outcome was saved; without a panel the rest still completes.
                      if (auto panel = reminder.get()) panel->schedule(open);
                    },
                    [manager] { manager->emit_changed(); });
              },
          .count_diagnostic =
              [&telemetry = targets.telemetry](int kind, int detail) {
                if (auto manager = telemetry.get()) manager->count_diagnostic(kind, detail, 0);
              }};
}

}  // namespace corvalune::workflow_actions
