// Transcript search on a disk that is full when the application starts and frees while it runs: the
// search worker that could not start is tried again until it does, and searches are answered then.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "search/index/index_worker.h"
#include "search/transcripts/transcript_search.h"
#include "search_index/index_fixture.h"
#include "store/store_handle.h"
#include "support/embedding_answers.h"
#include "support/small_disk.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;

TEST(SearchOnAFullDisk, TheWorkerThatCouldNotStartIsTriedAgainOnceTheDiskFrees) {
  TempDir temp;
  const auto data = temp / "data";
  std::filesystem::create_directories(data);
  on_a_small_disk(data, 24, [&](Findings& findings) {
    // Held open across the start below, as a process killed on the full disk leaves the log files behind.
    auto earlier = open_store(data);
    if (!earlier) return findings.fail("the store did not open");
    {
      auto db = earlier->connection();
      if (!db || !(*db)->execute_batch(
                     "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1700000000, 1700000600, 'Q3');"
                     "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
                     "VALUES (1, 0, 'u0', 'system', 0, 900, 1700000000, 'We trim the marketing budget')"))
        return findings.fail("the recording was not written");
    }
    fill(data);

    search::embedding::Embedder embedder;
    answer_embeddings(embedder);
    store::StoreOpenOptions options;
    options.start_search_worker = [&](const std::filesystem::path& database, const std::filesystem::path& index) {
      return search::index::start_worker(database, index, standin_setup(embedder));
    };
    options.search_start_backoff = {.first = 50ms, .longest = 200ms};
    auto store = store::StoreHandle::open(data, std::move(options));
    if (!store) return findings.fail("the store did not open on the full disk: " + store.error().message());
    if ((*store)->has_search_worker()) return findings.fail("the search worker started on a full disk");

    std::filesystem::remove(data / "filler");
    const bool answered = eventually(
        [&] {
          auto found = search::transcripts::search_worker_request(**store, "budget", 5);
          return found && !found->empty();
        },
        30s);
    if (!answered) findings.fail("no search was answered after the disk freed");
  });
}

}  // namespace
}  // namespace corvalune::testing
