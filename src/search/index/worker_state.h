#pragma once
// What the index worker thread owns, shared by its loop, the recording sync and the queries. Nothing here
// is touched by any other thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "search/core/binding.h"
#include "search/index/worker.h"
#include "store/sqlite.h"

namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::search::index {

struct WorkerState {
  store::Connection db;
  search::embedding::Embedder& embedder;  // computes the vectors of the recordings and the queries
  search::core::SearchCoreApi core;  // core.fresh doubles as "a rebuilt index waits to be published"
  std::deque<SearchWorkerMessage> deferred;  // requests that arrived while recordings were being indexed
  std::optional<std::string> pause_error;
};

// One transcript row of a recording as the worker indexes it.
struct SnapshotUtterance {
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::string text;
};

// A queued recording read in one transaction with the generation it was queued at.
struct OutboxSnapshot {
  std::int64_t recording = 0;
  std::int64_t generation = 0;
  std::optional<std::string> title;
  std::optional<std::string> participants;
  std::vector<SnapshotUtterance> utterances;  // by start_ms, idx, id
};

}  // namespace corvalune::search::index
