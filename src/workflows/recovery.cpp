/*
 * Closes workflow runs that stopped half-way by giving the run and its unfinished steps the same
 * final status. The matching rows are read into memory first, then each one has its steps JSON
 * rewritten and is updated on its own. The first error ends the work and is returned to the
 * caller.
 */
#include "workflows/recovery.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/sqlite.h"

namespace corvalune::workflows {
namespace {

// Sets `status` on every step that was still running or waiting, keeping everything else of the
// stored steps as it was (member order included).
Result<std::string> settle_steps(std::string_view steps_text, std::string_view status) {
  auto steps = base::json::parse_ordered(steps_text);
  if (!steps) return fail(uncoded, "workflow steps are unreadable: " + steps.error().text());
  auto settle = [&](nlohmann::ordered_json& step) {
    if (!step.is_object()) return;
    auto found = step.find("status");
    // A step without a text status is left as it is and does not fail the run.
    if (found == step.end() || !found->is_string()) return;
    const auto& current = found->get_ref<const std::string&>();
    if (current == "running" || current == "awaiting_approval" || current == "awaiting_action") {
      *found = std::string(status);
    }
  };
  if (steps->is_array()) {
    for (auto& step : *steps) settle(step);
  } else if (steps->is_object()) {
    for (auto& [key, step] : steps->items()) settle(step);
  } else {
    return fail(uncoded, "workflow steps are unreadable: expected an array of steps");
  }
  return base::json::to_compact_string(*steps);
}

}  // namespace

Result<void> recover_interrupted_runs(store::Connection& db, std::optional<std::int64_t> run_id,
                                      std::string_view status) {
  // Rows are copied out so that the select is finished before the same table is updated.
  std::vector<std::pair<std::int64_t, std::string>> runs;
  {
    // A null `run_id` matches every run. With "interrupted" only starting and running rows are
    // taken; "cancelled" adds queued and awaiting ones.
    auto select = TRY(db.prepare(
        "SELECT id, steps FROM workflow_runs WHERE (?1 IS NULL OR id=?1) AND (status IN "
        "('starting','running') OR (?2='cancelled' AND status='queued') OR (?2='cancelled' AND status IN "
        "('awaiting_approval','awaiting_action')))"));
    TRY(select.bind(1, run_id));
    TRY(select.bind(2, status));
    while (TRY(select.step())) runs.emplace_back(select.column_int64(0), select.column_text(1));
  }
  for (const auto& [id, steps] : runs) {
    // With "interrupted", steps marked "completed" and "running" become "completed" and
    // "interrupted".
    std::string settled = TRY(settle_steps(steps, status));
    auto update = TRY(db.prepare("UPDATE workflow_runs SET status=?2, steps=?3, revision=revision+1 WHERE id=?1"));
    TRY(update.bind_all(id, status, settled));
    TRY(update.execute());
  }
  return ok();
}

}  // namespace corvalune::workflows
