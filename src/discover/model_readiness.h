#pragma once
// A run's wait for its model: before the first model call of a new question, and before a continued run
// goes back to its controller. It polls the model status through the run's client, shows the loading
// text as the run's detail, and ends with the status's own reason when the model cannot get ready.

#include <chrono>

#include "base/result.h"
#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;

struct ReadinessTimings {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  // A loading model sends no word when it is ready: the status is read again after `poll`, and after a
  // pause twice as long each time up to `longest_poll`. A cancel ends the wait at once.
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds longest_poll{std::chrono::seconds(2)};
};

// Succeeds once the model is available; fails with why it cannot be, "cancelled" when the run is
// cancelled meanwhile, or "The on-device model did not finish loading." after the deadline. While it
// waits the run shows `state` with the loading text.
Result<void> check_model_ready(RunContext& ctx, RunState state, const ReadinessTimings& timings = {});

}  // namespace corvalune::discover
