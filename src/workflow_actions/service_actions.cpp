/*
 * Ties an outside service action back to the workflow step that proposed it. For a run's step, the
 * origin's suggestion text is parsed into a run and a node, the run is loaded, its step's
 * "action_item" JSON is checked or changed in memory, and the whole run is saved again. The
 * expected order is review, then pending mark, then delivery record; the pending mark stores the
 * action id that the record must match. Origins that do not name a run step pass through those
 * three calls as a success without touching the store. Meeting suggestions take a separate path,
 * through the manager's cached state under its lock.
 */
#include "workflow_actions/service_actions.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "store/store_handle.h"
#include "workflows/manager.h"
#include "workflows/state.h"

namespace corvalune::workflow_actions {
namespace {

using Json = nlohmann::json;

namespace errors = integrations::errors;

std::unexpected<Failure> refused(std::string_view code, std::string_view sentence) {
  return errors::failed(code, sentence);
}

// A run that is gone or changed keeps its code ("run_removed", "run_changed") beside its sentence.
std::unexpected<Failure> run_failure(role_workflows::RunError error) {
  return std::unexpected(
      errors::failure(role_workflows::run_refusal_code(error.code), error.message()));
}

// The run, or why it cannot be read.
Result<role_workflows::WorkflowRun> loaded_run(store::StoreHandle& store, std::int64_t run_id) {
  auto run = role_workflows::load_run(store, run_id);
  if (!run) return run_failure(std::move(run).error());
  return std::move(run).value();
}

// Saves the run as loaded and then modified by the caller. A run that changed in the store since
// that load comes back here as a failure, so callers must not report success before this returns.
Result<void> saved_run(store::StoreHandle& store, role_workflows::WorkflowRun& run) {
  auto saved = role_workflows::save_run(store, run);
  if (!saved) return run_failure(std::move(saved).error());
  return {};
}

// The outcomes that let a waiting step complete. Others, such as "unknown", "not_sent" or
// "rejected", leave the step and its run as they are.
bool delivered(std::string_view outcome) {
  return outcome == "queued" || outcome == "created" || outcome == "accepted" || outcome == "submitted";
}

// The step output's "action_item" object, or null.
Json* action_item_of(role_workflows::Step& step) {
  // The pointer leads into the step's own output, so a write through it changes the run that is
  // saved later. It must not be used after that run is moved or destroyed.
  if (!step.output.is_object()) return nullptr;
  auto found = step.output.find("action_item");
  return found != step.output.end() && found->is_object() ? &*found : nullptr;
}

// A builder origin that names a real step, or its error; none for other origins.
Result<std::optional<BuilderOrigin>> builder_of(const integrations::ActionOrigin& origin) {
  return parse_builder_origin(origin);
}

}  // namespace

// Splits at the first colon after the prefix: "builder:42:review" with step 0 gives run 42 and
// node "review", and "builder:42:a:b" gives node "a:b".
Result<std::optional<BuilderOrigin>> parse_builder_origin(const integrations::ActionOrigin& origin) {
  const std::string_view suggestion = origin.suggestion;
  // A missing prefix is not an error: the empty optional tells callers that there is no run step
  // to handle.
  if (!suggestion.starts_with("builder:")) return std::optional<BuilderOrigin>();
  const std::string_view rest = suggestion.substr(8);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || origin.step != 0) return errors::failed(kSourceChanged);
  const std::string_view run = rest.substr(0, colon);
  const std::string_view node = rest.substr(colon + 1);
  std::int64_t run_id = 0;
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), run_id);
  // The number must fill the whole part before the colon: "42x" stops at the x and is refused, as
  // are zero, a minus sign and a value too large for 64 bits.
  if (run.empty() || error != std::errc() || end != run.data() + run.size() || run_id <= 0 || node.empty() ||
      !std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return errors::failed(kSourceChanged);
  }
  return std::optional<BuilderOrigin>(BuilderOrigin{.run_id = run_id, .node_id = std::string(node)});
}

// Gate shared by the review and the pending mark. It returns the loaded run itself, so the caller
// edits and saves the same copy that was checked.
Result<WaitingStep> load_waiting_service_step(store::StoreHandle& store, std::int64_t run_id,
                                                std::string_view node_id) {
  WaitingStep waiting{.run = TRY(loaded_run(store, run_id)), .node_id = std::string(node_id)};
  auto step = waiting.run.steps.find(waiting.node_id);
  if (step == waiting.run.steps.end()) return errors::failed(kSourceChanged);
  Json* item = action_item_of(step->second);
  const bool has_draft = item && item->contains("draft") && !(*item)["draft"].is_null();
  // Both the run and the step must be waiting, and a draft that is JSON null counts as no draft.
  if (waiting.run.status != "awaiting_action" || step->second.status != "awaiting_action" || !has_draft)
    return refused(errors::kActionNotWaiting, kNotWaiting);
  if (auto delivery = item->find("delivery"); delivery != item->end() && delivery->is_object()) {
    auto outcome = delivery->find("outcome");
    if (outcome != delivery->end() && outcome->is_string()) {
      const std::string& word = outcome->get_ref<const std::string&>();
      // The "unknown" written by the pending mark blocks a second dispatch, while "not_sent" and
      // "rejected" allow another attempt. An absent, empty or non-text outcome does not block
      // either.
      if (!word.empty() && word != "not_sent" && word != "rejected")
        return refused(errors::kAlreadyDispatched, kAlreadyDispatched);
    }
  }
  return waiting;
}

Result<integrations::Draft> draft_from_value(const Json& value) {
  return integrations::draft_from_json(value);
}

// Compares the previewed draft with the one stored in the step and writes nothing, so it can be
// repeated.
Result<void> prepare_review(store::StoreHandle& store, const integrations::ActionOrigin& origin,
                              const Json& draft) {
  const auto builder = TRY(builder_of(origin));
  if (!builder) return ok();
  WaitingStep waiting = TRY(load_waiting_service_step(store, builder->run_id, builder->node_id));
  Json* item = action_item_of(waiting.run.steps.at(waiting.node_id));
  const integrations::Draft stored = TRY(draft_from_value((*item)["draft"]));
  const integrations::Draft previewed = TRY(draft_from_value(draft));
  // These three properties are all that is compared; a difference in the draft that alters none of
  // them passes.
  if (integrations::draft_provider(stored) != integrations::draft_provider(previewed) ||
      integrations::draft_action_label(stored) != integrations::draft_action_label(previewed) ||
      stored.kind != previewed.kind) {
    return refused(errors::kActionChanged, kActionChanged);
  }
  return ok();
}

// Runs the full waiting check again on a freshly loaded run, so a step dispatched since its review
// is refused here. The new delivery object replaces that of an earlier failed attempt.
Result<void> mark_delivery_pending(store::StoreHandle& store, const integrations::ActionOrigin& origin,
                                     const std::string& action_id) {
  const auto builder = TRY(builder_of(origin));
  if (!builder) return ok();
  WaitingStep waiting = TRY(load_waiting_service_step(store, builder->run_id, builder->node_id));
  Json* item = action_item_of(waiting.run.steps.at(waiting.node_id));
  (*item)["delivery"] = Json{{"action_id", action_id}, {"outcome", "unknown"}};
  return saved_run(store, waiting.run);
}

// Loads the run directly, not through load_waiting_service_step, which would refuse the "unknown"
// outcome that the pending mark has just stored.
Result<void> record_delivery(store::StoreHandle& store, const integrations::ActionOrigin& origin,
                               const std::string& action_id, const std::string& outcome,
                               const std::optional<std::string>& reference) {
  const auto builder = TRY(builder_of(origin));
  if (!builder) return ok();
  role_workflows::WorkflowRun run = TRY(loaded_run(store, builder->run_id));
  auto step = run.steps.find(builder->node_id);
  if (step == run.steps.end()) return errors::failed(kSourceChanged);
  Json* item = action_item_of(step->second);
  const Json* delivery = item && item->contains("delivery") ? &(*item)["delivery"] : nullptr;
  // The stored action id decides which attempt may report. When a rejected attempt was followed by
  // a new one, a late report for the old id fails here and cannot overwrite the newer delivery.
  if (!delivery || !delivery->is_object() || !delivery->contains("action_id") ||
      (*delivery)["action_id"] != action_id) {
    return fail(uncoded, std::string(kAttemptStale));
  }
  (*item)["delivery"] = Json{{"action_id", action_id},
                             {"outcome", outcome},
                             {"reference", reference ? Json(*reference) : Json(nullptr)}};
  // The outcome is saved in either case, but the statuses move on only from the waiting state, so
  // a report for a run that has left that state cannot queue it again.
  if (run.status == "awaiting_action" && step->second.status == "awaiting_action" && delivered(outcome)) {
    step->second.status = "completed";
    run.status = "queued";
  }
  return saved_run(store, run);
}

// For ".../browse/ABC-123?x=1" the text after "/browse/" is cut at the question mark to "ABC-123",
// then checked as project "ABC" and number "123".
std::optional<std::string> jira_label(std::string_view provider, std::string_view reference) {
  if (provider != "jira") return std::nullopt;
  const auto browse = reference.find("/browse/");
  if (browse == std::string_view::npos) return std::nullopt;
  std::string_view key = reference.substr(browse + 8);
  key = key.substr(0, key.find_first_of("#?"));
  const auto hyphen = key.find('-');
  // The first hyphen splits the key, so "AB-C-1" leaves "C-1" as the number and gives no label.
  if (hyphen == std::string_view::npos) return std::nullopt;
  const std::string_view project = key.substr(0, hyphen);
  const std::string_view number = key.substr(hyphen + 1);
  const bool project_ok =
      !project.empty() && project.size() <= 49 && std::all_of(project.begin(), project.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  const bool number_ok = !number.empty() && std::all_of(number.begin(), number.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
  if (!project_ok || !number_ok) return std::nullopt;
  return std::string(key);
}

// Every early return leaves without calling `schedule` or `emit`; they run only after a successful
// save.
void record_action_outcome(workflows::MeetingWorkflows& manager, store::StoreHandle& store,
                           const integrations::ActionOrigin& origin, std::string_view provider,
                           const std::string& action_id, const std::string& outcome,
                           const std::optional<std::string>& reference, std::int64_t time_ms,
                           const std::function<void(const std::vector<std::string>&)>& schedule,
                           const std::function<void()>& emit) {
  if (!store.is_open()) return;
  std::vector<std::string> open;
  {
    auto locked = manager.lock();
    if (!locked) return;
    workflows::MeetingWorkflows::Data& data = **locked;
    if (!data.cached && !workflows::load_state(data, store)) return;
    if (!data.cached) return;
    // The change is made on a copy, so the cached state is untouched until save_state takes the
    // new one over.
    workflows::WorkflowState next = *data.cached;
    auto suggestion = std::find_if(next.suggestions.begin(), next.suggestions.end(),
                                   [&](const workflows::Suggestion& s) { return s.id == origin.suggestion; });
    if (suggestion == next.suggestions.end() || origin.step >= suggestion->steps.size()) return;
    workflows::SuggestedStep& step = suggestion->steps[origin.step];
    if (step.provider != provider) return;
    // An opened step also takes its suggestion off the open list built below.
    step.opened = true;
    step.sent = workflows::SentOutcome{.action_id = action_id,
                                       .outcome = outcome,
                                       .reference = reference,
                                       .label = reference ? jira_label(provider, *reference) : std::nullopt,
                                       .time_ms = time_ms};
    if (!workflows::save_state(data, store, std::move(next))) return;
    // Read from the cache because `next` was moved into the save. A suggestion is open while none
    // of its steps is opened, which includes one with no steps.
    for (const auto& entry : data.cached->suggestions) {
      if (std::none_of(entry.steps.begin(), entry.steps.end(), [](const auto& s) { return s.opened; }))
        open.push_back(entry.id);
    }
  }
  // The inner scope has ended and released the manager's lock, so a callback that needs this lock
  // does not wait on its own caller.
  if (schedule) schedule(open);
  if (emit) emit();
}

}  // namespace corvalune::workflow_actions
