/*
 * Files one scope decision as a controller step passed with number 1, then advances the run's step
 * offset so that later steps are numbered behind it.
 */
#include "discover/controller/controller_steps.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "discover/controller/controller_gates.h"
#include "discover/run/run_context.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover {

Result<void> save_scope_step(RunContext& run, StepAction action, std::optional<std::string_view> need,
                             std::span<const std::int64_t> recording_ids) {
  std::optional<std::string> need_text;
  if (need) need_text = std::string(*need);
  TRY(save_controller_step(run, 1, kStepActionWords.word(action), std::nullopt, std::nullopt, need_text,
                           recording_ids, {}));
  // Runs only once the row is saved: TRY returns early on failure.
  ++run.controller.step_offset;
  return ok();
}

}  // namespace corvalune::discover
