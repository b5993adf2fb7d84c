/*
 * Loads a run afresh and returns it only while the given step still holds a draft to review that
 * has not been dispatched.
 */
#include "role_workflows/service_steps.h"

#include <nlohmann/json.hpp>

namespace corvalune::role_workflows {

Result<WorkflowRun> load_waiting_service_step(store::StoreHandle& store, std::int64_t run_id,
                                              const std::string& node) {
  WorkflowRun run = TRY(base::as_text(load_run(store, run_id)));
  const auto step = run.steps.find(node);
  if (step == run.steps.end()) return fail(uncoded, std::string(kSourceChanged));
  const nlohmann::json& output = step->second.output;
  // Points into run.steps, so run must not be changed while item is in use.
  const nlohmann::json* item =
      output.is_object() && output.contains("action_item") ? &output["action_item"] : nullptr;
  // A draft stored as null counts as none.
  const bool has_draft = item && item->is_object() && item->contains("draft") && !(*item)["draft"].is_null();
  if (run.status != "awaiting_action" || step->second.status != "awaiting_action" || !has_draft) {
    return fail(uncoded, std::string(kNotWaitingForReview));
  }
  if (item->contains("delivery")) {
    const nlohmann::json& delivery = (*item)["delivery"];
    if (delivery.is_object() && delivery.contains("outcome") && delivery["outcome"].is_string()) {
      const std::string& outcome = delivery["outcome"].get_ref<const std::string&>();
      // Any unfamiliar outcome blocks the action, so a new retryable outcome must be added here. A
      // missing or non-string outcome does not block.
      if (!outcome.empty() && outcome != "not_sent" && outcome != "rejected") {
        return fail(uncoded, std::string(kAlreadyDispatched));
      }
    }
  }
  return run;
}

}  // namespace corvalune::role_workflows
