#pragma once
// How far transcript search is behind the store, as the storage report and Discover's readiness show it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::search::model {

struct BacklogStatus {
  std::int64_t pending = 0;  // recordings queued in the index outbox
  std::int64_t total = 0;    // recordings to index; never below pending
  bool available = false;    // a worker runs and is not stopping
  // Nothing queued, no imported rows waiting for their full-text rows, a worker available and the index
  // finished for this build.
  bool ready = false;
  // The worker's last error: why it could not start, why it indexes nothing now, or why recordings are
  // indexed by their words alone for now.
  std::optional<std::string> error;
};

// The search status of the store's search state, or why it could not be read. Its counts are kept by the
// store as rows change, so this costs the same at any history size.
Result<BacklogStatus> backlog_status(store::StoreHandle& store);

// A worker available, the index finished for this build, and every queued recording's words already in it:
// only vectors (or a later edit) wait. What reads the transcripts themselves need not wait longer. Looks
// through the queue, so it is for the summaries' start rather than for a page that asks often.
Result<bool> words_ready(store::StoreHandle& store);

}  // namespace corvalune::search::model
