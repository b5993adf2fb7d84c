#pragma once
// A real store and the real search-core stand-in, with the capture service's embedding answered in
// process: enough to run the index worker end to end without any other part of the application.

#include <filesystem>
#include <memory>
#include <string>

#include "search/embedding/embed.h"
#include "search/index/index_worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/embedding_answers.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// The stand-in library and its model folder, as the build lays them out, with `embedder`.
search::index::WorkerSetup standin_setup(search::embedding::Embedder& embedder);

class IndexFixture {
 public:
  IndexFixture();
  ~IndexFixture();

  const std::filesystem::path& data_dir() const { return temp_.path(); }
  std::filesystem::path database() const { return temp_.path() / "corvalune.db"; }
  std::filesystem::path index_dir() const { return temp_.path() / "search-index"; }

  // A finished recording with one utterance per text (stable ids "u0", "u1", …), queued by the schema.
  std::int64_t add_recording(const std::string& title, const std::vector<std::string>& texts);
  void execute(const std::string& sql);
  std::int64_t count(const std::string& sql);

  // Starts the worker and waits until it drained the outbox (a request is answered only then).
  void start_worker(search::index::EmbeddingBackoff backoff = {});
  void stop_worker() { worker_.reset(); }
  search::index::SearchWorker* worker() { return worker_.get(); }
  // The worker's embeddings, answered in process unless a test refuses them.
  search::embedding::Embedder& embedder() { return embedder_; }
  // Wakes the worker and waits until the outbox is empty.
  bool drain();
  store::StoreHandle& store() { return *store_; }
  // Stops the worker and closes the store, as the application does at its exit.
  void close() {
    worker_.reset();
    store_.reset();
  }

 private:
  TempDir temp_;
  search::embedding::Embedder embedder_;
  std::unique_ptr<store::StoreHandle> store_;
  std::unique_ptr<search::index::SearchWorker> worker_;
};

}  // namespace corvalune::testing
