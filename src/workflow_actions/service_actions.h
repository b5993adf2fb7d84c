#pragma once
// The workflow side of an outside action that a workflow proposed: a role-workflow run waiting at a
// service step is checked before its action is previewed, marked as awaiting delivery when it is sent,
// and completed (its run queued to go on) once the service accepted it; a meeting workflow's suggestion
// records what became of the action proposed in one of its steps.
//
// Run writes rely on the run's revision check rather than on a lock held across read and write: of two
// attempts racing for one step, the second write fails.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "integrations/draft.h"
#include "integrations/errors.h"
#include "integrations/records.h"
#include "role_workflows/runs.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::workflows {
class MeetingWorkflows;
}

namespace corvalune::workflow_actions {

// The refusals the integrations page acts on carry their codes (integrations/errors.h); each sentence is
// the message a person reads. "workflow_source_changed" is its own code and message.
inline constexpr std::string_view kSourceChanged = "workflow_source_changed";
inline constexpr std::string_view kNotWaiting = "This service action is no longer waiting for review.";
inline constexpr std::string_view kAlreadyDispatched = integrations::errors::kAlreadyDispatchedText;
inline constexpr std::string_view kActionChanged = "The selected service action changed. Reopen its draft.";
inline constexpr std::string_view kAttemptStale = "This action attempt is no longer current.";

struct BuilderOrigin {
  std::int64_t run_id = 0;
  std::string node_id;
  bool operator==(const BuilderOrigin&) const = default;
};

// None when the origin is not a role-workflow step's; "workflow_source_changed" when it is malformed.
Result<std::optional<BuilderOrigin>> parse_builder_origin(
    const integrations::ActionOrigin& origin);

struct WaitingStep {
  role_workflows::WorkflowRun run;
  std::string node_id;
};
Result<WaitingStep> load_waiting_service_step(store::StoreHandle& store, std::int64_t run_id,
                                                              std::string_view node_id);
Result<integrations::Draft> draft_from_value(const nlohmann::json& value);

Result<void> prepare_review(store::StoreHandle& store,
                                            const integrations::ActionOrigin& origin,
                                            const nlohmann::json& draft);
Result<void> mark_delivery_pending(store::StoreHandle& store,
                                                   const integrations::ActionOrigin& origin,
                                                   const std::string& action_id);
Result<void> record_delivery(store::StoreHandle& store,
                                             const integrations::ActionOrigin& origin,
                                             const std::string& action_id, const std::string& outcome,
                                             const std::optional<std::string>& reference);

// "ABC-123" from a Jira reference ".../browse/ABC-123?…", else none.
std::optional<std::string> jira_label(std::string_view provider, std::string_view reference);

// Records a suggestion step's outcome; reports nothing. `schedule` gets the ids of the suggestions still
// open and `emit` tells the windows, both after the manager's lock is released.
void record_action_outcome(workflows::MeetingWorkflows& manager, store::StoreHandle& store,
                           const integrations::ActionOrigin& origin, std::string_view provider,
                           const std::string& action_id, const std::string& outcome,
                           const std::optional<std::string>& reference, std::int64_t time_ms,
                           const std::function<void(const std::vector<std::string>&)>& schedule,
                           const std::function<void()>& emit);

}  // namespace corvalune::workflow_actions
