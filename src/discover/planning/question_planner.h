#pragma once
// The first step of every Discover run: the question becomes the run's evidence branches before any
// transcript is read. The model proposes up to six branches; the host repairs and validates them, an
// independent audit may drop redundant ones, the contract planner freezes each branch's contract, and the
// restated question, the scope state and the branch rows are stored.
//
// Planning never fails a run because of the model: a plan stage that fails or is refused leaves the
// default plan (the "Direct search" branch, or the overview of a named recording). Only the store, or the
// run being cancelled, ends planning with an error.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

Result<void> plan_branches(RunContext& run);
// Writes the run's scope flags, scope kind and scope recordings to its research_runs row.
Result<void> record_scope_state(RunContext& run);
// The JSON Schema the plan stages send (at least one branch when the run reads every recording).
nlohmann::json plan_schema(bool every_recording);

}  // namespace corvalune::discover
