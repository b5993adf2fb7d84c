#pragma once
// What a research run calls to research: the pipeline of a new or follow-up question, and the resume of
// a continued run from its saved evidence. The run body receives them as one struct so that it does not
// depend on the stages themselves.

#include <functional>

#include "base/result.h"
#include "discover/run/run_state.h"

namespace corvalune::discover {

struct RunContext;

struct ResearchStages {
  std::function<Result<void>(RunContext&, RunMemory&, const ProgressSink&)> pipeline;
  std::function<Result<void>(RunContext&, RunMemory&, const ProgressSink&)> resume;
};

}  // namespace corvalune::discover
