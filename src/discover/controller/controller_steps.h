#pragma once
// The scope decision's row in the run's trail of decisions (research_controller_steps; the controller's
// own rows are saved by save_controller_step).
//
// Scope resolution decides before the controller's first decision; its step takes the next free number
// and moves the run's step offset past it, so the controller's decision 1 never overwrites it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct RunContext;

// A step decided outside the controller loop (scope resolution): saved under the next number, after which
// the offset counts it, so later decisions are numbered after it.
Result<void> save_scope_step(RunContext& run, StepAction action, std::optional<std::string_view> need,
                             std::span<const std::int64_t> recording_ids);

}  // namespace corvalune::discover
