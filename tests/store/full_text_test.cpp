// An import's transcript rows get their full-text rows after the import has returned, a batch at a time:
// a writer waiting at the write gate goes before the next batch, one that changes saved rows has the rest
// built first, and a mark left behind has the whole index rebuilt at the next open.

#include "store/full_text.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::store {
namespace {

using testing::eventually;
using testing::open_plain;
using testing::query_int;
using testing::query_texts;

// Two transcript rows written as an import writes them (triggers off), marked as lacking their full-text
// rows, beside one row the triggers indexed.
void write_unindexed_rows(Connection& db) {
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200), (2, 300, 400);"
      "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
      "VALUES (1, 1, 0, 'a', 'system', 0, 10, 100, 'kept budget');"));
  ASSERT_TRUE(db.set_triggers_enabled(false));
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
      "VALUES (2, 2, 0, 'b', 'system', 0, 10, 300, 'imported budget'), "
      "(3, 2, 1, 'c', 'system', 10, 20, 301, 'imported roadmap');"));
  ASSERT_TRUE(db.set_triggers_enabled(true));
  ASSERT_TRUE(mark_full_text_pending(db, 1, 3));
}

std::int64_t matches(Connection& db, const std::string& words) {
  return query_int(db, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH '" + words + "'");
}

std::int64_t pending_marks(Connection& db) {
  return query_int(db, "SELECT COUNT(*) FROM settings WHERE key = 'store.full_text_pending'");
}

// The index holds exactly the rows' text: FTS5 checks its own rows against the table's.
void expect_whole_index(Connection& db) {
  EXPECT_TRUE(db.execute_batch("INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(pending_marks(db), 0);
}

TEST(FullText, AWriterOfSavedRowsHasTheImportedRowsIndexedFirst) {
  testing::TempDir temp;
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  auto db = open_plain(temp / "corvalune.db");
  {
    auto gate = store->write_gate();
    ASSERT_TRUE(gate);
    write_unindexed_rows(db);
    store->build_full_text_in_background(*gate);
  }
  // The background build and this writer race for the gate: either way the rows are in the index before
  // the writer changes one of them.
  {
    auto gate = store->write_gate();
    ASSERT_TRUE(gate) << gate.error();
    ASSERT_TRUE(store->finish_full_text(*gate));
    EXPECT_EQ(matches(db, "imported"), 2);
    ASSERT_TRUE(db.execute_batch("UPDATE utterances SET text = 'edited roadmap' WHERE id = 3;"
                                 "DELETE FROM utterances WHERE id = 2;"));
  }
  store->wait_for_full_text();
  EXPECT_EQ(matches(db, "budget"), 1);
  EXPECT_EQ(matches(db, "edited"), 1);
  EXPECT_EQ(matches(db, "imported"), 0);
  expect_whole_index(db);
}

TEST(FullText, AWriterDuringTheBuildPassesBeforeItsNextBatch) {
  testing::TempDir temp;
  StoreOpenOptions options;
  options.full_text_rows_per_batch = 1;  // the two marked rows take two batches
  auto store = StoreHandle::open(temp.path(), std::move(options));
  ASSERT_TRUE(store);
  auto db = open_plain(temp / "corvalune.db");
  auto holder = open_plain(temp / "corvalune.db");
  {
    auto gate = (*store)->write_gate();
    ASSERT_TRUE(gate);
    write_unindexed_rows(db);
    (*store)->build_full_text_in_background(*gate);
    // Another connection's transaction holds the build inside its first batch.
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
  }
  std::atomic<bool> passed = false;
  std::optional<std::int64_t> marks_when_passed;
  std::jthread writer([&] {
    auto gate = (*store)->write_gate();
    auto look = open_plain(temp / "corvalune.db");
    if (gate) marks_when_passed = pending_marks(look);
    passed = true;
  });
  ASSERT_TRUE(eventually([&] { return passed || (*store)->writer_waiting(); }));
  ASSERT_TRUE(holder.execute_batch("COMMIT"));
  writer.join();
  // The writer passed while rows were still to be built.
  EXPECT_EQ(marks_when_passed, 1);
  (*store)->wait_for_full_text();
  EXPECT_EQ(matches(db, "imported"), 2);
  expect_whole_index(db);
}

// The build holds back the index's merging for its own statements only: the index's stored setting is
// as it was before, whether it was the default (no row) or a value of its own.
TEST(FullText, TheBuildLeavesTheIndexMergeSettingAsItWas) {
  for (const std::optional<int> stored : {std::optional<int>(), std::optional<int>(8)}) {
    SCOPED_TRACE(stored ? "stored 8" : "default");
    testing::TempDir temp;
    auto store = testing::open_store(temp.path());
    ASSERT_TRUE(store);
    auto db = open_plain(temp / "corvalune.db");
    if (stored) {
      ASSERT_TRUE(db.execute_batch("INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('automerge', " +
                                   std::to_string(*stored) + ")"));
    }
    {
      auto gate = store->write_gate();
      ASSERT_TRUE(gate);
      write_unindexed_rows(db);
      store->build_full_text_in_background(*gate);
    }
    store->wait_for_full_text();
    EXPECT_EQ(matches(db, "imported"), 2);
    EXPECT_EQ(query_texts(db, "SELECT v FROM utterances_fts_config WHERE k = 'automerge'"),
              stored ? std::vector<std::string>{std::to_string(*stored)} : std::vector<std::string>{});
    expect_whole_index(db);
  }
}

TEST(FullText, AMarkLeftBehindRebuildsTheIndexAtOpen) {
  testing::TempDir temp;
  ASSERT_TRUE(testing::open_store(temp.path()));
  {
    auto db = open_plain(temp / "corvalune.db");
    write_unindexed_rows(db);
    // A second import marked before the first one's rows were built: both are indexed by the rebuild.
    ASSERT_TRUE(mark_full_text_pending(db, 3, 5));
    EXPECT_EQ(query_int(db, "SELECT value = 'rebuild' FROM settings WHERE key = 'store.full_text_pending'"), 1);
  }
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(matches(db, "budget"), 2);
  EXPECT_EQ(matches(db, "roadmap"), 1);
  expect_whole_index(db);
}

}  // namespace
}  // namespace corvalune::store
