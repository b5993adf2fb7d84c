/*
 * Writes one decision as a row keyed by run id and step number, and in the same transaction
 * rewrites the exhaustive flag of each branch the run holds. The scope variant goes through the
 * general one as step 1 and then raises the run's step offset. That offset is the shared state
 * that keeps the two kinds of decision from taking the same number.
 */
#include "discover/controller_steps.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "discover/run_context.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover {

Result<void> save_controller_step(RunContext& run, std::uint64_t step, std::string_view action,
                                  std::optional<std::uint64_t> branch_index, std::optional<std::string_view> query,
                                  std::optional<std::string_view> need, std::span<const std::int64_t> recording_ids,
                                  std::span<const std::string> evidence_keys) {
  const std::string ids =
      base::json::to_compact_string(nlohmann::json(std::vector<std::int64_t>(recording_ids.begin(), recording_ids.end())));
  const std::string keys =
      base::json::to_compact_string(nlohmann::json(std::vector<std::string>(evidence_keys.begin(), evidence_keys.end())));
  std::uint64_t number = 0;
  // With offset 1, step 3 is stored as 4. A sum that wraps is pinned to the unsigned maximum, and
  // the next line caps it at the signed 64-bit maximum, because SQLite integers are signed and a
  // plain cast could turn a huge step negative.
  if (__builtin_add_overflow(step, run.step_offset, &number)) number = std::numeric_limits<std::uint64_t>::max();
  const auto stored = static_cast<std::int64_t>(std::min<std::uint64_t>(number, std::numeric_limits<std::int64_t>::max()));
  auto db = TRY(run.store->connection());
  auto done = store::in_immediate_transaction(*db, [&]() -> Result<void> {
    auto insert = db->prepare(
        "INSERT OR REPLACE INTO research_controller_steps(run_id, step, action, branch_index, query, need, "
        "recording_ids, evidence_keys) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return fail(fmt::format("record controller step: {}", insert.error()));
    std::optional<std::int64_t> branch;
    if (branch_index) branch = static_cast<std::int64_t>(*branch_index);
    std::optional<std::string> query_text, need_text;
    if (query) query_text = std::string(*query);
    if (need) need_text = std::string(*need);
    auto bound = insert->bind_all(run.run_id, stored, action, branch, query_text, need_text, ids, keys);
    if (bound) {
      if (auto executed = insert->execute(); !executed) bound = fail(executed.error());
    }
    if (!bound) return fail(fmt::format("record controller step: {}", bound.error()));
    // Writes 0 as well as 1, so a branch that has left the set has its stored flag cleared too.
    // The branch's position in run.branches is its branch_index.
    for (std::uint64_t i = 0; i < run.branches.size(); ++i) {
      auto update = db->prepare(
          "UPDATE research_branches SET exhaustive_checked = ?3 WHERE run_id = ?1 AND branch_index = ?2");
      if (!update) return fail(fmt::format("record exhaustive branch state: {}", update.error()));
      auto set = update->bind_all(run.run_id, static_cast<std::int64_t>(i),
                                  static_cast<std::int64_t>(run.contracts.exhaustive_checked.contains(i) ? 1 : 0));
      if (set) {
        if (auto executed = update->execute(); !executed) set = fail(executed.error());
      }
      if (!set) return fail(fmt::format("record exhaustive branch state: {}", set.error()));
    }
    return ok();
  });
  return done;
}

Result<void> save_scope_step(RunContext& run, std::string_view action, std::optional<std::string_view> need,
                             std::span<const std::int64_t> recording_ids) {
  TRY(save_controller_step(run, 1, action, std::nullopt, std::nullopt, need, recording_ids, {}));
  // Reached only once the row is saved, so a failed save leaves the number free. From offset 0 the
  // scope step is stored as 1, the offset becomes 1, and the controller's decision 1 is stored as
  // 2.
  ++run.step_offset;
  return ok();
}

}  // namespace corvalune::discover
