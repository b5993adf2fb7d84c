#pragma once
// The run's trail of decisions (research_controller_steps): one row per controller decision and per
// scope decision, with the per-branch exhaustive flags written back beside each row.
//
// Scope resolution decides before the controller's first decision; its step takes the next free number
// and moves the run's step offset past it, so the controller's decision 1 never overwrites it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// Saves decision `step` (stored as step + the run's step offset) in one immediate transaction, with
// exhaustive_checked of every branch.
Result<void> save_controller_step(RunContext& run, std::uint64_t step, std::string_view action,
                                  std::optional<std::uint64_t> branch_index, std::optional<std::string_view> query,
                                  std::optional<std::string_view> need, std::span<const std::int64_t> recording_ids,
                                  std::span<const std::string> evidence_keys);

// A step decided outside the controller loop (scope resolution): saved under the next number, after which
// the offset counts it, so later decisions are numbered after it.
Result<void> save_scope_step(RunContext& run, std::string_view action, std::optional<std::string_view> need,
                             std::span<const std::int64_t> recording_ids);

}  // namespace corvalune::discover
