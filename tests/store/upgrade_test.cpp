// The upgrade chain, on hand-made databases at the versions where a step does more than add
// objects: the early chain's two paths, the combined reconciliation of 20..24, and the steps
// that rewrite data.

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema_fixture.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

using corvalune::testing::create_version_2;
using corvalune::testing::create_version_7;
using corvalune::testing::exec_sql;
using corvalune::testing::object_names;
using corvalune::testing::query_int;
using corvalune::testing::query_texts;
using corvalune::testing::upgrade_until;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSubsetOf;

// Each test builds an old database, moves it with upgrade_until to the version just before the
// step under test, seeds rows there, runs the step and reads the result back as text or a number.
// The seeding has to happen at that older version, because rows written after the step would show
// nothing about how it treats existing data. Tests that loop over cases take a new database for
// each case, so that no case starts from the tables of the one before.
class Upgrade : public ::testing::Test {
 protected:
  // Both helpers read the member db. A test that opens a local database has to call query_int and
  // query_texts with that connection instead.
  std::int64_t count(const std::string& sql) { return query_int(db, sql); }
  std::vector<std::string> texts(const std::string& sql) { return query_texts(db, sql); }

  // The upgraded database has what a new one has: the same objects, the same columns (in any
  // order) and keys, the same trigger, index and view definitions, and the same defaults except
  // where an upgraded database is documented to differ.
  void expect_same_schema_as_fresh() {
    // The reference database gets a folder of its own, so its file never meets those that the
    // tests put in temp.
    corvalune::testing::TempDir folder;
    auto fresh = corvalune::testing::open_plain(folder / "fresh.db");
    // A failed ASSERT returns from this helper only. The calling test carries on with its next
    // statement.
    ASSERT_TRUE(create_fresh_schema(fresh));
    auto expected = corvalune::testing::describe_catalog(fresh);
    auto actual = corvalune::testing::describe_catalog(db);
    // The names come from both catalogs, so an object that exists on one side only is compared
    // too: operator[] gives an empty description for the missing side. Collecting them first also
    // means that the maps are not iterated while operator[] may be adding entries to them.
    std::set<std::string> names;
    for (const auto& [name, description] : expected) names.insert(name);
    for (const auto& [name, description] : actual) names.insert(name);
    for (const auto& name : names) EXPECT_EQ(actual[name], expected[name]) << name;

    auto expected_defaults = corvalune::testing::column_defaults(fresh);
    auto actual_defaults = corvalune::testing::column_defaults(db);
    // The values are SQL literals as text, which is why the quotes are part of them: "''" is a
    // default of the empty string, while an empty C++ string is what operator[] yields for a
    // column that is not in the map.
    const std::map<std::string, std::string> documented = {
        {"utterances.stable_id", "''"}, {"utterances.source", "'system'"}, {"utterances.start_ms", "0"},
        {"utterances.end_ms", "0"},     {"sessions.created_at", "0"},      {"sessions.updated_at", "0"},
    };
    // Each exception is checked from both sides. The upgraded database must have exactly this
    // default and the new one must not, so an entry that no longer describes a difference fails
    // here. Erasing the column from both maps then leaves only defaults that have to agree.
    for (const auto& [column, value] : documented) {
      EXPECT_EQ(actual_defaults[column], value) << column;
      EXPECT_NE(expected_defaults[column], value) << column;
      actual_defaults.erase(column);
      expected_defaults.erase(column);
    }
    EXPECT_EQ(actual_defaults, expected_defaults);
  }

  // The order of these two members matters. db is opened inside temp, so temp has to be
  // constructed first, and since members are destroyed in reverse order the connection closes
  // before the folder goes away.
  corvalune::testing::TempDir temp;
  Connection db = corvalune::testing::open_plain(temp / "corvalune.db");
};

TEST_F(Upgrade, FromVersion2TheWholeChainEndsLikeAFreshDatabase) {
  create_version_2(db);
  // One recording is finished and one is still open, because the chain treats them differently:
  // the open one has to come out with an end time.
  exec_sql(db, R"sql(
    INSERT INTO settings VALUES ('language', 'en');
    INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1000, 1100, 'done'), (2, 2000, NULL, 'open');
    INSERT INTO utterances(id, session_id, idx, ts, speaker, lang, text)
      VALUES (1, 1, 0, 1010, 'Ana', 'en', 'budget approved'), (2, 2, 0, 2050, NULL, NULL, 'still talking');
  )sql");

  ASSERT_TRUE(upgrade_schema(db, 2));

  EXPECT_EQ(count("PRAGMA user_version"), schema::kCurrentVersion);
  expect_same_schema_as_fresh();
  // Upgraded transcript rows keep their columns first and gain the identity columns at the end.
  EXPECT_THAT(texts("SELECT name FROM pragma_table_info('utterances')"),
              ElementsAre("id", "session_id", "idx", "ts", "speaker", "lang", "text", "stable_id", "source",
                          "start_ms", "end_ms"));
  // Rows from before the identity columns get a stable_id made of a fixed prefix and a number, so
  // the two old rows stay distinct instead of sharing the empty default.
  EXPECT_THAT(texts("SELECT stable_id || ' ' || source FROM utterances ORDER BY id"),
              ElementsAre("system:legacy:1 system", "system:legacy:2 system"));
  // Recording 1 keeps its end, 1100, which also becomes its updated_at. Recording 2 was open: its
  // timestamps are filled from its start, 2000, before a later step closes it at its last row,
  // 2050. That is why updated_at is earlier than ended_at here.
  EXPECT_THAT(
      texts(
          "SELECT id || ':' || ended_at || ':' || created_at || ':' || updated_at FROM sessions ORDER BY id"),
      ElementsAre("1:1100:1000:1100", "2:2050:2000:2000"));
  EXPECT_THAT(texts("SELECT session_id FROM workflow_arrivals ORDER BY seq"), ElementsAre("1", "2"));
  EXPECT_THAT(texts("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH 'budget'"),
              ElementsAre("1"));
  EXPECT_THAT(texts("SELECT value FROM settings"), ElementsAre("en"));
  EXPECT_THAT(texts("SELECT id || ',' || source_revision || ',' || ledger_revision FROM memory_state"),
              ElementsAre("1,0,0"));
}

TEST_F(Upgrade, Version7KeepsItsOlderDiscoverTablesAndExtendsThem) {
  create_version_7(db);
  // The answer sentence is inserted without a column list, so its five values must match the table
  // exactly as version 7 has it. This has to run before the later steps add columns.
  exec_sql(db, R"sql(
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
      VALUES (1, 1, 'What was decided?', 'all', '[]', 'done');
    INSERT INTO research_answer_sentences VALUES (1, 0, 'We ship.', '[]', 1);
    INSERT INTO research_branches(run_id, branch_index, label, queries, status)
      VALUES (1, 0, 'a', '[]', 'done'), (1, 1, 'b', '[]', 'done'), (1, 2, 'c', '[]', 'done');
  )sql");
  // The chain is halted at 24 because subject_anchor exists by then, while the step that derives
  // subject_binding_mode from it is still to come.
  upgrade_until(db, 7, 24);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name = 'research_follow_ups'"), 0);
  // The three branches cover the kinds of anchor: text with spaces around it, only a tab and a
  // newline, and NULL, since a CASE without ELSE yields NULL for branch 2.
  exec_sql(db,
           "UPDATE research_branches SET subject_anchor = CASE branch_index WHEN 0 THEN ' Ana ' WHEN 1 THEN "
           "char(9, 10) END");

  ASSERT_TRUE(upgrade_schema(db, 24));

  expect_same_schema_as_fresh();
  EXPECT_THAT(texts("SELECT question || ' ' || bullet FROM research_runs JOIN research_answer_sentences ON "
                    "run_id = id"),
              ElementsAre("What was decided? 0"));
  EXPECT_EQ(
      count("SELECT count(*) FROM pragma_foreign_key_list('research_runs') WHERE \"from\" = 'parent_run_id'"),
      1);
  // Only an anchor with something besides whitespace counts as an identity: ' Ana ' gives
  // identity, while the tab and newline are treated like NULL and give none.
  EXPECT_THAT(texts("SELECT subject_binding_mode FROM research_branches ORDER BY branch_index"),
              ElementsAre("identity", "none", "none"));
}

TEST_F(Upgrade, Version22WithoutMcpTablesIsReconciledTo24) {
  create_version_2(db);
  upgrade_until(db, 2, 20);
  // Setting user_version runs no step, so this database claims to be at 22 while its content is
  // that of 20. The four recordings are the cases for summary_updated_at: a summary with an end, a
  // summary without one, a summary of whitespace only, and no summary.
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at, summary) VALUES
      (1, 100, 150, 'Decisions'), (2, 200, NULL, 'Draft'), (3, 300, 350, char(32, 10, 9)), (4, 400, 450, NULL);
    PRAGMA user_version = 22;
  )sql");

  upgrade_until(db, 22, 24);

  // Recording 1 takes its summary time from its end, 150. Recording 2 has no end and falls back to
  // its start, 200. Recording 3 has only a space, a newline and a tab as its summary, so like
  // recording 4 it gets no summary time.
  EXPECT_THAT(texts("SELECT id || ':' || created_at || ':' || updated_at || ':' || "
                    "COALESCE(summary_updated_at, 'null') FROM sessions ORDER BY id"),
              ElementsAre("1:100:150:150", "2:200:200:200", "3:300:350:null", "4:400:450:null"));
  EXPECT_THAT((std::vector<std::string>{"mcp_clients", "mcp_client_recordings", "mcp_audit_log",
                                        "mcp_data_revision"}),
              IsSubsetOf(object_names(db, "table")));
  EXPECT_THAT((std::vector<std::string>{"mcp_audit_log_by_client", "mcp_audit_log_by_time",
                                        "mcp_client_recordings_by_session"}),
              IsSubsetOf(object_names(db, "index")));
  // GLOB is used because the underscore is an ordinary character there, whereas in LIKE it would
  // match any single character.
  EXPECT_EQ(
      count("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name GLOB '*_mcp_revision_*'"), 6);
  EXPECT_THAT(texts("SELECT singleton || ',' || revision FROM mcp_data_revision"), ElementsAre("1,1"));
}

TEST_F(Upgrade, CombinedStepLeavesACompleteVersion24Alone) {
  // At 24 with everything present nothing is reconciled; at 23 with the same content the
  // timestamps are backfilled, with the revision triggers suspended so the data revision stays.
  for (std::int64_t version : {24, 23}) {
    SCOPED_TRACE(version);
    corvalune::testing::TempDir folder;
    auto database = corvalune::testing::open_plain(folder / "corvalune.db");
    create_version_2(database);
    upgrade_until(database, 2, 24);
    // The recording is inserted without created_at, so the column holds its default of 0. That 0
    // is how the check below tells a row that was left alone from one that was backfilled.
    exec_sql(database,
             "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 150); PRAGMA user_version = " +
                 std::to_string(version));
    // The revision is read after the insert, so a change caused by the insert itself is already
    // included and only the upgrade could alter it from here on.
    const std::int64_t revision = query_int(database, "SELECT revision FROM mcp_data_revision");

    upgrade_until(database, version, 25);

    // Starting from 24, created_at stays at 0. Starting from 23, it is set from started_at, 100.
    // In both cases the revision must be what it was before the upgrade.
    EXPECT_EQ(query_int(database, "SELECT created_at FROM sessions"), version == 24 ? 0 : 100);
    EXPECT_EQ(query_int(database, "SELECT revision FROM mcp_data_revision"), revision);
  }
}

TEST_F(Upgrade, SubjectBindingModeIsRepairedWhereItExists) {
  create_version_2(db);
  upgrade_until(db, 2, 24);
  exec_sql(db, R"sql(
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
      VALUES (1, 1, 'q', 'all', '[]', 'done');
    INSERT INTO research_branches(run_id, branch_index, label, queries, status, subject_anchor, subject_binding_mode)
      VALUES (1, 0, 'a', '[]', 's', 'Ana', 'bogus'), (1, 1, 'b', '[]', 's', NULL, 'bogus'),
             (1, 2, 'c', '[]', 's', NULL, 'referent'), (1, 3, 'd', '[]', 's', 'Ana', 'none');
  )sql");
  upgrade_until(db, 24, 25);
  // Only the unknown value is replaced: 'bogus' becomes identity with the anchor 'Ana' and none
  // without an anchor. A known value stays even where the anchor would suggest another, as in the
  // last branch, which has 'Ana' and keeps none.
  EXPECT_THAT(texts("SELECT subject_binding_mode FROM research_branches ORDER BY branch_index"),
              ElementsAre("identity", "none", "referent", "none"));
}

TEST_F(Upgrade, OpenRecordingsAt25AreClosedAtTheirLastRowAndQueuedOnce) {
  create_version_2(db);
  upgrade_until(db, 2, 25);
  // The rows of recording 1 are deliberately out of time order: index 0 is at 170 and index 1 at
  // 150. Emptying index_outbox after the inserts leaves the entry for recording 4, at generation
  // 3, as the only one the step finds.
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, NULL), (2, 200, NULL), (3, 300, 350), (4, 400, NULL);
    INSERT INTO utterances(session_id, idx, ts, text, stable_id) VALUES
      (1, 0, 170, 'b', 'a'), (1, 1, 150, 'a', 'b'), (3, 0, 320, 'c', 'c'), (4, 0, 420, 'd', 'd');
    DELETE FROM index_outbox;
    INSERT INTO index_outbox VALUES (4, 3, 1);
  )sql");

  upgrade_until(db, 25, 26);

  // The end is the latest ts and not that of the highest index, so recording 1 ends at 170.
  // Recording 2 has no rows and ends at its start, 200. Recording 3 already had an end and keeps
  // 350.
  EXPECT_THAT(texts("SELECT id || ':' || ended_at FROM sessions ORDER BY id"),
              ElementsAre("1:170", "2:200", "3:350", "4:420"));
  // Recording 1 is queued as new. Recording 4 was already waiting and keeps generation 3 instead
  // of being queued again. Recording 2 has nothing to index, and recording 3 was not closed by
  // this step.
  EXPECT_THAT(texts("SELECT session_id || ':' || generation FROM index_outbox ORDER BY session_id"),
              ElementsAre("1:1", "4:3"));
  // The queue triggers are in their current form: rows of an open recording queue nothing.
  exec_sql(
      db,
      "INSERT INTO sessions(id, started_at) VALUES (5, 500); INSERT INTO utterances(session_id, idx, ts, "
      "text, stable_id) VALUES (5, 0, 510, 'e', 'e')");
  EXPECT_EQ(count("SELECT count(*) FROM index_outbox"), 2);
}

TEST_F(Upgrade, ImportOriginsAt30BecomeLabels) {
  create_version_2(db);
  upgrade_until(db, 2, 30);
  // One recording already carries the label in another letter case (another build made the table).
  exec_sql(db, std::string(schema::labels_script()) + R"sql(
    INSERT INTO sessions(id, started_at, origin) VALUES
      (1, 1, 'otter'), (2, 2, 'otter'), (3, 3, 'granola'), (4, 4, 'fireflies'), (5, 5, 'zoom'), (6, 6, 'notion'),
      (7, 7, NULL);
    INSERT INTO session_labels(session_id, label) VALUES (2, 'otter.ai');
  )sql");

  upgrade_until(db, 30, 31);

  // Recording 2 keeps the label it had, because labels that differ only in letter case count as
  // the same one. An origin without a known label, such as 'notion', and a NULL origin add
  // nothing.
  EXPECT_THAT(texts("SELECT session_id || ':' || label FROM session_labels ORDER BY session_id"),
              ElementsAre("1:Otter.ai", "2:otter.ai", "3:Granola", "4:Fireflies.ai", "5:Zoom"));
}

TEST_F(Upgrade, IntentAutomationsAt34GetTheirConditionOrAreSwitchedOff) {
  // The two literals join into one JSON text in which r1 occurs twice, so the expected 'Send the
  // notes' shows that the first match wins. The text is later placed between single quotes in SQL
  // without escaping and so must not contain a single quote.
  const std::string workflows =
      R"({"settings":{"workflows":[{"id":"r1","instruction":"Send the notes"},{"id":"r2"},)"
      R"({"id":"r1","instruction":"Later duplicate"}]}})";
  struct Case {
    const char* name;
    std::string settings;  // statements run on the settings table before the step
    std::vector<std::string> automations;
  };
  // Automation 1 has rule r1, 2 has rule r2 (no instruction), 3 is not an intent automation.
  const std::vector<std::string> none_found = {"1:'':0", "2:'':0", "3:'':1"};
  const Case cases[] = {
      {"instruction found",
       "INSERT INTO settings VALUES ('workflows.v1', '" + workflows + "')",
       {"1:'Send the notes':1", "2:'':0", "3:'':1"}},
      {"setting is not JSON", "INSERT INTO settings VALUES ('workflows.v1', '{\"settings\":')", none_found},
      {"no such setting", "", none_found},
      {"no settings table", "DROP TABLE settings", none_found},
  };
  // The case's own statements run last, after the automations are in place, so the settings table
  // can even be dropped without disturbing the rest of the setup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvalune::testing::TempDir folder;
    auto database = corvalune::testing::open_plain(folder / "corvalune.db");
    create_version_2(database);
    upgrade_until(database, 2, 34);
    exec_sql(database, R"sql(
      INSERT INTO workflow_definitions(id, revision, graph) VALUES (1, 1, '{}'), (2, 1, '{}'), (3, 1, '{}');
      INSERT INTO workflow_automation(workflow_id, enabled, mode, intent_rule, title_filter, interval_hours,
        next_due, cursor, graph) VALUES
        (1, 1, 'intent', 'r1', '', 0, 0, 0, '{}'), (2, 1, 'intent', 'r2', '', 0, 0, 0, '{}'),
        (3, 1, 'schedule', 'r1', '', 24, 0, 0, '{}');
    )sql" + c.settings);

    upgrade_until(database, 34, 35);

    // Inside an SQL string two single quotes stand for one, so the condition comes out in quotes
    // and an empty one stays visible as ''. Automation 3 also names r1 but gets no condition,
    // because its mode is schedule.
    EXPECT_THAT(query_texts(database,
                            "SELECT workflow_id || ':''' || intent_condition || ''':' || enabled FROM "
                            "workflow_automation ORDER BY workflow_id"),
                ElementsAreArray(c.automations));
    // DISTINCT folds the three automations into one row, so a single "/new" proves that each has
    // an empty label filter and the scope new.
    EXPECT_THAT(query_texts(database,
                            "SELECT DISTINCT label_filter || '/' || meeting_scope FROM workflow_automation"),
                ElementsAre("/new"));
  }
}

// The older table is made by taking the current one apart. The triggers and the index have to go
// before the column, since SQLite refuses to drop a column that a trigger still uses. The rebuilt
// index keeps no text of its own, so its delete and update triggers must hand it the old values to
// remove an entry.
TEST_F(Upgrade, ClaimsAt38WithoutSourceTextGetItRebuiltAndSearchable) {
  create_version_2(db);
  upgrade_until(db, 2, 38);
  // Back to the claim table of a build whose memory schema had no source text.
  exec_sql(db, R"sql(
    DROP TRIGGER memory_claim_insert; DROP TRIGGER memory_claim_delete; DROP TRIGGER memory_claim_update;
    DROP TABLE memory_claim_index;
    ALTER TABLE memory_claims DROP COLUMN source_text;
    CREATE VIRTUAL TABLE memory_claim_index USING fts5(subject, property, value, status, timeframe,
      content='memory_claims', content_rowid='id');
    CREATE TRIGGER memory_claim_insert AFTER INSERT ON memory_claims BEGIN
      INSERT INTO memory_claim_index(rowid, subject, property, value, status, timeframe)
      VALUES (new.id, new.subject, new.property, new.value, new.status, new.timeframe);
    END;
    CREATE TRIGGER memory_claim_delete AFTER DELETE ON memory_claims BEGIN
      INSERT INTO memory_claim_index(memory_claim_index, rowid, subject, property, value, status, timeframe)
      VALUES ('delete', old.id, old.subject, old.property, old.value, old.status, old.timeframe);
    END;
    CREATE TRIGGER memory_claim_update AFTER UPDATE ON memory_claims BEGIN
      INSERT INTO memory_claim_index(memory_claim_index, rowid, subject, property, value, status, timeframe)
      VALUES ('delete', old.id, old.subject, old.property, old.value, old.status, old.timeframe);
      INSERT INTO memory_claim_index(rowid, subject, property, value, status, timeframe)
      VALUES (new.id, new.subject, new.property, new.value, new.status, new.timeframe);
    END;
    INSERT INTO memory_claims(id, fingerprint, learned_revision, payload, subject, property, value, status, timeframe)
    VALUES
      (1, 'f1', 1, '{"sources":[{"speaker":"Ana","text":"budget approved"},{"text":"next week"}]}',
       'budget', 'state', 'approved', 'current', 'now'),
      (2, 'f2', 1, 'not json', 'roadmap', 'state', 'open', 'current', 'now'),
      (3, 'f3', 1, '{"sources":[]}', 'hiring', 'state', 'paused', 'current', 'now');
  )sql");

  upgrade_until(db, 38, 39);

  // Each source contributes its speaker, a space and its text, and sources are joined by a space.
  // The second one has no speaker, which leaves the two spaces before "next week". A payload that
  // is not JSON and an empty source list both give an empty string, not NULL, which would have
  // made the whole concatenation NULL.
  EXPECT_THAT(texts("SELECT id || '[' || source_text || ']' FROM memory_claims ORDER BY id"),
              ElementsAre("1[Ana budget approved  next week]", "2[]", "3[]"));
  auto found = [&](const std::string& query) {
    return texts("SELECT rowid FROM memory_claim_index WHERE memory_claim_index MATCH '" + query +
                 "' ORDER BY rowid");
  };
  // The column filter is essential: claim 1 also has 'approved' as its value, so a search without
  // it would match even if the source text had never been indexed.
  EXPECT_THAT(found("source_text : approved"), ElementsAre("1"));
  // Later edits keep the index whole, the source text included.
  exec_sql(db, "UPDATE memory_claims SET subject = 'finance', source_text = 'Ben deferred' WHERE id = 1");
  EXPECT_THAT(found("source_text : deferred"), ElementsAre("1"));
  // The old words must be gone as well as the new ones present. This fails if an update adds the
  // new entry without removing the old one.
  EXPECT_THAT(found("source_text : approved"), ElementsAre());
  // This is an FTS5 command in the form of an INSERT: it adds no row and ends in an error if the
  // index is found to be corrupt.
  exec_sql(db, "INSERT INTO memory_claim_index(memory_claim_index) VALUES ('integrity-check')");
}

// Answer lines written before each kept its own reason keep no reason: their run's note stands for them.
TEST_F(Upgrade, AnswerLinesAt51GainAReasonOfTheirOwn) {
  create_version_2(db);
  upgrade_until(db, 2, 51);
  exec_sql(db, R"sql(
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state, detail) VALUES
      (1, 1, 'q', 'all', '[]', 'answered', 'Underlined lines could not be checked.');
    INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported) VALUES
      (1, 0, 'Checked.', '["E1"]', 1), (1, 1, 'Unverified.', '["E1"]', 0);
  )sql");

  upgrade_until(db, 51, 52);

  EXPECT_EQ(count("PRAGMA user_version"), 52);
  // In SQL, joining text with NULL gives NULL, so coalesce turns a missing reason into a visible
  // dash. The line that failed its check gets no reason either: none is copied from the run's
  // detail.
  EXPECT_THAT(texts("SELECT text || ':' || coalesce(reason, '-') FROM research_answer_sentences ORDER BY position"),
              ElementsAre("Checked.:-", "Unverified.:-"));
}

TEST_F(Upgrade, FailedRunsAt46GetTheKindTheirDetailNamed) {
  create_version_2(db);
  upgrade_until(db, 2, 46);
  exec_sql(db, R"sql(
    INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state, detail) VALUES
      (1, 1, 'q', 'all', '[]', 'failed', 'This run was interrupted before it finished. Ask again to start a new run.'),
      (2, 2, 'q', 'all', '[]', 'failed', 'The model gave no usable reply to this question, so no answer could be written.'),
      (3, 3, 'q', 'all', '[]', 'failed', 'The local AI runtime stopped before answering.'),
      (4, 4, 'q', 'all', '[]', 'failed', 'The on-device model did not answer in time.'),
      (5, 5, 'q', 'all', '[]', 'failed', 'The language model is not available.'),
      (6, 6, 'q', 'all', '[]', 'failed', 'Saving the model passes failed.'),
      (7, 7, 'q', 'all', '[]', 'exhausted', 'The local AI runtime stopped before answering.'),
      (8, 8, 'q', 'all', '[]', 'failed', NULL);
  )sql");

  upgrade_until(db, 46, 47);

  EXPECT_EQ(count("PRAGMA user_version"), 47);
  // The kind is read from the detail text, and only for failed runs. Run 7 has the same text as
  // run 3 but is exhausted, so it gets none. Run 6 failed with a text that maps to no kind, and
  // run 8 has no text at all.
  EXPECT_THAT(texts("SELECT id || ':' || coalesce(failure, '-') FROM research_runs ORDER BY id"),
              ElementsAre("1:interrupted", "2:model", "3:model", "4:model", "5:model", "6:-", "7:-", "8:-"));
}

TEST_F(Upgrade, RecordingsAt47GetTheirLineCountsPerSpeaker) {
  create_version_2(db);
  upgrade_until(db, 2, 47);
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200), (2, 300, 400), (3, 500, NULL);
    INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) VALUES
      (1, 0, 'a', 'system', 0, 1, 100, 'Ana', 'x'), (1, 1, 'b', 'system', 0, 1, 100, 'Ana', 'y'),
      (1, 2, 'c', 'system', 0, 1, 100, 'Bo', 'z'), (1, 3, 'd', 'system', 0, 1, 100, NULL, 'w'),
      (1, 4, 'e', 'system', 0, 1, 100, '  ', 'v'), (3, 0, 'a', 'system', 0, 1, 500, ' Ana', 'u');
  )sql");

  upgrade_until(db, 47, 48);

  EXPECT_EQ(count("PRAGMA user_version"), 48);
  // A NULL speaker and one of only spaces are counted together under the empty name, hence "1::2".
  // Other names are taken as they are, so ' Ana' keeps its leading space. Recording 2 has no lines
  // and therefore no entry, while the open recording 3 is counted.
  EXPECT_THAT(texts("SELECT session_id || ':' || speaker || ':' || lines FROM recording_line_counts "
                    "ORDER BY session_id, speaker"),
              ElementsAre("1::2", "1:Ana:2", "1:Bo:1", "3: Ana:1"));
}

// The counts as they stood, and the queue of the enrichment catch-up: a finished recording with windows
// left is due; one read to its end stays out unless a window failed, and then it waits out one back-off
// for any model; one without rows or still open stays out.
TEST_F(Upgrade, RecordingsAt49AreQueuedForEnrichmentAndCounted) {
  create_version_2(db);
  upgrade_until(db, 2, 49);
  // The cross join gives recordings 1, 2, 3 and 5 eight rows each, with indexes 0 to 7. Recordings
  // 4 and 6 are finished but have no rows, and recording 5 has rows but is still open.
  exec_sql(db, R"sql(
    INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200), (2, 300, 400), (3, 500, 600),
      (4, 700, 800), (5, 900, NULL), (6, 1000, 1100);
    INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text)
      SELECT s.id, n.i, 'u' || n.i, 'system', n.i, n.i + 1, 0, 'Ana', 'line'
      FROM (SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 5) s,
           (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL
            SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7) n;
    -- Eight rows: two windows a pass. 1 has one of facts recorded; 2 all, 3 all with one failed.
    INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, last_row, source_revision,
      protocol, outcome, attempts, facts) VALUES
      (1, 'facts', 0, 0, 8, 0, 'p', 'complete', 1, 0),
      (2, 'facts', 0, 0, 8, 0, 'p', 'complete', 1, 0), (2, 'facts', 1, 7, 7, 0, 'p', 'complete', 1, 0),
      (2, 'acts', 0, 0, 6, 0, 'p', 'complete', 1, 0), (2, 'acts', 1, 7, 7, 0, 'p', 'oversize', 0, 0),
      (3, 'facts', 0, 0, 8, 0, 'p', 'complete', 1, 0), (3, 'facts', 1, 7, 7, 0, 'p', 'failed', 2, 0),
      (3, 'acts', 0, 0, 6, 0, 'p', 'complete', 1, 0), (3, 'acts', 1, 7, 7, 0, 'p', 'complete', 1, 0);
    DELETE FROM index_outbox;
    INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (2, 1, 0), (9, 1, 0);
  )sql");

  upgrade_until(db, 49, 51);

  EXPECT_EQ(count("PRAGMA user_version"), 51);
  // Recording 2 is absent although one of its windows is 'oversize': that outcome counts as read,
  // unlike 'failed'. Recording 3 has one failure, an empty waiting_for and a retry time still
  // ahead, which the comparison turns into 1 so that the test does not depend on the clock.
  EXPECT_THAT(texts("SELECT session_id || ':' || coalesce(waiting_for, 'due') || ':' || failures || ':' || "
                    "(retry_at > unixepoch()) FROM memory_enrichment_queue ORDER BY session_id"),
              ElementsAre("1:due:0:0", "3::1:1"));
  // The queue count covers both seeded entries, including the one for session 9, which has no
  // recording. The other count takes in the open recording 5, so it is 4 and not 3.
  EXPECT_THAT(texts("SELECT name || '=' || value FROM store_counts ORDER BY name"),
              ElementsAre("index_queue=2", "recordings_with_rows=4"));
}

TEST_F(Upgrade, AStepThatStoppedHalfWayIsRepeatedWithoutError) {
  struct Case {
    const char* name;
    bool older_discover;  // start at 7 rather than 2
    std::int64_t version;
    const char* already_done;
  };
  // Each statement does part of a step's work without moving user_version, so the upgrade begins
  // that same step again. SQLite rejects adding a column that already exists, so a step has to
  // look at which columns are there before it adds them.
  const Case cases[] = {
      {"19→20 after adding the summary version", false, 19,
       "ALTER TABLE sessions ADD COLUMN summary_version INTEGER NOT NULL DEFAULT 0"},
      {"15→16 after two of its branch columns", true, 15,
       "ALTER TABLE research_branches ADD COLUMN requirement TEXT; "
       "ALTER TABLE research_branches ADD COLUMN answer_from TEXT NOT NULL DEFAULT ''"},
      {"12→13 after adding the answered column", true, 12,
       "ALTER TABLE research_runs ADD COLUMN answered TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The member is replaced, not shadowed by a local, because count and
    // expect_same_schema_as_fresh read db. All cases share one folder, so each needs a file name
    // of its own.
    db = corvalune::testing::open_plain(temp / (std::string(c.name) + ".db"));
    if (c.older_discover) {
      create_version_7(db);
      upgrade_until(db, 7, c.version);
    } else {
      create_version_2(db);
      upgrade_until(db, 2, c.version);
    }
    exec_sql(db, c.already_done);

    auto upgraded = upgrade_schema(db, c.version);
    ASSERT_TRUE(upgraded) << upgraded.error();
    EXPECT_EQ(count("PRAGMA user_version"), schema::kCurrentVersion);
    expect_same_schema_as_fresh();
  }
}

TEST_F(Upgrade, AFailedStepKeepsTheLastVersionAndNoneOfItsChanges) {
  struct Case {
    const char* name;
    std::int64_t version;
    const char* obstacle;  // an object in the way of the step
    const char* error;
    std::int64_t version_after;
    const char* not_created;
    const char* remove_obstacle;
  };
  // SQLite keeps tables and indexes in one namespace, so an index with the name of a future table
  // is enough to stop the step. The first case starts at 2 and ends at 3: the step to 3 has
  // already been committed when the next one fails. In the others the very first step fails and
  // the version does not move.
  const Case cases[] = {
      {"early script 3→4", 2, "CREATE TABLE index_outbox (x)",
       "migrate transcript database from schema 3: table index_outbox already exists", 3,
       "utterances_index_ai", "DROP TABLE index_outbox"},
      {"immediate step 27→28", 27, "CREATE INDEX summary_templates ON settings(value)",
       "add custom summary templates: there is already an index named summary_templates", 27,
       "summary_templates", "DROP INDEX summary_templates"},
      {"deferred step 33→34", 33, "CREATE INDEX workflow_automation ON settings(value)",
       "there is already an index named workflow_automation", 33, "workflow_arrivals",
       "DROP INDEX workflow_automation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db = corvalune::testing::open_plain(temp / (std::string(c.name) + ".db"));
    create_version_2(db);
    if (c.version > 2) upgrade_until(db, 2, c.version);
    exec_sql(db, c.obstacle);

    auto failed = upgrade_schema(db, c.version);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
    // The failed step must have ended its transaction itself, otherwise the statements below would
    // run inside it and the next attempt could not begin one.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count("PRAGMA user_version"), c.version_after);
    // Indexes are left out because the obstacle may carry the very name being looked for, as
    // summary_templates does in the second case.
    EXPECT_EQ(count(std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") + c.not_created +
                    "' AND type <> 'index'"),
              0);

    // The next attempt resumes from the version that was kept.
    exec_sql(db, c.remove_obstacle);
    ASSERT_TRUE(upgrade_schema(db, c.version_after));
    EXPECT_EQ(count("PRAGMA user_version"), schema::kCurrentVersion);
  }
}

TEST_F(Upgrade, VersionsOutsideTheChainAreRefused) {
  // The two values lie just outside the accepted range: 2 is the oldest version that the other
  // tests start from, and 54 is one above the current 53. Both 54 and the 53 in the message are
  // written out, so they have to be raised together with kCurrentVersion.
  for (std::int64_t version : {1, 54}) {
    auto refused = upgrade_schema(db, version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "unsupported transcript database schema " + std::to_string(version) + "; expected 53");
  }
}

}  // namespace
}  // namespace corvalune::store
