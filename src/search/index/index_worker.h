#pragma once
// The transcript search index worker: the one thread that owns the search core and the index.
//
// It keeps the index up to date from the store's outbox of changed recordings (oldest first, one at a
// time) and answers every search request of the application over its channel, only when the outbox has
// drained, so answers always reflect a caught-up index. Errors pause it briefly and it retries; nothing
// queued is ever lost, because an outbox row is acknowledged only for the generation that was indexed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "search/core/binding.h"
#include "search/index/worker.h"

namespace corvalune::store {
class Connection;
}
namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::search::index {

// After the capture service failed to embed, recordings are indexed by their words alone and the
// embeddings are tried again after `first`, then after twice as long each time up to `longest`.
struct EmbeddingBackoff {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds longest{std::chrono::minutes(30)};
};

// What the worker binds: the search core library and the embedding model files, the embedder that
// computes its vectors (the worker publishes the model folder to it; it must outlive the worker), and the
// back-off of its embeddings.
struct WorkerSetup {
  std::filesystem::path library;
  search::core::ModelPaths model;
  search::embedding::Embedder& embedder;
  EmbeddingBackoff backoff = {};
};

// The library and model of the running program (search::core::find_library, search::core::model_dir with
// the application data folder, where an installed model is looked for first).
Result<WorkerSetup> resolve_worker_setup(search::embedding::Embedder& embedder,
                                         const std::optional<std::filesystem::path>& data_dir);

// Starts "corvalune-search-index" for the database file and the index folder and waits for its start-up:
// the handle, or why it could not start. Destroying the handle sends Shutdown and joins the thread.
Result<std::unique_ptr<SearchWorker>> start_worker(const std::filesystem::path& database,
                                                   const std::filesystem::path& index_dir, WorkerSetup setup);
// The same with the library and model of the running program (resolve_worker_setup).
Result<std::unique_ptr<SearchWorker>> start_worker(const std::filesystem::path& database,
                                                   const std::filesystem::path& index_dir,
                                                   search::embedding::Embedder& embedder,
                                                   const std::optional<std::filesystem::path>& data_dir);

// Replaces the outbox with every recording that has utterances (generation 1) and forgets every chunk
// mapping, in one transaction.
Result<void> rebuild_outbox(store::Connection& db);

// The number of queued recordings, or the database error.
Result<std::int64_t> outbox_count(store::Connection& db);

}  // namespace corvalune::search::index
