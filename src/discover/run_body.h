#pragma once
// The whole of one research run on its worker thread: the chat's attached files, the thread's earlier
// exchanges, the asker's name and the run's memory go into its context; the research stages (a new or
// follow-up question through the pipeline, a continued run through the resume) do the work; the run's
// stored view is the result. Every state change reaches the page as "corvalune://discover".

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/runs.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

struct RunBodyInputs {
  store::StoreHandle& store;
  std::int64_t run_id = 0;
  std::string question;
  RunScope scope;
  RunMode mode;
  RunShares shares;
  // The worker's client; the body puts the run's request gate in front of it.
  std::shared_ptr<StageClient> model_client;
};

// The run's final view, or the error that ends it (the worker records it as the run's failure).
Result<RunView> run_body(RunServices& services, const RunBodyInputs& inputs);

// The earlier (question, answer) exchanges of a follow-up, oldest first, at most two: clarification
// requests and exhausted runs are skipped.
Result<std::vector<std::pair<std::string, std::string>>> earlier_exchanges(store::StoreHandle& store,
                                                                           std::int64_t parent_run_id);

}  // namespace corvalune::discover
