// Steps 12→13 to 31→32. From here on a step never trusts the version alone: it reads the table's
// columns and adds only what is missing, so a step that stopped half-way (or a database from a
// build that used the same version for other changes) reaches the same end state when repeated.
// Every failure carries the step's own text.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/schema.h"
#include "store/schema_internal.h"
#include "store/sql.h"
#include "store/sqlite.h"

namespace corvalune::store::schema_internal {
namespace {

// Moves a transcript database from schema 12 to 32, one function per version, except that a single
// function brings any state of versions 20 to 24 to a complete 24. The steps share nothing but the
// database itself, and user_version is the last thing a step writes, so work that stops before the
// stamp is met again at the old version. They must run in version order, because later ones build
// on earlier columns: 24→25 reads the subject_anchor that 17→18 adds, and 30→31 reads the origin
// that 28→29 adds. Small helpers run the SQL and wrap each cause in the step's own text; from
// 25→26 on, the larger steps send one script that holds its own transaction.
struct NewColumn {
  std::string_view name;
  std::string_view definition;  // type and constraints, as ALTER TABLE ... ADD COLUMN takes them
  std::string_view failure;     // "{}" takes the cause
};

// Adds each missing column with a statement of its own. With `named_failure` ("...{}...: {}"),
// a failure names the column and then the cause instead of using the column's own text.
Result<void> add_missing_columns(Connection& db, std::string_view table, std::string_view read_failure,
                                 std::initializer_list<NewColumn> columns,
                                 std::string_view named_failure = {}) {
  // The columns are read once, before the first ALTER, so the names in one call must differ: a
  // name given twice would pass the check twice and fail on the second ALTER.
  auto present = table_columns(db, table);
  if (!present) return fail(uncoded, describe(read_failure, present.error().text()));
  for (const NewColumn& column : columns) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN and reports a duplicate as an error, so this skip
    // is what lets a step be repeated. If 13→14 stopped after controller_action, the next run adds
    // only the two clarification columns.
    if (has_column(*present, column.name)) continue;
    auto added =
        execute(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column.name, column.definition));
    // With a named failure the inner describe fills the first {} with the column and the outer one
    // fills the {} that remains with the cause, so "add sessions.{}: {}" becomes "add
    // sessions.created_at: " and then the database's text. The placeholders must keep that order.
    if (!added) {
      return fail(uncoded, named_failure.empty()
                      ? describe(column.failure, added.error().text())
                      : describe(describe(named_failure, column.name), added.error().text()));
    }
  }
  return ok();
}

// `failure` must hold a {} for the cause. `sql` may be a whole script; if the script opens its own
// transaction, its BEGIN and COMMIT have to be part of the text, since nothing is added around it
// here.
Result<void> run_with_failure(Connection& db, std::string_view sql, std::string_view failure) {
  auto ran = execute(db, sql);
  if (!ran) return fail(uncoded, describe(failure, ran.error().text()));
  return ok();
}

Result<void> stamp(Connection& db, std::int64_t version, std::string_view failure) {
  return run_with_failure(db, fmt::format("PRAGMA user_version = {};", version), failure);
}

// Spaces, tabs and line breaks count as blank.
constexpr std::string_view kBlankCharacters = "char(32, 9, 10, 11, 12, 13)";

// research_controller_steps as it was first created; recording_ids follows at 14→15.
constexpr std::string_view kControllerStepsAt14 = R"sql(CREATE TABLE IF NOT EXISTS research_controller_steps (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  step INTEGER NOT NULL,
  action TEXT NOT NULL,
  branch_index INTEGER,
  query TEXT,
  need TEXT,
  evidence_keys TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (run_id, step)
);
PRAGMA user_version = 14;
)sql";

// Objects that versions 20 to 24 may or may not have, depending on the build that wrote them.
struct SchemaObject {
  std::string_view type;
  std::string_view name;
};
// Only presence by type and name is checked, not the definition. An entry that the scripts of the
// combined step do not create would keep its early return from being taken, and the whole
// reconciliation would run again on a finished 24.
constexpr SchemaObject kCombinedObjects[] = {
    {"table", "research_runs"},
    {"table", "research_branches"},
    {"table", "research_evidence"},
    {"table", "research_branch_evidence"},
    {"table", "research_answer_sentences"},
    {"table", "research_controller_steps"},
    {"table", "mcp_clients"},
    {"table", "mcp_client_recordings"},
    {"table", "mcp_audit_log"},
    {"table", "mcp_data_revision"},
    {"index", "mcp_client_recordings_by_session"},
    {"index", "mcp_audit_log_by_time"},
    {"index", "mcp_audit_log_by_client"},
    {"trigger", "sessions_mcp_revision_ai"},
    {"trigger", "sessions_mcp_revision_ad"},
    {"trigger", "sessions_mcp_revision_au"},
    {"trigger", "utterances_mcp_revision_ai"},
    {"trigger", "utterances_mcp_revision_ad"},
    {"trigger", "utterances_mcp_revision_au"},
};

// These names and the sessions columns added in step_combined_to_24 must stay the same set. One
// added there but left out here would let a version 24 without it pass as complete.
constexpr std::string_view kSessionTimestampColumns[] = {"created_at", "updated_at", "summary_updated_at"};
// The same pairing holds for the research_branches columns of the combined step. The first two
// also come from 18→19, but a database that arrives already stamped 20 to 24 may not have been
// through that step.
constexpr std::string_view kCompatibilityBranchColumns[] = {"verified_quote",  "verified_conflict",
                                                            "speaker_binding", "speaker_anchor",
                                                            "claim_relations", "evidence_assessment"};

// Runs with the MCP revision triggers dropped, so the backfill does not move the data revision.
const std::string& timestamp_backfill() {
  // Each update touches only rows still at the column's default (0 or NULL), so a repeat keeps
  // times already set. A recording with started_at 1000 and no ended_at gets 1000 for both
  // created_at and updated_at; with ended_at 1600, updated_at becomes 1600. summary_updated_at
  // stays NULL where the summary is missing or blank.
  static const std::string text = fmt::format(
      "UPDATE sessions SET created_at = started_at WHERE created_at = 0;\n"
      "UPDATE sessions SET updated_at = COALESCE(ended_at, started_at) WHERE updated_at = 0;\n"
      "UPDATE sessions SET summary_updated_at = COALESCE(ended_at, started_at)\n"
      "  WHERE summary_updated_at IS NULL AND summary IS NOT NULL AND trim(summary, {}) <> '';\n",
      kBlankCharacters);
  return text;
}

Result<bool> has_all(Connection& db, std::string_view table, std::span<const std::string_view> names,
                     std::string_view read_failure) {
  // A missing column is an answer (false), while a failed read is an error. The caller reconciles
  // on the first and stops on the second, so the two must not be merged.
  auto present = table_columns(db, table);
  if (!present) return fail(uncoded, describe(read_failure, present.error().text()));
  for (std::string_view name : names) {
    if (!has_column(*present, name)) return false;
  }
  return true;
}

// Closing step 25→26: recordings left open are closed at their last transcript row. The queue
// triggers are dropped around the closing update and created again in their current form, so
// the update queues nothing; each closed recording with rows is then queued once.
const std::string& close_open_recordings() {
  // The open ids are put in a temporary table first, because once ended_at is filled nothing in
  // sessions tells which recordings were open, and the queue insert still needs them. A recording
  // started at 100 with rows at 130 and 170 is closed at 170; one without rows has a NULL maximum,
  // is closed at 100 and is not queued. ON CONFLICT DO NOTHING leaves an entry already in the
  // queue with its own generation.
  static const std::string text = std::string(R"sql(BEGIN IMMEDIATE;
CREATE TEMP TABLE corvalune_open_sessions (id INTEGER PRIMARY KEY);
INSERT INTO corvalune_open_sessions(id) SELECT id FROM sessions WHERE ended_at IS NULL;
DROP TRIGGER IF EXISTS utterances_index_ai;
DROP TRIGGER IF EXISTS utterances_index_ad;
DROP TRIGGER IF EXISTS utterances_index_au;
DROP TRIGGER IF EXISTS sessions_index_au;
UPDATE sessions
SET ended_at = COALESCE((SELECT MAX(ts) FROM utterances WHERE session_id = sessions.id), started_at)
WHERE id IN (SELECT id FROM corvalune_open_sessions);
)sql") + std::string(index_queue_triggers()) +
                                  R"sql(INSERT INTO index_outbox(session_id, generation, queued_at)
  SELECT id, 1, unixepoch() FROM corvalune_open_sessions
  WHERE EXISTS (SELECT 1 FROM utterances WHERE session_id = corvalune_open_sessions.id)
  ON CONFLICT(session_id) DO NOTHING;
DROP TABLE temp.corvalune_open_sessions;
PRAGMA user_version = 26;
COMMIT;
)sql";
  return text;
}

}  // namespace

Result<void> step_12_to_13(Connection& db) {
  TRY(add_missing_columns(db, "research_runs", "read the Discover run columns: {}",
                          {{"answered", "TEXT", "add the answered column: {}"}}));
  // The column and the stamp are separate commits here. A stop between them leaves version 12 with
  // the column present, and the repeated step then only stamps.
  return stamp(db, 13, "stamp transcript database at schema 13: {}");
}

Result<void> step_13_to_14(Connection& db) {
  // SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL, hence the
  // '[]' for the choices. Existing runs read that default; the two nullable columns read NULL for
  // them.
  TRY(add_missing_columns(
      db, "research_runs", "read the Discover controller columns: {}",
      {{"controller_action", "TEXT", "add the controller action column: {}"},
       {"clarification_prompt", "TEXT", "add the clarification prompt column: {}"},
       {"clarification_choices", "TEXT NOT NULL DEFAULT '[]'", "add the clarification choices column: {}"}}));
  // The script ends with its own user_version = 14, so no stamp call follows. Its CREATE TABLE IF
  // NOT EXISTS passes over a table left by an earlier attempt.
  return run_with_failure(db, kControllerStepsAt14, "migrate transcript database to schema 14: {}");
}

Result<void> step_14_to_15(Connection& db) {
  TRY(add_missing_columns(
      db, "research_controller_steps", "read the Discover controller-step columns: {}",
      {{"recording_ids", "TEXT NOT NULL DEFAULT '[]'", "add controller recording targets: {}"}}));
  return stamp(db, 15, "stamp transcript database at schema 15: {}");
}

Result<void> step_15_to_16(Connection& db) {
  // The script goes before the column checks, so these read the tables as it leaves them: a column
  // it brought along is skipped, and only what an older table lacks is added.
  TRY(run_with_failure(db, schema::discover_script(), "materialize the resumable Discover ledger: {}"));
  TRY(add_missing_columns(
      db, "research_runs", "read resumable Discover-run columns: {}",
      {{"recording_scope_searchable", "INTEGER NOT NULL DEFAULT 0", "add searchable-scope state: {}"},
       {"recording_scope_overview", "INTEGER NOT NULL DEFAULT 0", "add overview-scope state: {}"}}));
  // The per-column texts are empty because the named failure at the end serves them all: a failure
  // on coverage reads "add Discover-branch column coverage: " and the cause. Without that last
  // argument the cause would be put into an empty text.
  TRY(add_missing_columns(db, "research_branches", "read resumable Discover-branch columns: {}",
                          {{"requirement", "TEXT", {}},
                           {"answer_from", "TEXT NOT NULL DEFAULT ''", {}},
                           {"coverage", "TEXT NOT NULL DEFAULT ''", {}},
                           {"repaired", "INTEGER NOT NULL DEFAULT 0", {}},
                           {"claim_act", "TEXT", {}},
                           {"claim_template", "TEXT", {}},
                           {"state_contract", "TEXT", {}},
                           {"exhaustive_checked", "INTEGER NOT NULL DEFAULT 0", {}}},
                          "add Discover-branch column {}: {}"));
  TRY(add_missing_columns(
      db, "research_evidence", "read resumable Discover-evidence columns: {}",
      {{"found_by", "TEXT NOT NULL DEFAULT 'similar'", "add Discover evidence provenance: {}"}}));
  return stamp(db, 16, "stamp transcript database at schema 16: {}");
}

Result<void> step_16_to_17(Connection& db) {
  TRY(add_missing_columns(db, "research_branches", "read Discover-branch answer columns: {}",
                          {{"answer_kind", "TEXT", "add branch answer kind: {}"}}));
  return stamp(db, 17, "stamp transcript database at schema 17: {}");
}

Result<void> step_17_to_18(Connection& db) {
  TRY(add_missing_columns(db, "research_branches", "read Discover-branch subject columns: {}",
                          {{"subject_anchor", "TEXT", "add branch subject anchor: {}"}}));
  return stamp(db, 18, "stamp transcript database at schema 18: {}");
}

Result<void> step_18_to_19(Connection& db) {
  TRY(add_missing_columns(
      db, "research_branches", "read Discover-branch verification columns: {}",
      {{"verified_quote", "TEXT", "add branch verified quote: {}"},
       {"verified_conflict", "INTEGER NOT NULL DEFAULT 0", "add branch verified-conflict state: {}"}}));
  return stamp(db, 19, "stamp transcript database at schema 19: {}");
}

Result<void> step_19_to_20(Connection& db) {
  TRY(add_missing_columns(
      db, "sessions", "read saved-summary version columns: {}",
      {{"summary_version", "INTEGER NOT NULL DEFAULT 0", "add saved-summary version: {}"}}));
  return stamp(db, 20, "stamp transcript database at schema 20: {}");
}

// Versions 20 to 24 were used by several builds for different changes: bring whatever is there
// to the union of them, unless the database is already a complete 24.
Result<void> step_combined_to_24(Connection& db) {
  // All inspection comes before BEGIN, so a complete database is left without a write and a failed
  // read leaves no transaction open.
  auto version = read_user_version(db);
  if (!version) return fail(uncoded, describe("read colliding transcript schema: {}", version.error().text()));
  const bool has_timestamps =
      TRY(has_all(db, "sessions", kSessionTimestampColumns, "read recording timestamp columns: {}"));
  const bool has_branch_columns = TRY(has_all(db, "research_branches", kCompatibilityBranchColumns,
                                              "read Discover compatibility columns: {}"));

  // The loop goes on after a missing object, so an inspection error on a later one is still
  // reported rather than hidden by an early exit.
  bool all_objects = true;
  for (const SchemaObject& object : kCombinedObjects) {
    auto exists = object_exists(db, object.type, object.name);
    if (!exists)
      return fail(uncoded, describe(describe("inspect schema object {}: {}", object.name), exists.error().text()));
    all_objects = all_objects && *exists;
  }
  bool revision_row = false;
  // Selecting from mcp_data_revision is an error when the table does not exist, so the row is
  // looked for only once every object is known to be there. Otherwise revision_row stays false,
  // which leads to the reconciliation anyway.
  if (all_objects) {
    auto exists = query_integer(db, "SELECT EXISTS(SELECT 1 FROM mcp_data_revision WHERE singleton = 1)");
    if (!exists) return fail(uncoded, describe("inspect MCP data revision: {}", exists.error().text()));
    revision_row = *exists != 0;
  }
  // The number 24 alone proves nothing, since several builds stamped it. A 24 that lacks a single
  // column, trigger or the revision row goes through the full path below, just as a 20 does.
  if (*version == 24 && has_timestamps && has_branch_columns && all_objects && revision_row) return ok();

  TRY(run_with_failure(db, "BEGIN", "start combined schema reconciliation: {}"));
  TRY(run_with_failure(db, schema::discover_script(), "materialize the Discover ledger: {}"));
  TRY(run_with_failure(db, schema::mcp_clients_script(), "materialize the MCP authorization ledger: {}"));
  // The triggers have to be gone before the backfill updates sessions. The drop is part of the
  // open transaction, so a rollback brings them back.
  TRY(run_with_failure(db, drop_mcp_revision_triggers(),
                       "suspend MCP revision triggers during backfill: {}"));
  // created_at and updated_at default to 0, the value the backfill looks for, so changing a
  // default here means changing its conditions too.
  TRY(add_missing_columns(db, "sessions", "read reconciled recording columns: {}",
                          {{"created_at", "INTEGER NOT NULL DEFAULT 0", {}},
                           {"updated_at", "INTEGER NOT NULL DEFAULT 0", {}},
                           {"summary_updated_at", "INTEGER", {}}},
                          "add sessions.{}: {}"));
  TRY(add_missing_columns(db, "research_branches", "read reconciled Discover columns: {}",
                          {{"verified_quote", "TEXT", {}},
                           {"verified_conflict", "INTEGER NOT NULL DEFAULT 0", {}},
                           {"speaker_binding", "TEXT", {}},
                           {"speaker_anchor", "TEXT", {}},
                           {"claim_relations", "TEXT NOT NULL DEFAULT '[]'", {}},
                           {"evidence_assessment", "TEXT NOT NULL DEFAULT '{}'", {}}},
                          "add research_branches.{}: {}"));
  TRY(run_with_failure(db, timestamp_backfill(), "backfill the combined transcript schema: {}"));
  // This script stands after the backfill so that a trigger it puts on sessions does not fire for
  // the backfilled rows. Moving it up would undo the drop above.
  TRY(run_with_failure(db, schema::mcp_revision_script(), "materialize the MCP revision ledger: {}"));
  TRY(run_with_failure(db, "PRAGMA user_version = 24;", "stamp the combined transcript schema: {}"));
  return run_with_failure(db, "COMMIT", "commit combined schema reconciliation: {}");
}

// A branch with a subject anchor binds to that identity; every other branch binds to nothing.
Result<void> step_24_to_25(Connection& db) {
  TRY(run_with_failure(db, "BEGIN", "start subject-binding migration: {}"));
  auto columns = table_columns(db, "research_branches");
  if (!columns) return fail(uncoded, describe("read Discover subject-binding columns: {}", columns.error().text()));
  // An anchor 'Ann' gives 'identity'; NULL, an empty text or one of only spaces and tabs gives
  // 'none'. The statement is built here and run only after the column is sure to exist.
  std::string repair = fmt::format(
      "UPDATE research_branches SET subject_binding_mode = CASE WHEN subject_anchor IS NOT NULL AND "
      "trim(subject_anchor, {}) <> '' THEN 'identity' ELSE 'none' END",
      kBlankCharacters);
  // A column already there may hold valid choices, so only NULL or unknown modes are repaired.
  // Without this WHERE, rows set to 'referent' would be overwritten, as the CASE never yields that
  // value. A column added just now holds 'none' in each row, so there the update covers the whole
  // table.
  if (has_column(*columns, "subject_binding_mode")) {
    repair +=
        " WHERE subject_binding_mode IS NULL OR subject_binding_mode NOT IN ('identity', 'referent', 'none')";
  } else {
    TRY(run_with_failure(
        db, "ALTER TABLE research_branches ADD COLUMN subject_binding_mode TEXT NOT NULL DEFAULT 'none';",
        "add Discover subject-binding mode: {}"));
  }
  TRY(run_with_failure(db, repair, "repair Discover subject-binding mode: {}"));
  TRY(stamp(db, 25, "stamp transcript database at schema 25: {}"));
  return run_with_failure(db, "COMMIT", "commit subject-binding migration: {}");
}

Result<void> step_25_to_26(Connection& db) {
  auto tables =
      query_integer(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('sessions', "
                    "'utterances', 'index_outbox')");
  if (!tables) return fail(uncoded, describe("inspect schema-25 transcript tables: {}", tables.error().text()));
  bool all_three = *tables == 3;
  // The closing script names all three tables and would fail if one were absent, so a partial
  // database gets the new version and no other change.
  if (!all_three) {
    return run_with_failure(db, "BEGIN IMMEDIATE;\nPRAGMA user_version = 26;\nCOMMIT;\n",
                            "stamp partial transcript database at schema 26: {}");
  }
  return run_with_failure(db, close_open_recordings(), "migrate transcript database to schema 26: {}");
}

Result<void> step_26_to_27(Connection& db) {
  auto columns = table_columns(db, "sessions");
  if (!columns) return fail(uncoded, describe("read schema-26 recording columns: {}", columns.error().text()));
  // The ALTERs, the table and the stamp go into one script, so they commit together. If only
  // summary_template exists, the script holds two ALTERs; existing recordings read NULL in the new
  // columns.
  std::string script = "BEGIN IMMEDIATE;\n";
  for (std::string_view name : {"summary_template", "summary_template_origin", "summary_written_template"}) {
    if (!has_column(*columns, name))
      script += fmt::format("ALTER TABLE sessions ADD COLUMN {} TEXT;\n", name);
  }
  script += summary_template_meetings_table();
  script += "PRAGMA user_version = 27;\nCOMMIT;\n";
  return run_with_failure(db, script, "add summary template state: {}");
}

Result<void> step_27_to_28(Connection& db) {
  std::string script = "BEGIN IMMEDIATE;\n";
  script += summary_templates_table();
  script += "PRAGMA user_version = 28;\nCOMMIT;\n";
  return run_with_failure(db, script, "add custom summary templates: {}");
}

Result<void> step_28_to_29(Connection& db) {
  auto columns = table_columns(db, "sessions");
  if (!columns) return fail(uncoded, describe("read schema-28 recording columns: {}", columns.error().text()));
  std::string script = "BEGIN IMMEDIATE;\n";
  for (std::string_view name : {"origin", "import_digest"}) {
    if (!has_column(*columns, name))
      script += fmt::format("ALTER TABLE sessions ADD COLUMN {} TEXT;\n", name);
  }
  // The index text follows the ALTERs because SQLite refuses an index on a column that does not
  // exist yet.
  script += import_digest_index();
  script += "PRAGMA user_version = 29;\nCOMMIT;\n";
  return run_with_failure(db, script, "add imported-recording provenance: {}");
}

Result<void> step_29_to_30(Connection& db) {
  TRY(add_missing_columns(db, "research_branches", "read Discover-branch timeframe column: {}",
                          {{"timeframe", "TEXT", "add branch timeframe: {}"}}));
  return stamp(db, 30, "stamp transcript database at schema 30: {}");
}

// Imported recordings get the label of the note-taker they came from. The labels are fixed
// literals; the primary key compares labels without letter case, so an existing label in any
// case is kept as it is.
Result<void> step_30_to_31(Connection& db) {
  // The labels script comes first because the inserts below write to session_labels. A recording
  // whose origin is NULL matches none of them and gets no label.
  std::string script = "BEGIN IMMEDIATE;\n";
  script += schema::labels_script();
  script +=
      R"sql(INSERT OR IGNORE INTO session_labels(session_id, label) SELECT id, 'Otter.ai' FROM sessions WHERE origin = 'otter';
INSERT OR IGNORE INTO session_labels(session_id, label) SELECT id, 'Granola' FROM sessions WHERE origin = 'granola';
INSERT OR IGNORE INTO session_labels(session_id, label) SELECT id, 'Fireflies.ai' FROM sessions WHERE origin = 'fireflies';
INSERT OR IGNORE INTO session_labels(session_id, label) SELECT id, 'Zoom' FROM sessions WHERE origin = 'zoom';
PRAGMA user_version = 31;
COMMIT;
)sql";
  return run_with_failure(db, script, "migrate transcript database from schema 30: {}");
}

Result<void> step_31_to_32(Connection& db) {
  constexpr std::string_view kFailure = "migrate transcript database from schema 31: {}";
  auto columns = table_columns(db, "utterance_vectors");
  if (!columns) return fail(uncoded, describe(kFailure, columns.error().text()));
  std::string script = "BEGIN IMMEDIATE;\n";
  // An SQLite table has at least one column, so an empty list means there is no utterance_vectors
  // table, and an ALTER on it would fail the whole script. Where the table exists, its old rows
  // read NULL as their text_digest.
  if (!columns->empty() && !has_column(*columns, "text_digest")) {
    script += "ALTER TABLE utterance_vectors ADD COLUMN text_digest BLOB;\n";
  }
  script += schema::chunk_vector_script();
  script += "PRAGMA user_version = 32;\nCOMMIT;\n";
  return run_with_failure(db, script, kFailure);
}

}  // namespace corvalune::store::schema_internal
