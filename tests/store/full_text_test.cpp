// An import's transcript rows get their full-text rows after the import has returned: whoever passes the
// write gate first builds them, and a mark left behind has the whole index rebuilt at the next open.

#include <gtest/gtest.h>

#include "store/full_text.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

using testing::open_plain;
using testing::query_int;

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

// The index holds exactly the rows' text: FTS5 checks its own rows against the table's.
void expect_whole_index(Connection& db) {
  EXPECT_TRUE(db.execute_batch("INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM settings WHERE key = 'store.full_text_pending'"), 0);
}

TEST(FullText, TheNextWriterThroughTheGateFindsTheImportedRowsIndexed) {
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
