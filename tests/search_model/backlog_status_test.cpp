// The search status a store reports: its queue, the recordings to index, whether a worker is there and
// the index finished, and the worker's last error.

#include "search/model/backlog_status.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "search/core/descriptor.h"
#include "search/index/worker.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

// Takes any message and acts on none, so a store opened with it counts as having a worker while
// the queue and the index folder change only where a test changes them.
class IdleWorker final : public search::index::SearchWorker {
 public:
  bool send(search::index::SearchWorkerMessage) override { return true; }
};

// The start hook ignores the paths it is given and hands back an IdleWorker. If the store does not
// open, the failure is recorded and null is returned, so a caller has to assert the result before
// using it.
std::unique_ptr<store::StoreHandle> open_with_worker(const fs::path& data) {
  store::StoreOpenOptions options;
  options.start_search_worker = [](const fs::path&,
                                   const fs::path&) -> Result<std::unique_ptr<search::index::SearchWorker>> {
    return std::make_unique<IdleWorker>();
  };
  auto store = store::StoreHandle::open(data, std::move(options));
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// Readiness hangs on the exact text of the identity file, "ready", one line feed, then the
// descriptor with nothing after it. Binary mode keeps that line feed as a single byte. No index
// database is written beside it.
void finish_index(const fs::path& index_dir) {
  fs::create_directories(index_dir);
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // the next status reads it whole.
  std::ofstream(index_dir / "identity", std::ios::binary) << "ready\n" << search::core::index_descriptor();
}

TEST(BacklogStatus, TheQueueBoundsTheTotalAndAnErrorIsCarried) {
  TempDir temp;
  auto store = open_store(temp / "data");
  ASSERT_TRUE(store);
  {
    // The block ends the test's use of the store's connection before set_search_error and
    // backlog_status turn to the store themselves.
    auto db = store->connection();
    ASSERT_TRUE(db);
    // Two recordings with utterances, three queued (one queued recording has none left).
    ASSERT_TRUE((*db)->execute_batch(
        "INSERT INTO sessions(id, started_at) VALUES (1, 0), (2, 0), (3, 0);"
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES "
        "(1, 0, 'a', 'mic', 0, 1, 0, 'x'), (2, 0, 'b', 'mic', 0, 1, 0, 'y');"
        "INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (1, 1, 0), (2, 1, 0), (3, 1, "
        "0);"));
  }
  ASSERT_TRUE(store->set_search_error("the index is paused"));
  const auto status = search::model::backlog_status(*store);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->pending, 3);
  // The total is never less than the queue: two recordings still have utterances but three are
  // queued, so the total is 3, not 2.
  EXPECT_EQ(status->total, 3);
  EXPECT_FALSE(status->available) << "this store runs no worker";
  EXPECT_FALSE(status->ready);
  EXPECT_EQ(status->error, std::optional<std::string>("the index is paused"));
}

TEST(BacklogStatus, ReadyNeedsAnEmptyQueueARunningWorkerAndAFinishedIndex) {
  TempDir temp;
  auto store = open_with_worker(temp / "data");
  ASSERT_TRUE(store);
  // The queue is empty and a worker is there already, which leaves the missing index as the one
  // reason for ready being false.
  auto status = search::model::backlog_status(*store);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
  EXPECT_FALSE(status->ready) << "no finished index yet";

  // Only the index folder changes here, not the database, so ready has to follow the folder even
  // when the counts need no new reading.
  finish_index(store->search_index_dir());
  status = search::model::backlog_status(*store);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->pending, 0);
  EXPECT_EQ(status->total, 0);
  EXPECT_EQ(status->error, std::nullopt);
}

// A failed store gives an error carrying its reason rather than a status of zeros, which would
// look like an empty queue.
TEST(BacklogStatus, AFailedStoreReportsItself) {
  auto store = store::StoreHandle::failed("disk full");
  const auto status = search::model::backlog_status(*store);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Transcript storage is unavailable: disk full");
}

// The counts are read again whenever the database changed since the last status, whoever changed it: the
// store's own connection, another connection (the search worker's, an import's), or nobody after a change
// rolled back. Two stores in turn (the same file opened again) never share their counts.
TEST(BacklogStatus, FollowsEveryChangeOfTheDatabase) {
  using Counts = std::pair<std::int64_t, std::int64_t>;  // pending, total
  TempDir temp;
  auto store = open_store(temp / "data");
  ASSERT_TRUE(store);
  // A failed read gives (-1, -1), a pair no real count can match, so the comparison at the call
  // fails too and the test goes on.
  const auto status = [&](store::StoreHandle& of) {
    auto read = search::model::backlog_status(of);
    EXPECT_TRUE(read) << read.error();
    return read ? Counts(read->pending, read->total) : Counts(-1, -1);
  };
  const auto run = [](store::Connection& db, const std::string& sql) {
    auto done = db.execute_batch(sql);
    EXPECT_TRUE(done) << done.error();
  };
  // The assertion leaves only this lambda, not the test. The connection is let go on return,
  // before the next status is asked for.
  const auto on_store = [&](const std::string& sql) {
    auto db = store->connection();
    ASSERT_TRUE(db);
    run(**db, sql);
  };
  const auto kRecording = [](int id) {
    return "INSERT INTO sessions(id, started_at) VALUES (" + std::to_string(id) + ", 0);" +
           "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES (" +
           std::to_string(id) + ", 0, 'u', 'mic', 0, 1, 0, 'x');";
  };
  // Emptying the queue in the same batch fixes pending at 0 whatever the inserts left there, so
  // only the total moves, from 0 to 1.
  on_store(kRecording(1) + "DELETE FROM index_outbox;");
  EXPECT_EQ(status(*store), Counts(0, 1));
  EXPECT_EQ(status(*store), Counts(0, 1)) << "asked again unchanged";

  on_store(kRecording(2) + "DELETE FROM index_outbox;");
  EXPECT_EQ(status(*store), Counts(0, 2)) << "changed on the store's connection";

  {
    // SQLite's count of changes made on a connection leaves out those made on others, so a store
    // that watched only its own count would still answer (0, 2) after this insert.
    auto other = store::Connection::open(store->database_path().string());
    ASSERT_TRUE(other) << other.error();
    // Waits up to five seconds for a lock held by the store's connection instead of failing at
    // once.
    ASSERT_TRUE(other->set_busy_timeout(5000));
    run(*other, kRecording(3) + "INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (3, 1, 0);");
    EXPECT_EQ(status(*store), Counts(1, 3)) << "changed by another connection";
    run(*other, "DELETE FROM index_outbox");
    EXPECT_EQ(status(*store), Counts(0, 3)) << "the queue emptied elsewhere";
  }

  on_store("BEGIN;" + kRecording(4) + "ROLLBACK;");
  EXPECT_EQ(status(*store), Counts(0, 3)) << "a change rolled back";
  // Recordings 2 and 3 remain, which makes the total 2, and the one queue entry belongs to the
  // recording just removed.
  on_store("DELETE FROM sessions WHERE id = 1;");
  EXPECT_EQ(status(*store), Counts(1, 2)) << "a recording deleted (queued for its removal from the index)";

  // Another store of its own, whose connection may be at the same point of its own changes.
  TempDir second_temp;
  auto second = open_store(second_temp / "data");
  ASSERT_TRUE(second);
  // Counts remembered from the first store would show up here as (1, 2). Asking the first store
  // again then checks the opposite mix-up.
  EXPECT_EQ(status(*second), Counts(0, 0));
  EXPECT_EQ(status(*store), Counts(1, 2));
}

}  // namespace
}  // namespace corvalune::testing
