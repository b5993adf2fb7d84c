#pragma once
// A run stopped at a service action node keeps the prepared action in that node's step output, under
// "action_item" → "draft", and once a send was attempted its delivery under "action_item" → "delivery".
// Before the action is shown or sent, the step must still wait for exactly that review.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sentence.h"
#include "role_workflows/runs.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::role_workflows {

inline constexpr std::string_view kSourceChanged = "workflow_source_changed";
inline constexpr std::string_view kNotWaitingForReview =
    "This service action is no longer waiting for review.";
inline constexpr std::string_view kAlreadyDispatched =
    "This action was already dispatched. Check its delivery result before creating another action.";
// Followed by the draft reader's reason.
inline constexpr base::SentenceKey kInvalidStoredDraft = "The prepared action is not a valid draft: {0}";

// The run, when its step at `node` still waits for its action: the run and the step "awaiting_action", a
// prepared draft, and no delivery other than one that may be retried (none, empty, "not_sent",
// "rejected").
Result<WorkflowRun> load_waiting_service_step(store::StoreHandle& store, std::int64_t run_id,
                                              const std::string& node);

}  // namespace corvalune::role_workflows
