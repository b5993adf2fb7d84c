// The run memory snapshot: frozen once per run from the memory counters, read back on every later pass.

#include "discover/run/run_memory.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "discover/run_fixture.h"

namespace corvalune::discover {
namespace {

// Reads the column's raw text without going through MemorySnapshot, so a test can tell an
// untouched snapshot from one that was rewritten but parses the same.
std::optional<std::string> stored_snapshot(testing::DiscoverHistory& history, std::int64_t run) {
  auto db = history.store().connection();
  auto statement = (*db)->prepare("SELECT memory_snapshot FROM research_runs WHERE id = ?1");
  EXPECT_TRUE(statement && statement->bind(1, run) && statement->step().value_or(false));
  return statement->column_optional_text(0);
}

// Sets both counters in row 1 directly, standing in for memory that has learned something.
void set_counters(testing::DiscoverHistory& history, std::int64_t source, std::int64_t ledger) {
  auto db = history.store().connection();
  fixture::exec(**db, "UPDATE memory_state SET source_revision = ?1, ledger_revision = ?2 WHERE id = 1",
                source, ledger);
}

TEST(RunMemory, FrozenOnTheFirstPassAndReadBackAfter) {
  testing::DiscoverHistory history;
  const auto run = history.new_run().run_id;
  set_counters(history, 12, 40);
  EXPECT_EQ(freeze_memory_snapshot(history.store(), run), (MemorySnapshot{12, 40}));
  // Compared as text, so key order and the absence of spaces count here, though from_json accepts
  // the keys in either order.
  EXPECT_EQ(stored_snapshot(history, run), R"({"source_revision":12,"ledger_revision":40})");
  set_counters(history, 13, 45);  // memory learned more since
  EXPECT_EQ(freeze_memory_snapshot(history.store(), run), (MemorySnapshot{12, 40}));
  history.reopen();
  EXPECT_EQ(freeze_memory_snapshot(history.store(), run), (MemorySnapshot{12, 40}));

  // A follow-up is a new run with its own snapshot; a run id without a row gets none and writes nothing.
  EXPECT_EQ(freeze_memory_snapshot(history.store(), history.new_run().run_id), (MemorySnapshot{13, 45}));
  EXPECT_EQ(freeze_memory_snapshot(history.store(), 999), std::nullopt);
}

TEST(RunMemory, UnreadableSnapshotsAreNotRepaired) {
  testing::DiscoverHistory history;
  // In turn: an unknown key, a missing key, a repeated key that still leaves ledger_revision out,
  // and text that is not JSON.
  for (const std::string text :
       {R"({"source_revision":1,"ledger_revision":2,"extra":3})", R"({"source_revision":1})",
        R"({"source_revision":1,"source_revision":1})", "nonsense"}) {
    const auto run = history.new_run().run_id;
    {
      // The inner block lets go of this connection handle before freeze_memory_snapshot is given
      // the store.
      auto db = history.store().connection();
      fixture::exec(**db, "UPDATE research_runs SET memory_snapshot = ?2 WHERE id = ?1", run, text);
    }
    EXPECT_EQ(freeze_memory_snapshot(history.store(), run), std::nullopt) << text;
    // An unreadable snapshot yields nullopt and its text stays as it was; it is not frozen again
    // from the current counters.
    EXPECT_EQ(stored_snapshot(history, run), text);
  }
  EXPECT_EQ(MemorySnapshot::from_json(R"({"ledger_revision":2,"source_revision":1})"),
            (MemorySnapshot{1, 2}));
  // The array form goes by position: source_revision first, then ledger_revision.
  EXPECT_EQ(MemorySnapshot::from_json("[1, 2]"), (MemorySnapshot{1, 2}));
}

TEST(RunMemory, PassValues) {
  base::Environment environment;
  environment.set("CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING", "off");
  const PassValues off = capture_pass_values(Switches(environment));
  EXPECT_FALSE(off.span_subject_binding);
  // Switches built without that environment leave the binding on, so the false above comes from
  // the "off" value.
  EXPECT_TRUE(capture_pass_values(Switches{}).span_subject_binding);
  // The test supplies no time of its own, so only the sign is checked.
  EXPECT_GT(off.now, 0);
}

}  // namespace
}  // namespace corvalune::discover
