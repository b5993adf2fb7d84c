// An import writes the rows that the schema derives from new recordings (full-text index, re-index
// queue, MCP revision, workflow arrivals, memory revisions) once per recording, with the triggers off
// while the rows themselves are copied. The store must end up exactly as if every row had been
// inserted with the triggers on: here that reference is built by replaying the same file through
// plain INSERT statements on a second store, and the two are compared table by table.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_fixture.h"
#include "history_transfer/history_file/history_import.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

// Both stores start alike: a recording of their own, and the re-index entry of a deleted recording
// under the id the first imported recording takes.
constexpr const char* kBefore = R"sql(
-- Fixed times: both stores are compared whole, and the defaults would be the second each was written.
INSERT INTO sessions(id, started_at, ended_at, title, created_at, updated_at)
VALUES (1, 1600000000, 1600000600, 'Earlier', 1600000000, 1600000600);
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
VALUES (1, 0, 'e1', 'system', 0, 1000, 1600000001, 'An earlier meeting.');
INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (2, 4, 1600000000);
)sql";

// A text cell of Installation::rows without its quotes.
std::string unquoted(const std::string& cell) {
  return cell.size() >= 2 && cell.front() == '\'' ? cell.substr(1, cell.size() - 2) : cell;
}

std::string column_list(Installation& store, const std::string& table, const std::string& session_value,
                        bool for_select) {
  std::string list;
  for (const auto& cell : store.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    const std::string column = unquoted(cell);
    if (column == "id") continue;
    if (!list.empty()) list += ", ";
    list += for_select && column == "session_id" ? session_value : "\"" + column + "\"";
  }
  return list;
}

// The merge of a file whose recordings are all new, one plain INSERT per row with the triggers on:
// recordings in file order, each with its utterances and labels (a file id seen again brings none),
// and an end computed from the last utterance when the file's is not an integer.
void replay_with_triggers(Installation& store, const fs::path& file) {
  store.exec("ATTACH DATABASE '" + file.string() + "' AS f; BEGIN");
  const std::string sessions = column_list(store, "sessions", "", false);
  std::set<std::string> seen;
  for (const auto& row : store.rows("SELECT rowid, id, typeof(ended_at) FROM f.sessions ORDER BY rowid")) {
    const auto first = row.find('|');
    const auto second = row.find('|', first + 1);
    const std::string rowid = row.substr(0, first);
    const std::string id = row.substr(first + 1, second - first - 1);
    const bool has_integer_end = row.substr(second + 1) == "'integer'";
    // An end that is not an integer is no time: the row goes in without one.
    std::string values = sessions;
    values.replace(values.find("\"ended_at\""), 10, "CASE WHEN typeof(ended_at) = 'integer' THEN ended_at END");
    store.exec("INSERT INTO main.sessions(" + sessions + ") SELECT " + values + " FROM f.sessions WHERE rowid = " +
               rowid);
    const std::string added = std::to_string(store.query_int("SELECT last_insert_rowid()"));
    if (seen.insert(id).second) {
      for (const std::string table : {"utterances", "session_labels"}) {
        store.exec(std::string(table == "session_labels" ? "INSERT OR IGNORE" : "INSERT") + " INTO main." +
                   table + "(" + column_list(store, table, added, false) + ") SELECT " +
                   column_list(store, table, added, true) + " FROM f." + table + " WHERE session_id = " + id +
                   " ORDER BY rowid");
      }
    }
    if (!has_integer_end) {
      store.exec("UPDATE sessions SET ended_at = started_at + COALESCE((SELECT (MAX(end_ms) + 999) / 1000 "
                 "FROM utterances WHERE session_id = " + added + "), 0) WHERE id = " + added);
    }
  }
  store.exec("COMMIT; DETACH DATABASE f");
}

// Every ordinary table row by row (the full-text index by its terms rather than its pages, whose
// layout depends on how the inserts were batched), with the re-index queue's times left out.
std::string contents(Installation& store) {
  store.exec("UPDATE index_outbox SET queued_at = 0");
  std::string dump;
  const auto virtual_tables = store.rows("SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%'");
  const auto keyed_tables = store.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%WITHOUT ROWID'");
  for (const auto& cell : store.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    const std::string table = unquoted(cell);
    // A table without rowids is read in the order of its key.
    const bool keyed = std::find(keyed_tables.begin(), keyed_tables.end(), cell) != keyed_tables.end();
    bool derived_index = false;
    for (const auto& fts : virtual_tables) derived_index = derived_index || table.starts_with(unquoted(fts));
    if (derived_index) continue;
    dump += "[" + table + "]\n";
    for (const auto& row : store.rows("SELECT * FROM \"" + table + "\"" + (keyed ? "" : " ORDER BY rowid"))) {
      dump += row + "\n";
    }
  }
  store.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, utterances_fts, instance)");
  dump += "[utterances_fts terms]\n";
  for (const auto& row : store.rows("SELECT * FROM temp.terms ORDER BY term, doc, col, offset")) dump += row + "\n";
  store.exec("INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('integrity-check', 1)");
  // The schema as stored, and every index holding exactly its table's rows.
  dump += "[schema]\n";
  for (const auto& row :
       store.rows("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name"))
    dump += row + "\n";
  dump += "[integrity]\n";
  for (const auto& row : store.rows("PRAGMA integrity_check")) dump += row + "\n";
  return dump;
}

// The file's utterance rows rewritten in another rowid order. An exported file keeps each
// recording's rows together, in recording order; the import must not depend on either.
struct Layout {
  const char* name;
  const char* order;  // ORDER BY of the rewritten table; empty keeps the file as exported
};
constexpr Layout kLayouts[] = {
    {"as exported", ""},
    {"recordings in reverse order", "session_id DESC, rowid"},
    {"recordings interleaved", "idx, rowid"},
};

// What the file's recordings hold beside the long call's rows. A file whose recordings all have an end has
// every derived table written by one statement over all of them, the line counts taken as the rows are
// copied; one with a recording that needs its end computed has them written recording by recording.
struct Ends {
  const char* name;
  const char* sql;
  bool computed_end = false;  // a recording ends where its last utterance ends
};
constexpr Ends kEnds[] = {
    {"one end computed, one not an integer",
     "UPDATE sessions SET ended_at = NULL WHERE title = 'Client call';"
     "UPDATE sessions SET ended_at = 1700300010.5 WHERE title = 'Silent';",
     true},
    // Speakers of spaces alone count with the rows without one, and one written as a number is counted as
    // the text the store makes of it.
    {"every end given",
     "UPDATE utterances SET speaker = '  ' WHERE stable_id IN ('bulk3', 'bulk4');"
     "UPDATE utterances SET speaker = ' Ann ' WHERE stable_id = 'bulk5';"},
    {"every end given, a speaker that is a number",
     "UPDATE utterances SET speaker = 42 WHERE stable_id = 'bulk6';"},
};

void reorder_utterances(store::Connection& db, const std::string& order) {
  ASSERT_TRUE(db.execute_batch("CREATE TABLE reordered AS SELECT * FROM utterances ORDER BY " + order +
                               "; DROP TABLE utterances; ALTER TABLE reordered RENAME TO utterances;"));
}

TEST(HistoryDerivedRows, ImportEndsAsIfEveryRowRanTheTriggers) {
  // Into a store with a recording of its own, and into an empty one.
  for (const bool empty_store : {false, true}) {
    for (const auto& layout : kLayouts) {
      for (const auto& ends : kEnds) {
        SCOPED_TRACE(std::string(layout.name) + ", " + ends.name + (empty_store ? ", empty store" : ""));
        Installation home;
        seed_history(home);
        const fs::path file = home.temp_ / "history.corvalune";
        home.export_to(file);
        {
          // Only recordings to merge, one of them long enough that its rows go into the store several to
          // a statement, with some left over, and the ends and speakers of `ends`. (A file whose recording
          // ids repeat is refused as a whole.)
          auto db = open_file(file);
          ASSERT_TRUE(db.execute_batch(R"sql(
DELETE FROM research_controller_steps; DELETE FROM research_answer_sentences;
DELETE FROM research_branch_evidence; DELETE FROM research_evidence; DELETE FROM research_branches;
DELETE FROM research_runs; DELETE FROM summary_templates; DELETE FROM summary_template_meetings;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70)
INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, text)
SELECT 1000 + i, 2, 10 + i, 'bulk' || i, 'system', 6000 + i * 1000, 6900 + i * 1000, 1700100010 + i, NULL,
       'en', 'Line ' || i || ' of the long call.' FROM n;
)sql"));
          ASSERT_TRUE(db.execute_batch(ends.sql));
          if (*layout.order) reorder_utterances(db, layout.order);
        }

        Installation imported;
        Installation reference;
        if (!empty_store) {
          imported.exec(kBefore);
          reference.exec(kBefore);
        }
        auto merged = store::transfer::import_history_file(*imported.store, file);
        ASSERT_TRUE(merged) << merged.error().message();
        EXPECT_EQ(merged->counters.recordings_added, 3);
        imported.store->wait_for_full_text();
        replay_with_triggers(reference, file);

        const std::string expected = contents(reference);
        EXPECT_EQ(contents(imported), expected);
        EXPECT_NE(expected.find("[integrity]\n'ok'\n"), std::string::npos) << expected;
        // The comparison covers what the triggers derive, and the triggers are back on afterwards.
        if (!empty_store) {
          EXPECT_NE(expected.find("\n2|7|0\n"), std::string::npos) << expected;  // 4 queued before, 3 rows
          if (ends.computed_end) {
            EXPECT_NE(expected.find("[mcp_data_revision]\n1|9\n"), std::string::npos) << expected;
          }
        }
        imported.exec(
            "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
            "VALUES (1, 1, 'e2', 'system', 1000, 2000, 1600000002, 'Later words.')");
        EXPECT_EQ(
            imported.query_int("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'later'"), 1);
      }
    }
  }
}

}  // namespace
}  // namespace corvalune::testing
