// The schema of a new database: its objects, and what its constraints and triggers enforce.

#include "store/schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema_fixture.h"
#include "store/sqlite.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

using corvalune::testing::exec_sql;
using corvalune::testing::object_names;
using corvalune::testing::query_int;
using corvalune::testing::query_texts;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Takes a copy, so the expected names can be listed in any order; object_names returns its list
// sorted by bytes, and this gives the same order. Duplicates stay, so a name listed twice fails
// the comparison.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Google Test makes a new object for each TEST_F, so every test starts from its own new database
// at the current version. Cases inside a test share that database and go through isolated() when
// they must not see each other's rows.
class FreshSchema : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_fresh_schema(db)); }

  std::int64_t count(const std::string& sql) { return query_int(db, sql); }
  std::vector<std::string> texts(const std::string& sql) { return query_texts(db, sql); }

  // Runs `body` on the current database and undoes everything it did afterwards, so the cases of
  // one table share a database without seeing each other.
  template <class Body>
  void isolated(Body body) {
    // A savepoint opened outside a transaction starts one, so body must not run BEGIN or COMMIT
    // itself. ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it
    // ends the transaction and lets the next case start. When body throws, both are skipped and
    // the test ends with the exception.
    exec_sql(db, "SAVEPOINT isolated_case");
    body();
    exec_sql(db, "ROLLBACK TO isolated_case; RELEASE isolated_case");
  }

  // Declared before db because members are built in this order, and the connection needs the path
  // when it opens. Destruction runs in reverse, so the connection is closed before the directory
  // object goes away.
  corvalune::testing::TempDir temp;
  Connection db = corvalune::testing::open_plain(temp / "corvalune.db");
};

// A transcript row with everything but the values a test cares about filled in.
std::string insert_row(int id, int session, const std::string& text, int ts = 100) {
  // The id also serves as idx and, with an s in front, as stable_id, so rows made here with
  // different ids do not clash inside a recording: insert_row(3, 1, "c") writes (3, 1, 3, 's3',
  // 'mic', 0, 10, 100, 'c'). Speaker and language stay NULL. The text goes into the SQL literal as
  // it is, so it must not hold a single quote. The closing semicolon lets callers join several
  // statements into one batch.
  return "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES "
         "(" +
         std::to_string(id) + ", " + std::to_string(session) + ", " + std::to_string(id) + ", 's" +
         std::to_string(id) + "', 'mic', 0, 10, " + std::to_string(ts) + ", '" + text + "');";
}

// The lists are exact in both directions: an object added to the schema fails here until it is
// named, just as a missing one does. The rest of the test checks the stored version, the rows a
// new database starts with and the column order.
TEST_F(FreshSchema, HasEveryObjectOfTheCurrentVersion) {
  EXPECT_EQ(object_names(db, "table"), sorted({"settings",
                                               "sessions",
                                               "summary_template_meetings",
                                               "summary_templates",
                                               "utterances",
                                               "utterances_fts",
                                               "index_outbox",
                                               "index_chunk_rows",
                                               "utterance_vectors",
                                               "chunk_vectors",
                                               "session_labels",
                                               "session_label_order",
                                               "recording_line_counts",
                                               "recording_lost_lines",
                                               "research_runs",
                                               "research_branches",
                                               "research_statement_audits",
                                               "research_evidence",
                                               "research_branch_evidence",
                                               "research_answer_sentences",
                                               "research_controller_steps",
                                               "discover_chat_documents",
                                               "discover_selected_context",
                                               "memory_state",
                                               "memory_session_versions",
                                               "memory_claims",
                                               "memory_sources",
                                               "memory_claim_index",
                                               "memory_enrichment_windows",
                                               "memory_acts",
                                               "meeting_summary_edits",
                                               "meeting_documents",
                                               "meeting_chat_drafts",
                                               "meeting_chat_turns",
                                               "meeting_briefings",
                                               "workflow_definitions",
                                               "workflow_runs",
                                               "workflow_arrivals",
                                               "workflow_automation",
                                               "workflow_run_inputs",
                                               "workflow_run_sources",
                                               "mcp_clients",
                                               "mcp_client_recordings",
                                               "mcp_audit_log",
                                               "mcp_data_revision",
                                               "store_counts",
                                               "memory_enrichment_queue"}));
  // Only indexes created by name appear. Those SQLite makes itself for PRIMARY KEY and UNIQUE
  // constraints are called sqlite_autoindex_* and are filtered out by object_names, so such a
  // constraint has to be tested by its effect.
  EXPECT_EQ(object_names(db, "index"),
            sorted({"sessions_import_digest", "sessions_by_start", "utterances_by_session", "utterances_in_order",
                    "utterances_by_ts", "utterances_by_stable_id", "index_chunk_rows_by_session",
                    "index_chunk_rows_passages", "session_labels_label", "session_label_order_by_session",
                    "discover_chat_documents_chat", "memory_sources_session", "meeting_summary_edits_session",
                    "workflow_runs_recent", "mcp_client_recordings_by_session", "mcp_audit_log_by_time",
                    "mcp_audit_log_by_client", "memory_enrichment_due"}));
  EXPECT_EQ(object_names(db, "trigger"), sorted({"session_label_order_ai",
                                                 "session_label_order_ad",
                                                 "session_label_order_au",
                                                 "session_label_order_started",
                                                 "session_label_order_gone",
                                                 "recording_line_counts_ai",
                                                 "recording_line_counts_ad",
                                                 "recording_line_counts_au",
                                                 "recording_line_counts_gone",
                                                 "recording_lost_lines_gone",
                                                 "utterances_ai",
                                                 "utterances_ad",
                                                 "utterances_au",
                                                 "utterances_index_ai",
                                                 "utterances_index_ad",
                                                 "utterances_index_au",
                                                 "sessions_index_au",
                                                 "sessions_index_ad",
                                                 "discover_meeting_document_deleted",
                                                 "discover_context_deleted",
                                                 "memory_claim_insert",
                                                 "memory_claim_delete",
                                                 "memory_claim_update",
                                                 "memory_source_insert",
                                                 "memory_source_update",
                                                 "memory_source_delete",
                                                 "memory_session_delete",
                                                 "memory_session_update",
                                                 "memory_windows_insert",
                                                 "memory_windows_update",
                                                 "memory_windows_delete",
                                                 "memory_windows_session",
                                                 "memory_acts_insert",
                                                 "memory_acts_update",
                                                 "memory_acts_delete",
                                                 "memory_acts_session",
                                                 "workflow_arrival_closed",
                                                 "workflow_arrival_text",
                                                 "workflow_batch_insert",
                                                 "workflow_batch_update",
                                                 "workflow_batch_delete",
                                                 "workflow_batch_session",
                                                 "workflow_batch_metadata",
                                                 "workflow_source_insert",
                                                 "workflow_source_update",
                                                 "workflow_source_delete",
                                                 "workflow_meeting_update",
                                                 "sessions_mcp_revision_ai",
                                                 "sessions_mcp_revision_ad",
                                                 "sessions_mcp_revision_au",
                                                 "utterances_mcp_revision_ai",
                                                 "utterances_mcp_revision_ad",
                                                 "utterances_mcp_revision_au",
                                                 "store_counts_queue_ai",
                                                 "store_counts_queue_ad",
                                                 "store_counts_rows_ai",
                                                 "store_counts_rows_ad",
                                                 "memory_enrichment_queue_ai",
                                                 "memory_enrichment_queue_au"}));
  EXPECT_THAT(object_names(db, "view"), ElementsAre("workflow_run_delivered"));

  EXPECT_EQ(count("PRAGMA user_version"), schema::kCurrentVersion);
  // ElementsAre with one value also proves that there is a single row. Both memory revisions start
  // at 0, while the data revision below starts at 1, since its column refuses 0.
  EXPECT_THAT(texts("SELECT id || ',' || source_revision || ',' || ledger_revision FROM memory_state"),
              ElementsAre("1,0,0"));
  EXPECT_THAT(texts("SELECT singleton || ',' || revision FROM mcp_data_revision"), ElementsAre("1,1"));
  // Column order of a new database: the transcript row's identity follows idx, and the three
  // automation columns added by ALTER TABLE come last.
  EXPECT_THAT(texts("SELECT name FROM pragma_table_info('utterances')"),
              ElementsAre("id", "session_id", "idx", "stable_id", "source", "start_ms", "end_ms", "ts",
                          "speaker", "lang", "text"));
  auto automation = texts("SELECT name FROM pragma_table_info('workflow_automation')");
  EXPECT_THAT(std::vector(automation.end() - 3, automation.end()),
              ElementsAre("intent_condition", "label_filter", "meeting_scope"));
}

TEST_F(FreshSchema, RunningTheScriptsAgainChangesNothing) {
  // A finished recording with a row makes the triggers write first, so the second run has data it
  // could damage. By the rules tested further down, the data revision is now 3: 1 at creation, one
  // step for the recording and one for its row.
  exec_sql(
      db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200);" + insert_row(1, 1, "hello"));
  const std::string before = corvalune::testing::schema_dump(db);
  // The counters and arrivals are joined into one string. A NULL part would make the whole string
  // NULL, so the recording above is needed here too: without an arrival, group_concat would have
  // nothing to return and the comparison would lose its meaning.
  const auto rows_before = texts(
      "SELECT (SELECT source_revision || ',' || ledger_revision FROM memory_state) || ' ' || "
      "(SELECT revision FROM mcp_data_revision) || ' ' || (SELECT group_concat(seq || ':' || session_id) "
      "FROM "
      "workflow_arrivals)");

  // The automation columns are plain ALTER TABLE statements, so the whole script refuses to run
  // twice and leaves nothing behind.
  auto again = create_fresh_schema(db);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "create schema: duplicate column name: intent_condition");
  // The refused script must have closed its transaction. If one were still open, the batch below
  // would run inside the failed attempt instead of on its own.
  EXPECT_FALSE(db.in_transaction());

  // Every other piece is safe to run again, as the upgrade steps do.
  std::string pieces;
  for (std::string_view piece :
       {schema::recordings_script(), schema::discover_script(), schema::mcp_clients_script(),
        schema::mcp_revision_script(), schema::labels_script(), schema::chunk_vector_script(),
        schema::workflow_runs_script(), schema::workflow_automation_script(),
        schema::workflow_delivery_script(), schema::workflow_source_trigger_script(), schema::memory_script(),
        schema::meeting_edits_script(), schema::meeting_chat_script(), schema::discover_documents_script(),
        schema::briefings_script()}) {
    pieces += piece;
  }
  // COMMIT is an error outside a transaction, and none was open before this batch, so one of the
  // pieces has to begin the transaction that is closed here.
  exec_sql(db, pieces + "COMMIT;");

  // The catalog must be the same, and then the rows: a script that wrote its starting values again
  // would put the data revision back from 3 to 1.
  EXPECT_EQ(corvalune::testing::schema_dump(db), before);
  EXPECT_EQ(texts("SELECT (SELECT source_revision || ',' || ledger_revision FROM memory_state) || ' ' || "
                  "(SELECT revision FROM mcp_data_revision) || ' ' || (SELECT group_concat(seq || ':' || "
                  "session_id) FROM workflow_arrivals)"),
            rows_before);
}

TEST_F(FreshSchema, ConstraintsRefuseWhatTheLayoutForbids) {
  // Rows the cases lean on: transcript row s1 for the repeated stable id and the speech acts,
  // research run 2 naming run 1 as its parent for the refused delete, and two workflow runs for
  // the one-event case. They stay for the whole test, while each case's own changes are undone.
  exec_sql(db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200), (2, 300, 400);" +
                   insert_row(1, 1, "hello") + R"sql(
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
      VALUES (1, 1, 'q', 'all', '[]', 'done'), (2, 2, 'q', 'all', '[]', 'done');
    UPDATE research_runs SET parent_run_id = 1 WHERE id = 2;
    INSERT INTO workflow_definitions(id, revision, graph) VALUES (1, 1, '{}');
    INSERT INTO workflow_runs(id, workflow_id, session_id, status, graph, steps)
      VALUES (1, 1, 1, 'done', '{}', '[]'), (2, 1, 1, 'done', '{}', '[]');
  )sql");

  // client and window end at VALUES, so each case adds a tuple that is valid except for the value
  // under test. The test looks only at whether a statement fails, so a second mistake in the tuple
  // could hide a missing constraint.
  const std::string client =
      "INSERT INTO mcp_clients(id, name, token_hash, scopes, data_scope_kind, expose_speaker_names, "
      "authorized_at, updated_at) VALUES ";
  const std::string window =
      "INSERT INTO memory_enrichment_windows(session_id, window_index, first_row, last_row, source_revision, "
      "protocol, outcome, attempts, facts) VALUES ";
  // act and claim are whole statements. Their cases use the same text as setup and as statement,
  // so the first run proves it valid and the second can fail only as a repeat.
  const std::string act =
      "INSERT INTO memory_acts(session_id, stable_id, kind, state, quote, window_index, source_revision, "
      "protocol) "
      "VALUES (1, 's1', 'decision', 'open', 'we ship', 0, 1, 'p')";
  const std::string claim =
      "INSERT INTO memory_claims(fingerprint, learned_revision, payload, subject, property, value, status, "
      "timeframe) VALUES ('f', 1, '{}', 's', 'p', 'v', 'current', 'now')";
  struct Case {
    const char* name;
    std::string setup;
    std::string statement;
    bool accepted;
  };
  // Several refused cases have an accepted neighbour that shows how far the rule reaches: a label
  // may repeat on another recording but not in another letter case on the same one, an import
  // digest must be unique while many recordings may have none, and 'oversize' passes with the same
  // values with which 'partial' fails. The missing recording and the parent run are refused only
  // on a connection that enforces foreign keys, which SQLite leaves off by default.
  const Case cases[] = {
      {"label differing only in case", "INSERT INTO session_labels(session_id, label) VALUES (1, 'Sales')",
       "INSERT INTO session_labels(session_id, label) VALUES (1, 'sales')", false},
      {"same label on two recordings", "INSERT INTO session_labels(session_id, label) VALUES (1, 'Sales')",
       "INSERT INTO session_labels(session_id, label) VALUES (2, 'Sales')", true},
      {"shared import digest", "UPDATE sessions SET import_digest = 'd' WHERE id = 1",
       "UPDATE sessions SET import_digest = 'd' WHERE id = 2", false},
      {"many recordings without a digest", "", "INSERT INTO sessions(id, started_at) VALUES (3, 1), (4, 2)",
       true},
      {"stable id repeated in a recording", "",
       "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
       "VALUES (1, 5, 's1', 'mic', 0, 1, 1, 'again')",
       false},
      {"transcript row of a missing recording", "",
       "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
       "VALUES (9, 0, 'x', 'mic', 0, 1, 1, 'lost')",
       false},
      {"queue generation zero", "", "INSERT INTO index_outbox VALUES (9, 0, 1)", false},
      {"queue generation negative", "", "INSERT INTO index_outbox VALUES (9, -1, 1)", false},
      {"window outcome outside the set", "", window + "(1, 0, 0, 1, 1, 'p', 'partial', 1, 0)", false},
      {"window outcome oversize", "", window + "(1, 0, 0, 1, 1, 'p', 'oversize', 1, 0)", true},
      {"second window with the same key", window + "(1, 0, 0, 1, 1, 'p', 'complete', 1, 0)",
       window + "(1, 0, 2, 3, 1, 'p', 'failed', 1, 0)", false},
      {"second memory state row", "", "INSERT INTO memory_state VALUES (2, 0, 0)", false},
      {"repeated speech act", act, act, false},
      {"repeated claim fingerprint", claim, claim, false},
      {"client data scope outside the set", "", client + "('c', 'n', x'00', 's', 'some_recordings', 1, 1, 1)",
       false},
      {"client speaker-name flag 2", "", client + "('c', 'n', x'00', 's', 'all_history', 2, 1, 1)", false},
      {"audit success flag 2", "",
       "INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms) "
       "VALUES (1, 'c', 't', 's', 2, 1)",
       false},
      {"second data revision row", "", "INSERT INTO mcp_data_revision VALUES (2, 1)", false},
      {"data revision zero", "", "UPDATE mcp_data_revision SET revision = 0", false},
      {"repeated chat request id",
       "INSERT INTO meeting_chat_turns(session_id, client_request_id, instruction, state) VALUES (1, 'r', "
       "'i', 's')",
       "INSERT INTO meeting_chat_turns(session_id, client_request_id, instruction, state) VALUES (1, 'r', "
       "'i', 's')",
       false},
      {"chat turns without a request id",
       "INSERT INTO meeting_chat_turns(session_id, instruction, state) VALUES (1, 'i', 's')",
       "INSERT INTO meeting_chat_turns(session_id, instruction, state) VALUES (1, 'i', 's')", true},
      {"same file twice in a chat",
       "INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) VALUES ('c', 'a', "
       "'d', x'', '')",
       "INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) VALUES ('c', 'b', "
       "'d', x'', '')",
       false},
      {"same file in two chats",
       "INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) VALUES ('c', 'a', "
       "'d', x'', '')",
       "INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) VALUES ('e', 'a', "
       "'d', x'', '')",
       true},
      {"same document twice on a recording",
       "INSERT INTO meeting_documents(session_id, name, digest, original, markdown) VALUES (1, 'a', 'd', "
       "x'', '')",
       "INSERT INTO meeting_documents(session_id, name, digest, original, markdown) VALUES (1, 'b', 'd', "
       "x'', '')",
       false},
      {"second run for one event",
       "INSERT INTO workflow_run_inputs(run_id, origin, event_key) VALUES (1, 'o', 'e')",
       "INSERT INTO workflow_run_inputs(run_id, origin, event_key) VALUES (2, 'o', 'e')", false},
      {"deleting a run named as a parent", "", "DELETE FROM research_runs WHERE id = 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      if (!c.setup.empty()) exec_sql(db, c.setup);
      // Called directly rather than through exec_sql, because a refusal is an expected result here
      // and must not throw. The check sees only constraints that act at once: a deferred foreign
      // key would be reported at commit, and the case is rolled back before that.
      EXPECT_EQ(db.execute_batch(c.statement).has_value(), c.accepted);
    });
  }
}

TEST_F(FreshSchema, TranscriptSearchFollowsTheRows) {
  exec_sql(db, "INSERT INTO sessions(id, started_at) VALUES (1, 100), (2, 200);" +
                   insert_row(1, 1, "budget café") + insert_row(2, 2, "roadmap review"));
  auto found = [&](const std::string& word) {
    return texts("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH '" + word + "' ORDER BY rowid");
  };
  EXPECT_THAT(found("cafe"), ElementsAre("1"));  // diacritics are ignored

  // Two ways out of the index: row 2 changes its text, and row 1 goes through the cascade from its
  // recording. SQLite fires delete triggers for cascaded rows as well, which is what clears
  // budget. The word review stays in row 2 before and after; only roadmap has to make way for
  // timeline.
  exec_sql(db,
           "UPDATE utterances SET text = 'timeline review' WHERE id = 2; DELETE FROM sessions WHERE id = 1;");
  EXPECT_THAT(found("budget"), IsEmpty());
  EXPECT_THAT(found("roadmap"), IsEmpty());
  EXPECT_THAT(found("timeline"), ElementsAre("2"));
  // FTS5 takes commands as an insert into the column named after the table. This one fails when
  // the index is inconsistent, and exec_sql turns that into an exception.
  exec_sql(db, "INSERT INTO utterances_fts(utterances_fts) VALUES ('integrity-check')");
}

// The line counts per speaker follow every way a transcript row is written, moved or removed; rows without
// a speaker, or with a blank one, count under ''.
TEST_F(FreshSchema, LineCountsFollowTheTranscriptRows) {
  // Row 3 has no speaker and row 4 has a blank one, so both count under the empty name: recording
  // 1 starts with one unnamed line and two of Ana's, recording 2 with one unnamed line. The text
  // ends with a semicolon, so a case can append its own statement.
  const std::string two_recordings =
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);"
      "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) VALUES "
      "(1, 1, 0, 'a', 'mic', 0, 1, 1, 'Ana', 'x'), (2, 1, 1, 'b', 'mic', 0, 1, 1, 'Ana', 'y'), "
      "(3, 1, 2, 'c', 'mic', 0, 1, 1, NULL, 'z'), (4, 2, 0, 'a', 'mic', 0, 1, 1, ' ', 'w');";
  struct Case {
    const char* name;
    std::string statements;
    std::vector<std::string> counts;  // "recording:speaker:lines"
  };
  // A count that reaches zero loses its row: naming rows 3 and 4 removes 1::1 and 2::1 altogether.
  // Row 2 is the one moved, since row 1 has stable id a, which recording 2 already holds. The text
  // edit also sets speaker to itself; a trigger on that column fires although the value stays, and
  // has to leave Ana's count at 2.
  const Case cases[] = {
      {"written", two_recordings, {"1::1", "1:Ana:2", "2::1"}},
      {"a speaker named", two_recordings + "UPDATE utterances SET speaker = 'Bo' WHERE id IN (3, 4)",
       {"1:Ana:2", "1:Bo:1", "2:Bo:1"}},
      {"a speaker's last line renamed", two_recordings + "UPDATE utterances SET speaker = ' ' WHERE id <= 2",
       {"1::3", "2::1"}},
      {"a line moved to another recording", two_recordings + "UPDATE utterances SET session_id = 2 WHERE id = 2",
       {"1::1", "1:Ana:1", "2::1", "2:Ana:1"}},
      {"the text edited", two_recordings + "UPDATE utterances SET text = 'v', speaker = speaker", {"1::1", "1:Ana:2", "2::1"}},
      {"lines deleted", two_recordings + "DELETE FROM utterances WHERE id IN (1, 4)", {"1::1", "1:Ana:1"}},
      {"a recording deleted", two_recordings + "DELETE FROM sessions WHERE id = 1", {"2::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      exec_sql(db, c.statements);
      EXPECT_THAT(texts("SELECT session_id || ':' || speaker || ':' || lines FROM recording_line_counts "
                        "ORDER BY session_id, speaker"),
                  ElementsAreArray(c.counts));
    });
  }
}

// The storage report's counts stay what counting the rows gives, whatever writes, moves or removes them.
TEST_F(FreshSchema, StoredCountsFollowTheRowsTheyCount) {
  // Recording 1 is finished with two rows, 2 is open with one row, and 3 is finished without rows,
  // so a moved row can empty one recording and either fill an empty one or join others.
  const std::string two_recordings =
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, NULL), (3, 5, 6);" +
      insert_row(1, 1, "a") + insert_row(2, 1, "b") + insert_row(3, 2, "c");
  // No expected numbers are listed, because the stored value is checked against a fresh count. At
  // the start two recordings have rows. Moving row 3 to recording 3 keeps it at two, since one is
  // emptied as another is filled; moving it to recording 1 leaves one. Finishing recording 2 adds
  // a queue entry. The empty first statement checks the rows just as inserted.
  const std::string statements[] = {
      "",
      "UPDATE utterances SET speaker = 'Bo' WHERE id = 1",
      "UPDATE utterances SET session_id = 3 WHERE id = 3",
      "UPDATE utterances SET session_id = 1 WHERE id = 3",
      "DELETE FROM utterances WHERE id IN (1, 2)",
      "DELETE FROM sessions WHERE id = 1",
      "UPDATE sessions SET ended_at = 4 WHERE id = 2",
      "DELETE FROM index_outbox",
      "DELETE FROM index_outbox WHERE session_id = 1; " + insert_row(4, 1, "d"),
  };
  for (const std::string& statement : statements) {
    SCOPED_TRACE(statement);
    isolated([&] {
      exec_sql(db, two_recordings + statement);
      EXPECT_EQ(count("SELECT value FROM store_counts WHERE name = 'index_queue'"),
                count("SELECT COUNT(*) FROM index_outbox"));
      // Recording 1 has two rows but counts once, so the triggers have to tell a first or last row
      // from the others.
      EXPECT_EQ(count("SELECT value FROM store_counts WHERE name = 'recordings_with_rows'"),
                count("SELECT COUNT(DISTINCT session_id) FROM utterances"));
    });
  }
}

// A finished recording is queued for memory enrichment by every change that drops its windows, due at
// once; a recording still open, or one without rows, is not.
TEST_F(FreshSchema, EnrichmentQueueTakesFinishedRecordingsWhoseWordsChanged) {
  // Only recording 1 meets both conditions, finished and with a row: 2 is still open and 3 has no
  // rows.
  const std::string recordings =
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 20), (2, 3, NULL), (3, 5, 6);" +
      insert_row(1, 1, "a") + insert_row(2, 2, "b");
  // Gives the single queued entry a value to wait for, a retry time and two failures. The cases
  // built on it show that a change to the recording clears that state: 1:20:m:2 becomes
  // 1:20:due:0.
  const std::string waiting = recordings +
                              "UPDATE memory_enrichment_queue SET waiting_for = 'm', retry_at = 99, failures = 2;";
  struct Case {
    const char* name;
    std::string statements;
    std::vector<std::string> queue;  // "recording:ended:waiting or due:failures"
  };
  // The expected entries carry the recording's ended_at: 2 is finished at 9 and appears as 2:9,
  // while 3 enters with its stored 6 as soon as it gets a row. Renaming resets a waiting entry
  // just as an edited row does, and deleting the recording takes its entry along.
  const Case cases[] = {
      {"written", recordings, {"1:20:due:0"}},
      {"the open one finished", recordings + "UPDATE sessions SET ended_at = 9 WHERE id = 2",
       {"1:20:due:0", "2:9:due:0"}},
      {"waiting", waiting, {"1:20:m:2"}},
      {"a row edited while waiting", waiting + "UPDATE utterances SET text = 'x' WHERE id = 1", {"1:20:due:0"}},
      {"renamed while waiting", waiting + "UPDATE sessions SET title = 't' WHERE id = 1", {"1:20:due:0"}},
      {"a row added to the one without rows", recordings + insert_row(3, 3, "c"), {"1:20:due:0", "3:6:due:0"}},
      {"deleted", recordings + "DELETE FROM sessions WHERE id = 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      exec_sql(db, c.statements);
      // A NULL in waiting_for means the entry is due, and coalesce keeps it from turning the whole
      // joined text into NULL.
      EXPECT_THAT(texts("SELECT q.session_id || ':' || q.ended_at || ':' || coalesce(q.waiting_for, 'due') || ':' || "
                        "q.failures FROM memory_enrichment_queue q ORDER BY q.session_id"),
                  ElementsAreArray(c.queue));
      // Each entry stands for the words as they are now.
      EXPECT_EQ(count("SELECT COUNT(*) FROM memory_enrichment_queue q JOIN memory_session_versions v "
                      "USING (session_id) WHERE q.source_revision <> v.source_revision"),
                0);
    });
  }
}

TEST_F(FreshSchema, IndexQueueHoldsOneRowPerFinishedRecording) {
  const std::string open_with_row =
      "INSERT INTO sessions(id, started_at) VALUES (1, 100);" + insert_row(1, 1, "a");
  // Inserting rows into finished recordings fills the queue, so it is emptied at the end. The
  // cases then see only what their own statement adds, and generations start again at 1.
  const std::string two_finished =
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);" + insert_row(1, 1, "a") +
      insert_row(2, 2, "b") + "DELETE FROM index_outbox;";
  struct Case {
    const char* name;
    std::string statements;
    std::vector<std::string> queue;  // "session:generation"
  };
  // Further changes raise the generation of a recording's entry instead of adding another:
  // finishing gives 1, and two text edits and a speaker edit bring it to 4. Moving a row queues
  // both the recording it leaves and the one it joins. Language and time can change without
  // queueing anything.
  const Case cases[] = {
      {"rows of an open recording", open_with_row + insert_row(2, 1, "b"), {}},
      {"finishing", open_with_row + "UPDATE sessions SET ended_at = 200", {"1:1"}},
      {"three edits after finishing",
       open_with_row + "UPDATE sessions SET ended_at = 200; UPDATE utterances SET text = 'x'; UPDATE "
                       "utterances SET text = 'y'; "
                       "UPDATE utterances SET speaker = 'z';",
       {"1:4"}},
      {"language or time alone", two_finished + "UPDATE utterances SET lang = 'de', ts = 5 WHERE id = 1", {}},
      {"renaming", two_finished + "UPDATE sessions SET title = 't' WHERE id = 2", {"2:1"}},
      {"moving a row between finished recordings",
       two_finished + "UPDATE utterances SET session_id = 2 WHERE id = 1",
       {"1:1", "2:1"}},
      {"new row of a finished recording", two_finished + insert_row(3, 2, "c"), {"2:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      exec_sql(db, c.statements);
      EXPECT_THAT(texts("SELECT session_id || ':' || generation FROM index_outbox ORDER BY session_id"),
                  ElementsAreArray(c.queue));
    });
  }
}

TEST_F(FreshSchema, DeletingAFinishedRecordingQueuesItsRemovalAndDropsItsIndexData) {
  exec_sql(db,
           "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2);" + insert_row(1, 1, "a") + R"sql(
    INSERT INTO index_chunk_rows VALUES ('c', 1, 0, 's1', 0, 1);
    INSERT INTO utterance_vectors(session_id, stable_id, vector) VALUES (1, 's1', x'01');
    INSERT INTO chunk_vectors VALUES (1, x'02', x'03');
    DELETE FROM sessions WHERE id = 1;
  )sql");
  // The entry outlives the recording it names, so the removal can still be read from the queue.
  // Generation 2 means it was raised once after starting at 1.
  EXPECT_THAT(texts("SELECT session_id || ':' || generation FROM index_outbox"), ElementsAre("1:2"));
  EXPECT_EQ(
      count("SELECT (SELECT count(*) FROM index_chunk_rows) + (SELECT count(*) FROM utterance_vectors) + "
            "(SELECT count(*) FROM chunk_vectors)"),
      0);
}

// The order of the setup matters. The memory rows have to follow the transcript rows, because a
// new transcript row drops the claims, windows and acts of its recording. Clearing
// memory_session_versions last makes each version row seen in a case the work of that case.
TEST_F(FreshSchema, ChangesToARecordingInvalidateItsMemory) {
  // Recordings 1 and 2, a claim citing each, and a read window and a speech act of each.
  exec_sql(db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);" +
                   insert_row(1, 1, "a") + insert_row(2, 2, "b") + R"sql(
    INSERT INTO memory_claims(id, fingerprint, learned_revision, payload, subject, property, value, status, timeframe)
      VALUES (1, 'f1', 1, '{}', 'budget', 'p', 'v', 's', 't'), (2, 'f2', 1, '{}', 'roadmap', 'p', 'v', 's', 't');
    INSERT INTO memory_sources VALUES (1, 0, 1, 1), (2, 0, 2, 2);
    INSERT INTO memory_enrichment_windows(session_id, window_index, first_row, last_row, source_revision, protocol,
      outcome, attempts, facts) VALUES (1, 0, 0, 1, 1, 'p', 'complete', 1, 1), (2, 0, 0, 1, 1, 'p', 'complete', 1, 1);
    INSERT INTO memory_acts(session_id, stable_id, kind, state, quote, window_index, source_revision, protocol)
      VALUES (1, 's1', 'k', 's', 'q', 0, 1, 'p'), (2, 's2', 'k', 's', 'q', 0, 1, 'p');
    DELETE FROM memory_session_versions;
  )sql");
  const std::int64_t revision_before = count("SELECT source_revision FROM memory_state");

  struct Case {
    const char* name;
    std::string statement;
    std::vector<std::string> invalidated;  // recordings whose claims, windows and acts are gone
  };
  // The title and the calendar agenda count as much as the transcript here, while the summary and
  // updated_at leave everything in place. Moving row 1 changes two recordings, so nothing of
  // either is kept.
  const Case cases[] = {
      {"new transcript row", insert_row(3, 1, "c"), {"1"}},
      {"edited transcript row", "UPDATE utterances SET text = 'x' WHERE id = 1", {"1"}},
      {"deleted transcript row", "DELETE FROM utterances WHERE id = 1", {"1"}},
      {"row moved to another recording", "UPDATE utterances SET session_id = 2 WHERE id = 1", {"1", "2"}},
      {"renamed", "UPDATE sessions SET title = 'new' WHERE id = 1", {"1"}},
      {"calendar agenda", "UPDATE sessions SET calendar_agenda = 'a' WHERE id = 1", {"1"}},
      {"summary", "UPDATE sessions SET summary = 's', summary_version = 2 WHERE id = 1", {}},
      {"updated_at", "UPDATE sessions SET updated_at = 9 WHERE id = 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      exec_sql(db, c.statement);
      const std::int64_t revision = count("SELECT source_revision FROM memory_state");
      EXPECT_EQ(revision, count("SELECT ledger_revision FROM memory_state"));
      auto kept = [&](const char* table) {
        return texts(std::string("SELECT DISTINCT session_id FROM ") + table + " ORDER BY session_id");
      };
      // The complement of the invalidated list: for 1 it is 2, for an empty list it is both, and
      // for the moved row it is empty. Checking what is kept also catches a trigger that clears
      // too much.
      std::vector<std::string> expected_kept;
      for (const char* id : {"1", "2"}) {
        if (std::find(c.invalidated.begin(), c.invalidated.end(), id) == c.invalidated.end()) {
          expected_kept.push_back(id);
        }
      }
      EXPECT_EQ(kept("memory_sources"), expected_kept);
      EXPECT_EQ(kept("memory_enrichment_windows"), expected_kept);
      EXPECT_EQ(kept("memory_acts"), expected_kept);
      // One statement raises the revision once, even when it invalidates two recordings, as the
      // moved row does.
      if (c.invalidated.empty()) {
        EXPECT_EQ(revision, revision_before);
      } else {
        EXPECT_EQ(revision, revision_before + 1);
      }
      // Every invalidated recording carries the new revision.
      EXPECT_EQ(
          texts(
              "SELECT session_id || '@' || source_revision FROM memory_session_versions ORDER BY session_id")
              .size(),
          c.invalidated.size());
      EXPECT_EQ(count("SELECT count(*) FROM memory_session_versions WHERE source_revision <> " +
                      std::to_string(revision)),
                0);
      // Claims were dropped by triggers, so their entries must have left the full-text index as
      // well; an inconsistent index makes this command fail.
      exec_sql(db, "INSERT INTO memory_claim_index(memory_claim_index) VALUES ('integrity-check')");
    });
  }

  // The cases were rolled back, so this delete meets the whole setup again, with claim 1, its
  // window and its act. It runs outside isolated() and is not undone.
  exec_sql(db, "DELETE FROM sessions WHERE id = 1");
  EXPECT_THAT(texts("SELECT id FROM memory_claims"), ElementsAre("2"));
  // Only growth is required: the test does not fix how many steps a delete takes while its
  // transcript row goes with it.
  EXPECT_GT(count("SELECT source_revision FROM memory_state"), revision_before);
  EXPECT_EQ(count("SELECT count(*) FROM memory_session_versions WHERE session_id = 1"), 0);
  // budget is the subject of claim 1 alone, so no match shows that its index entry went with it.
  EXPECT_EQ(count("SELECT count(*) FROM memory_claim_index WHERE memory_claim_index MATCH 'budget'"), 0);
}

TEST_F(FreshSchema, AFinishedRecordingWithTextArrivesExactlyOnce) {
  struct Case {
    const char* name;
    std::string statements;
  };
  // The two orders in which a recording can become finished with text. In the first the row
  // completes it, in the second the end time does; the extra row and the second change of ended_at
  // must not count as another arrival.
  const Case cases[] = {
      {"finished before its first row",
       "INSERT INTO sessions(id, started_at) VALUES (1, 1); UPDATE sessions SET ended_at = 2;" +
           insert_row(1, 1, "a") + insert_row(2, 1, "b")},
      {"rows while open, then finished",
       "INSERT INTO sessions(id, started_at) VALUES (1, 1);" + insert_row(1, 1, "a") +
           "UPDATE sessions SET ended_at = 2; UPDATE sessions SET ended_at = 3;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      // Recording 7 arrives first, so the order 7, 1 shows that seq follows arrival and not the
      // recording's id.
      exec_sql(db,
               "INSERT INTO sessions(id, started_at, ended_at) VALUES (7, 1, 2);" + insert_row(9, 7, "z"));
      exec_sql(db, c.statements);
      EXPECT_THAT(texts("SELECT session_id FROM workflow_arrivals ORDER BY seq"), ElementsAre("7", "1"));
      const auto seq = texts("SELECT seq FROM workflow_arrivals WHERE session_id = 1");
      // Later changes, even one made with OR REPLACE, never give the recording a new number.
      exec_sql(db, "UPDATE OR REPLACE sessions SET ended_at = 5 WHERE id = 1;" + insert_row(3, 1, "c"));
      // In SQLite the OR clause of a statement overrides those inside the triggers it fires. An
      // INSERT OR IGNORE in a trigger would act as OR REPLACE there and could give the recording a
      // new seq, so the number is compared with the one read before.
      EXPECT_EQ(texts("SELECT seq FROM workflow_arrivals WHERE session_id = 1"), seq);
      EXPECT_EQ(count("SELECT count(*) FROM workflow_arrivals"), 2);
    });
  }
  exec_sql(db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (5, 1, 2)");
  EXPECT_EQ(count("SELECT count(*) FROM workflow_arrivals"), 0) << "a finished recording without text";
}

TEST_F(FreshSchema, ChangedMeetingsDropTheirUndeliveredRuns) {
  // Meetings 1 and 2. Runs: 10 over 1 and 2 (undelivered), 11 over 1 (delivered), 12 attached to 2
  // without source rows, 13 attached to 2 whose delivery is null, 14 over 1 and 2 (delivered), 15
  // attached to 1 with steps that are not JSON.
  exec_sql(db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);" +
                   insert_row(1, 1, "a") + insert_row(2, 2, "b") + R"sql(
    INSERT INTO workflow_runs(id, workflow_id, session_id, status, graph, steps) VALUES
      (10, 1, 1, 'done', '{}', '[{"output":{}}]'),
      (11, 1, 1, 'done', '{}', '["note", {"output":{"action_item":{"delivery":"sent"}}}]'),
      (12, 1, 2, 'done', '{}', '[]'),
      (13, 1, 2, 'done', '{}', '[{"output":{"action_item":{"delivery":null}}}]'),
      (14, 1, 1, 'done', '{}', '[{"output":{"action_item":{"delivery":{"to":"x"}}}}]'),
      (15, 1, 1, 'done', '{}', 'not json');
    INSERT INTO workflow_run_sources VALUES (10, 1), (10, 2), (11, 1), (14, 1), (14, 2);
  )sql");
  // Run 11 has a plain string before the delivering step, run 13 a null delivery, run 14 an object
  // instead of a string, and run 15 no JSON at all. The view has to give each a plain 0 or 1:
  // SQLite's JSON functions raise an error on malformed text, and one such run would otherwise
  // make the whole query fail.
  EXPECT_THAT(texts("SELECT run_id || ':' || delivered FROM workflow_run_delivered ORDER BY run_id"),
              ElementsAre("10:0", "11:1", "12:0", "13:0", "14:1", "15:0"));

  struct Case {
    const char* name;
    std::string statement;
    std::vector<std::string> remaining;
  };
  // A run belongs to the meetings in its source rows, or without any to its session_id. A row
  // added to meeting 2 therefore drops 10, whose session is 1, along with 12 and 13. Delivered
  // runs 11 and 14 survive edits, but deleting meeting 2 takes 14 as well, though it was
  // delivered. A changed speaker, title or summary drops nothing, while the calendar agenda counts
  // like an edit of the text.
  const Case cases[] = {
      {"text of meeting 1 edited", "UPDATE utterances SET text = 'x' WHERE id = 1", {"11", "12", "13", "14"}},
      {"speaker of meeting 1 edited",
       "UPDATE utterances SET speaker = 'x' WHERE id = 1",
       {"10", "11", "12", "13", "14", "15"}},
      {"row added to meeting 2", insert_row(3, 2, "c"), {"11", "14", "15"}},
      {"row of meeting 1 deleted", "DELETE FROM utterances WHERE id = 1", {"11", "12", "13", "14"}},
      {"title and summary of meeting 2",
       "UPDATE sessions SET title = 't', summary = 's' WHERE id = 2",
       {"10", "11", "12", "13", "14", "15"}},
      {"calendar agenda of meeting 2",
       "UPDATE sessions SET calendar_agenda = 'a' WHERE id = 2",
       {"11", "14", "15"}},
      {"meeting 2 deleted", "DELETE FROM sessions WHERE id = 2", {"11", "15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      exec_sql(db, c.statement);
      EXPECT_THAT(texts("SELECT id FROM workflow_runs ORDER BY id"), ElementsAreArray(c.remaining));
    });
  }
}

TEST_F(FreshSchema, DataRevisionMovesOnlyForFinishedRecordings) {
  struct Case {
    const char* name;
    std::string statements;
    std::int64_t moves;
  };
  const std::string open = "INSERT INTO sessions(id, started_at) VALUES (1, 1);" + insert_row(1, 1, "a");
  const std::string finished =
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2);" + insert_row(1, 1, "a");
  // Changes to an open recording do not count, neither to its rows nor to its title. Finishing it
  // counts once for the recording together with the row it already holds.
  const Case cases[] = {
      {"open recording and its rows",
       open + "UPDATE utterances SET text = 'b'; UPDATE sessions SET title = 't'", 0},
      {"finishing it", open + "UPDATE sessions SET ended_at = 2", 1},
      {"finished recording inserted", "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    isolated([&] {
      const std::int64_t before = count("SELECT revision FROM mcp_data_revision");
      exec_sql(db, c.statements);
      EXPECT_EQ(count("SELECT revision FROM mcp_data_revision") - before, c.moves);
    });
  }

  // Every change to a finished recording moves it by exactly one; the rows that go with a deleted
  // recording add nothing more.
  exec_sql(db, finished);
  // These run in order and without isolated(), each on what the one before left. Deleting row 1
  // leaves row 2 from the first change, so the last statement really deletes a recording that
  // still has a row; with that row counted too, it would move the revision by two.
  const struct {
    const char* name;
    std::string statement;
  } single_changes[] = {
      {"row added", insert_row(2, 1, "c")},
      {"row edited", "UPDATE utterances SET text = 'b' WHERE id = 1"},
      {"summary changed", "UPDATE sessions SET summary = 's'"},
      {"row deleted", "DELETE FROM utterances WHERE id = 1"},
      {"recording with a row deleted", "DELETE FROM sessions"},
  };
  for (const auto& change : single_changes) {
    SCOPED_TRACE(change.name);
    const std::int64_t before = count("SELECT revision FROM mcp_data_revision");
    exec_sql(db, change.statement);
    EXPECT_EQ(count("SELECT revision FROM mcp_data_revision"), before + 1);
  }
}

TEST_F(FreshSchema, ChatDocumentsLiveAsLongAsALedgerOfTheirChat) {
  // Runs 1 and 2 belong to chat c, which holds the one chat document, and runs 3 and 4 to chat x.
  // Adding a document to meeting 1 and deleting it again is the event whose effect on the ledgers
  // is checked first.
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
      VALUES (1, 1, 'q', 'all', '[]', 'done'), (2, 2, 'q', 'all', '[]', 'done'), (3, 3, 'q', 'all', '[]', 'done'),
             (4, 4, 'q', 'all', '[]', 'done');
    INSERT INTO discover_chat_documents(chat_key, name, digest, original, markdown) VALUES ('c', 'a', 'd', x'', '');
    INSERT INTO discover_selected_context VALUES
      (1, 'c', '{"state":"partial","sections":[1],"findings":[2],"documents":[{"meeting_id":1}]}'),
      (2, 'c', '{"state":"partial","sections":[1],"findings":[2],"documents":[{"meeting_id":2}]}'),
      (3, 'x', 'not json'),
      (4, 'x', '{"state":"partial","documents":[{"name":"f"},{"meeting_id":1}]}');
    INSERT INTO meeting_documents(session_id, name, digest, original, markdown) VALUES (1, 'agenda', 'd', x'', '');
    DELETE FROM meeting_documents;
  )sql");
  // Run 1's ledger names meeting 1, so its state becomes invalidated and its sections and findings
  // are emptied, while the documents list stays. Run 2 names another meeting. Run 3 is not JSON
  // and must come through unchanged without failing the delete, and run 4, with meeting 1 in
  // second place and no sections or findings, is kept as it was. The ledgers are compared as text,
  // so spacing and key order count too.
  EXPECT_THAT(
      texts("SELECT run_id || ' ' || ledger FROM discover_selected_context ORDER BY run_id"),
      ElementsAre(R"(1 {"state":"invalidated","sections":[],"findings":[],"documents":[{"meeting_id":1}]})",
                  R"(2 {"state":"partial","sections":[1],"findings":[2],"documents":[{"meeting_id":2}]})",
                  "3 not json", R"(4 {"state":"partial","documents":[{"name":"f"},{"meeting_id":1}]})"));

  // Run 2 still has a ledger in chat c, so the document stays; deleting run 2 removes the last one
  // and the document goes with it. The ledgers of chat x do not keep it alive.
  exec_sql(db, "DELETE FROM research_runs WHERE id = 1");
  EXPECT_EQ(count("SELECT count(*) FROM discover_chat_documents"), 1);
  exec_sql(db, "DELETE FROM research_runs WHERE id = 2");
  EXPECT_EQ(count("SELECT count(*) FROM discover_chat_documents"), 0);
}

TEST_F(FreshSchema, DeletingARecordingRemovesWhatHangsOffIt) {
  // Labels, evidence and client recordings are written for both recordings, so the checks can tell
  // a delete that follows the key from one that empties the table.
  exec_sql(db, "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2), (2, 3, 4);" +
                   insert_row(1, 1, "a") + insert_row(2, 2, "b") + R"sql(
    INSERT INTO session_labels(session_id, label) VALUES (1, 'x'), (2, 'x');
    INSERT INTO meeting_summary_edits(session_id, text) VALUES (1, 's');
    INSERT INTO meeting_chat_drafts(session_id, instruction, text, sources, summary_revision, fingerprint)
      VALUES (1, 'i', 't', '[]', 'r', 'f');
    INSERT INTO meeting_chat_turns(session_id, instruction, state) VALUES (1, 'i', 's');
    INSERT INTO meeting_briefings(event_key, fingerprint, result) VALUES ('e', 'f', 'r');
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
      VALUES (1, 1, 'q', 'all', '[]', 'done');
    INSERT INTO research_evidence(run_id, evidence_key, chunk_id, row_position, session_id, stable_id, word_start,
      word_end, score) VALUES (1, 'k1', 'c', 0, 1, 's1', 0, 1, 0.5), (1, 'k2', 'c', 0, 2, 's2', 0, 1, 0.5);
    INSERT INTO research_statement_audits(run_id, session_id, audit_json) VALUES (1, 1, '{}');
    INSERT INTO mcp_clients(id, name, token_hash, scopes, data_scope_kind, authorized_at, updated_at)
      VALUES ('c', 'n', x'00', 's', 'selected_recordings', 1, 1);
    INSERT INTO mcp_client_recordings VALUES ('c', 1), ('c', 2);
    INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms)
      VALUES (1, 'c', 't', 's', 1, 1);
    DELETE FROM sessions WHERE id = 1;
  )sql");
  EXPECT_THAT(texts("SELECT session_id FROM session_labels"), ElementsAre("2"));
  EXPECT_THAT(texts("SELECT evidence_key FROM research_evidence"), ElementsAre("k2"));
  EXPECT_THAT(texts("SELECT session_id FROM mcp_client_recordings"), ElementsAre("2"));
  EXPECT_EQ(
      count(
          "SELECT (SELECT count(*) FROM meeting_summary_edits) + (SELECT count(*) FROM meeting_chat_drafts) "
          "+ (SELECT count(*) FROM meeting_chat_turns) + (SELECT count(*) FROM research_statement_audits)"),
      0);
  // A briefing is stored under an event key and a research run under its own id, so neither goes
  // with the recording; 2 stands for one of each. The run stays even though evidence k1 and its
  // audit are gone.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM meeting_briefings) + (SELECT count(*) FROM research_runs)"),
            2);

  // Deleting a client takes its list of recordings along, but the log entry written under its id
  // remains, so client_id there cannot be a cascading key.
  exec_sql(db, "DELETE FROM mcp_clients");
  EXPECT_EQ(count("SELECT count(*) FROM mcp_client_recordings"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mcp_audit_log"), 1);
}

TEST_F(FreshSchema, DeletingADefinitionKeepsItsRuns) {
  // The automation and the run both name workflow 1, but only the automation goes with the
  // definition. A run needs no definition to exist at all: the test of changed meetings inserts
  // runs with workflow_id 1 and no such row.
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1, 2);
    INSERT INTO workflow_definitions(id, revision, graph) VALUES (1, 1, '{}');
    INSERT INTO workflow_automation(workflow_id, enabled, mode, intent_rule, title_filter, interval_hours, next_due,
      cursor, graph) VALUES (1, 1, 'intent', 'r', '', 0, 0, 0, '{}');
    INSERT INTO workflow_runs(workflow_id, session_id, status, graph, steps) VALUES (1, 1, 'done', '{}', '[]');
    DELETE FROM workflow_definitions;
  )sql");
  EXPECT_EQ(count("SELECT count(*) FROM workflow_automation"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workflow_runs"), 1);
}

}  // namespace
}  // namespace corvalune::store
