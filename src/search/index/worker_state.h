#pragma once
// What the index worker thread owns, shared by its loop, the recording sync and the queries. Nothing here
// is touched by any other thread, except the notice, which the worker's handle reads under its lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "search/core/binding.h"
#include "search/index/index_worker.h"
#include "search/index/term_cache.h"
#include "search/index/worker.h"
#include "store/sqlite.h"

namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::search::index {

// The notice as the worker thread writes it and the handle reads it.
using SharedNotice = std::shared_ptr<base::Guarded<WorkerNotice>>;
// What the store asked to run each time indexing ends (StoreHandle::release_idle_memory), shared the same way.
using SharedAfterIndexing = std::shared_ptr<base::Guarded<std::function<void()>>>;
// Set by the handle to have the worker drop its term caches before its next answer.
using SharedForgetTerms = std::shared_ptr<std::atomic<bool>>;

// How long the worker's connection waits for another writer of the store before it gives up.
inline constexpr std::chrono::milliseconds kStoreBusyLimit{5000};

struct WorkerState {
  store::Connection db;
  search::embedding::Embedder& embedder;  // computes the vectors of the recordings and the queries
  search::core::SearchCoreApi core;  // core.fresh doubles as "a rebuilt index waits to be published"
  std::optional<std::string> pause_error;
  // Embeddings: while the capture service cannot give them, recordings are indexed by their words alone
  // (and kept here), and the embeddings are tried again once the back-off has passed.
  std::optional<std::string> embedding_error;
  std::set<std::int64_t> words_only;
  std::chrono::steady_clock::time_point embedding_retry_at{};
  std::chrono::milliseconds embedding_wait{0};
  EmbeddingBackoff backoff;
  SharedNotice notice = std::make_shared<base::Guarded<WorkerNotice>>();
  SharedAfterIndexing after_indexing = std::make_shared<base::Guarded<std::function<void()>>>();
  TermCache analysed_terms{kTermCacheBytes};  // what searches asked the library to analyse lately
  // and to highlight, keyed by the terms and the text
  TermCache highlighted_spans{kHighlightCacheBytes};
  SharedForgetTerms forget_terms = std::make_shared<std::atomic<bool>>(false);
  bool indexed_since_idle = false;            // a recording was indexed since the worker last went idle
  // When the memory is returned once more after indexing, for what the work that follows a recording
  // (its summary, its memory, the page reading it again) freed after the worker went idle.
  std::optional<std::chrono::steady_clock::time_point> settled_return_at{};
  std::string idle_report = {};  // the last idle line written (none yet: empty)
  // The write-ahead log's size in pages after the connection's last commit (its WAL hook writes it; on
  // the heap, so the hook's pointer survives a move of the state).
  std::shared_ptr<int> log_pages = std::make_shared<int>(0);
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
