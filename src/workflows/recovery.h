#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::workflows {

// Ends workflow runs that a previous process left half-way: runs that were starting or running (and,
// for "cancelled", also those queued or waiting for a review) take `status`, as do their steps that
// were still running or waiting. The caller holds the store's connection lock.
Result<void> recover_interrupted_runs(store::Connection& db, std::optional<std::int64_t> run_id,
                                      std::string_view status);

// The store's start-up repair that marks every run a previous process left half-way "interrupted".
inline Result<void> recover_interrupted_runs_at_open(store::Connection& db) {
  return recover_interrupted_runs(db, std::nullopt, "interrupted");
}

}  // namespace corvalune::workflows
