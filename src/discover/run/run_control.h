#pragma once
// How the Discover commands reach the run machinery (the one-run manager, run start, continuation,
// cancellation, readiness and model preparation). Discover's component fills it; an empty member is a
// manager that was never created, which the commands refuse as an unmanaged state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunView;

// The arguments of start_discover as the page gave them.
struct StartRequest {
  std::string question;
  std::string scope;
  std::optional<std::vector<std::int64_t>> sessions;
  std::optional<std::int64_t> parent_run_id;
  std::optional<std::string> chat_key;
  std::optional<std::int64_t> meeting_session_id;
};

struct RunControl {
  // Starts a new run and answers its first view.
  std::function<Result<RunView>(const StartRequest& request)> start;
  // Continues an exhausted run from its saved evidence and answers the reopened run's view.
  std::function<Result<RunView>(std::int64_t run_id)> continue_run;
  // Asks the registered run to stop: only that run when an id is given; never waits for it.
  std::function<Result<void>(std::optional<std::int64_t> run_id)> cancel;
  // The id of the registered run (a meeting chat's run under its negated recording id), or none.
  std::function<std::optional<std::int64_t>()> active_run;
  // Whether a worker may still be carrying the run (registered, or its start still under way); empty:
  // only the registered run counts.
  std::function<bool(std::int64_t run_id)> worker_alive;
  // The readiness object of discover_state as compact JSON text.
  std::function<Result<std::string>()> state;
  // Prepares the selected model for Discover (blocking).
  std::function<Result<void>()> prepare_model;
};

}  // namespace corvalune::discover
