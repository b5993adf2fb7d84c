// The feature schema pieces (workflows, memory, meeting tools, Discover chat documents,
// briefings), the fresh-database script assembled from every piece, and its runner.
//
// JSON read by triggers and the view is checked with json_valid first: a row holding malformed
// JSON must never make an unrelated write (a transcript edit, a document deletion) fail.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "store/schema.h"
#include "store/schema_internal.h"
#include "store/sqlite.h"

namespace corvalune::store {
namespace {

// Supplies the SQL for the feature tables and their triggers, joins it with the core pieces into
// one script, and runs that script in a single transaction on an empty database. Most upkeep then
// happens inside SQLite: a write to utterances or sessions fires triggers that delete the workflow
// runs, claims, acts and enrichment windows made from that recording and move the memory
// revisions. A piece whose triggers sit on another piece's table has to run after it. The
// functions at the end add or replace single parts of a database that already exists, and report
// failure through their Result.
constexpr std::string_view kWorkflowRuns = R"sql(CREATE TABLE IF NOT EXISTS workflow_definitions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  revision INTEGER NOT NULL,
  graph TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workflow_id INTEGER NOT NULL,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  revision INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL,
  graph TEXT NOT NULL,
  steps TEXT NOT NULL,
  error TEXT
);
CREATE INDEX IF NOT EXISTS workflow_runs_recent ON workflow_runs(id DESC);
)sql";

// A recording arrives once, when it is finished and has a transcript row, whichever comes last.
constexpr std::string_view kWorkflowAutomation = R"sql(CREATE TABLE IF NOT EXISTS workflow_arrivals (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO workflow_arrivals(session_id)
  SELECT id FROM sessions
  WHERE ended_at IS NOT NULL AND EXISTS (SELECT 1 FROM utterances WHERE session_id = sessions.id)
  ORDER BY id;
CREATE TRIGGER IF NOT EXISTS workflow_arrival_closed
AFTER UPDATE OF ended_at ON sessions WHEN new.ended_at IS NOT NULL BEGIN
  INSERT INTO workflow_arrivals(session_id)
    SELECT new.id WHERE EXISTS (SELECT 1 FROM utterances WHERE session_id = new.id)
    ON CONFLICT(session_id) DO NOTHING;
END;
CREATE TRIGGER IF NOT EXISTS workflow_arrival_text
AFTER INSERT ON utterances BEGIN
  INSERT INTO workflow_arrivals(session_id)
    SELECT new.session_id
    WHERE EXISTS (SELECT 1 FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL)
    ON CONFLICT(session_id) DO NOTHING;
END;
CREATE TABLE IF NOT EXISTS workflow_automation (
  workflow_id INTEGER PRIMARY KEY REFERENCES workflow_definitions(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 1,
  enabled INTEGER NOT NULL,
  mode TEXT NOT NULL,
  intent_rule TEXT NOT NULL,
  title_filter TEXT NOT NULL,
  interval_hours INTEGER NOT NULL,
  next_due INTEGER NOT NULL,
  cursor INTEGER NOT NULL,
  graph TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_run_inputs (
  run_id INTEGER PRIMARY KEY REFERENCES workflow_runs(id) ON DELETE CASCADE,
  origin TEXT NOT NULL,
  event_key TEXT UNIQUE,
  input TEXT NOT NULL DEFAULT '{}',
  dismissed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS workflow_run_sources (
  run_id INTEGER NOT NULL REFERENCES workflow_runs(id) ON DELETE CASCADE,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (run_id, session_id)
);
)sql";

// Not repeatable, unlike the CREATE ... IF NOT EXISTS pieces: SQLite has no such clause for ADD
// COLUMN and fails on a column that is already there. For the same reason these columns can't also
// be listed in the workflow_automation CREATE TABLE, since a fresh database runs both pieces. Rows
// already in the table take the defaults, which SQLite requires for an added NOT NULL column.
constexpr std::string_view kWorkflowAutomationColumns =
    R"sql(ALTER TABLE workflow_automation ADD COLUMN intent_condition TEXT NOT NULL DEFAULT '';
ALTER TABLE workflow_automation ADD COLUMN label_filter TEXT NOT NULL DEFAULT '';
ALTER TABLE workflow_automation ADD COLUMN meeting_scope TEXT NOT NULL DEFAULT 'new';
)sql";

// A run is delivered once a step recorded an action-item delivery; only undelivered runs are
// dropped when a meeting they were made from changes. A run that waits for the person (an approval,
// a service review) counts as delivered too: what they are reviewing stays theirs to finish or
// reject, whatever changed in the meeting since. The steps document is an object keyed by node id;
// json_each walks its values (an array's elements too, for old rows).
// The view's name and body, without the statement's opening words: SQLite keeps "CREATE VIEW "
// followed by exactly this text in sqlite_master, which is how an outdated view is recognised.
constexpr std::string_view kWorkflowDeliveryViewBody = R"sql(workflow_run_delivered AS
  SELECT runs.id AS run_id,
         EXISTS (
           SELECT 1
           FROM json_each(CASE WHEN json_valid(runs.steps) THEN runs.steps END) AS step
           WHERE CASE WHEN step.type = 'object'
                      THEN json_extract(step.value, '$.output.action_item.delivery') END IS NOT NULL
         ) OR runs.status IN ('awaiting_approval', 'awaiting_action') AS delivered
  FROM workflow_runs AS runs)sql";

// These reach runs through workflow_run_sources, so a run made from recordings 3 and 5 goes when
// either changes. workflow_batch_session drops even delivered runs, and must fire BEFORE the
// delete: the link rows cascade away with the recording, and an AFTER trigger would no longer find
// the runs. The delete trigger on utterances tests delivery like the others. A steps value that is
// not valid JSON counts as holding no delivery, so such a run is kept only by its status. Changes
// to a recording's title or a row's speaker leave runs alone.
constexpr std::string_view kWorkflowDeliveryTriggers =
    R"sql(CREATE TRIGGER IF NOT EXISTS workflow_batch_insert
AFTER INSERT ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id = new.session_id)
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_batch_update
AFTER UPDATE OF text, session_id ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE id IN (SELECT run_id FROM workflow_run_sources
               WHERE session_id = old.session_id OR session_id = new.session_id)
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_batch_delete
BEFORE DELETE ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id = old.session_id)
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_batch_session
BEFORE DELETE ON sessions BEGIN
  DELETE FROM workflow_runs
  WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id = old.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_batch_metadata
AFTER UPDATE OF calendar_title, calendar_agenda, calendar_participants, ended_at ON sessions BEGIN
  DELETE FROM workflow_runs
  WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id = new.id)
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
)sql";

// The same rule for the one recording named in workflow_runs.session_id, whether or not it is also
// listed in workflow_run_sources. A row moved from recording 1 to recording 2 drops the
// undelivered runs of both. There is no trigger for a deleted recording because the foreign key on
// workflow_runs already cascades. The bodies read workflow_run_delivered, so that view has to
// exist whenever utterances or these session columns are written.
constexpr std::string_view kWorkflowSourceTriggers = R"sql(CREATE TRIGGER IF NOT EXISTS workflow_source_insert
AFTER INSERT ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE session_id = new.session_id
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_source_update
AFTER UPDATE OF text, session_id ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE (session_id = old.session_id OR session_id = new.session_id)
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_source_delete
AFTER DELETE ON utterances BEGIN
  DELETE FROM workflow_runs
  WHERE session_id = old.session_id
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
CREATE TRIGGER IF NOT EXISTS workflow_meeting_update
AFTER UPDATE OF calendar_title, calendar_agenda, calendar_participants, ended_at ON sessions BEGIN
  DELETE FROM workflow_runs
  WHERE session_id = new.id
    AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id);
END;
)sql";

// memory_state is a single row holding both counters; running the piece again leaves their values
// alone because of the OR IGNORE. Deleting a claim cascades into memory_sources, but deleting a
// source row does not delete its claim, which is why the invalidation triggers delete claims
// explicitly. memory_claim_index is an external-content index: it keeps no copy of the claim text
// and does not follow the table unless triggers write to it. memory_acts refers to rows by
// stable_id without a foreign key to utterances, so its cleanup on transcript changes also rests
// on triggers.
constexpr std::string_view kMemoryTables = R"sql(CREATE TABLE IF NOT EXISTS memory_state (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  source_revision INTEGER NOT NULL,
  ledger_revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO memory_state(id, source_revision, ledger_revision) VALUES (1, 0, 0);
CREATE TABLE IF NOT EXISTS memory_session_versions (
  session_id INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  source_revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_claims (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  fingerprint TEXT NOT NULL UNIQUE,
  learned_at INTEGER NOT NULL DEFAULT (unixepoch()),
  learned_revision INTEGER NOT NULL,
  payload TEXT NOT NULL,
  subject TEXT NOT NULL,
  property TEXT NOT NULL,
  value TEXT NOT NULL,
  status TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  source_text TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS memory_sources (
  claim_id INTEGER NOT NULL REFERENCES memory_claims(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  utterance_id INTEGER NOT NULL REFERENCES utterances(id) ON DELETE CASCADE,
  PRIMARY KEY (claim_id, position)
);
CREATE INDEX IF NOT EXISTS memory_sources_session ON memory_sources(session_id);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_claim_index USING fts5(
  subject, property, value, status, timeframe, source_text,
  content='memory_claims',
  content_rowid='id'
);
CREATE TABLE IF NOT EXISTS memory_enrichment_windows (
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  pass TEXT NOT NULL DEFAULT 'facts',
  window_index INTEGER NOT NULL,
  first_row INTEGER NOT NULL,
  last_row INTEGER NOT NULL,
  source_revision INTEGER NOT NULL,
  protocol TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK(outcome IN ('complete', 'capped', 'failed', 'oversize')),
  attempts INTEGER NOT NULL,
  facts INTEGER NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (session_id, pass, window_index)
);
CREATE TABLE IF NOT EXISTS memory_acts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  stable_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  quote TEXT NOT NULL,
  responds_to TEXT NOT NULL DEFAULT '[]',
  refused_links INTEGER NOT NULL DEFAULT 0,
  needs_context INTEGER NOT NULL DEFAULT 0,
  replaces TEXT NOT NULL DEFAULT '[]',
  window_index INTEGER NOT NULL,
  source_revision INTEGER NOT NULL,
  protocol TEXT NOT NULL,
  UNIQUE (session_id, stable_id, kind, state, quote)
);
)sql";

// The claims' full-text index follows the table: a claim's entry is added as the claim is written and
// taken out (by the index's own 'delete' command, which needs the old values) when it changes or goes.
constexpr std::string_view kClaimIndexAdd =
    R"sql(  INSERT INTO memory_claim_index(rowid, subject, property, value, status, timeframe, source_text)
  VALUES (new.id, new.subject, new.property, new.value, new.status, new.timeframe, new.source_text);
)sql";
// The first column, named after the table itself, carries the command. The values must match what
// was indexed; passing the new ones would leave the old words findable under this rowid.
constexpr std::string_view kClaimIndexRemove =
    R"sql(  INSERT INTO memory_claim_index(memory_claim_index, rowid, subject, property, value, status, timeframe,
                                 source_text)
  VALUES ('delete', old.id, old.subject, old.property, old.value, old.status, old.timeframe,
          old.source_text);
)sql";

// Builds the three triggers from the two shared statements, so a column added to the index has to
// be added to both statements and to the table. Write a changed claim with UPDATE or an upsert
// rather than REPLACE: SQLite fires delete triggers for a replaced row only when
// recursive_triggers is on, and the old entry would otherwise stay in the index.
std::string memory_claim_index_triggers() {
  // In the update trigger the removal {1} comes before the addition {0}. When a value changes from
  // blue to green, the entry for blue is taken out under the rowid first, then green is added
  // under the same rowid.
  return fmt::format(R"sql(CREATE TRIGGER IF NOT EXISTS memory_claim_insert
AFTER INSERT ON memory_claims BEGIN
{0}END;
CREATE TRIGGER IF NOT EXISTS memory_claim_delete
AFTER DELETE ON memory_claims BEGIN
{1}END;
CREATE TRIGGER IF NOT EXISTS memory_claim_update
AFTER UPDATE ON memory_claims BEGIN
{1}{0}END;
)sql",
                     kClaimIndexAdd, kClaimIndexRemove);
}

// Memory derived from a recording never outlives a change of that recording: its claims go, and
// both revisions move. A recording's version row is written only while the recording exists
// (deleting a recording cascades into its transcript rows after the recording row is gone).
std::string memory_invalidation_triggers() {
  // Each trigger moves both revisions, then gives the changed row's recording the new source revision
  // (the recording an old row belonged to only while it still exists).
  constexpr std::string_view revisions_move =
      R"sql(  UPDATE memory_state SET source_revision = source_revision + 1, ledger_revision = ledger_revision + 1
  WHERE id = 1;
)sql";
  // {0} becomes the expression that names the recording, new.session_id or new.id. The statement
  // has to follow revisions_move, because it copies the counter after it moved: if source_revision
  // goes from 7 to 8, the recording gets 8. Both the insert and the upsert's update fire the
  // triggers on memory_session_versions that queue a finished recording for enrichment. The WHERE
  // is also needed by the parser, which without it could read ON CONFLICT after a SELECT as a join
  // condition.
  constexpr std::string_view version_of =
      R"sql(  INSERT INTO memory_session_versions(session_id, source_revision)
    SELECT {0}, source_revision FROM memory_state WHERE id = 1
    ON CONFLICT(session_id) DO UPDATE SET source_revision = excluded.source_revision;
)sql";
  // The EXISTS test matters during a cascade: the sessions row is already gone when its utterances
  // are deleted, and a version row for it would break the foreign key. This text has no
  // placeholder and is passed on as it stands.
  constexpr std::string_view version_of_old =
      R"sql(  INSERT INTO memory_session_versions(session_id, source_revision)
    SELECT old.session_id, source_revision FROM memory_state
    WHERE id = 1 AND EXISTS (SELECT 1 FROM sessions WHERE id = old.session_id)
    ON CONFLICT(session_id) DO UPDATE SET source_revision = excluded.source_revision;
)sql";
  // {0} moves the revisions, {1} and {2} version the new and old row's recording, and {3} versions
  // an edited recording. Both delete triggers run BEFORE, since the cascade would remove the
  // memory_sources rows that lead to the claims. A claim drawn from several recordings goes when
  // one of them changes. The revisions mark change and do not count edits: deleting a recording
  // with three rows moves each by four, once for the recording and once per cascaded row.
  return fmt::format(R"sql(CREATE TRIGGER IF NOT EXISTS memory_source_insert
AFTER INSERT ON utterances BEGIN
  DELETE FROM memory_claims
  WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id = new.session_id);
{0}{1}END;
CREATE TRIGGER IF NOT EXISTS memory_source_update
AFTER UPDATE ON utterances BEGIN
  DELETE FROM memory_claims
  WHERE id IN (SELECT claim_id FROM memory_sources
               WHERE session_id = old.session_id OR session_id = new.session_id);
{0}{2}{1}END;
CREATE TRIGGER IF NOT EXISTS memory_source_delete
BEFORE DELETE ON utterances BEGIN
  DELETE FROM memory_claims
  WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id = old.session_id);
{0}{2}END;
CREATE TRIGGER IF NOT EXISTS memory_session_delete
BEFORE DELETE ON sessions BEGIN
  DELETE FROM memory_claims WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id = old.id);
{0}END;
CREATE TRIGGER IF NOT EXISTS memory_session_update
AFTER UPDATE OF title, started_at, ended_at, calendar_title, calendar_agenda, calendar_participants
ON sessions BEGIN
  DELETE FROM memory_claims WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id = new.id);
{0}{3}END;
)sql",
                     revisions_move, fmt::format(version_of, "new.session_id"), version_of_old,
                     fmt::format(version_of, "new.id"));
}

// A recording's rows in `table` (derived from its transcript and meeting details) are dropped whenever
// those change, so they are made afresh; the triggers are named `prefix`_insert, _update, _delete and
// _session.
std::string derived_rows_triggers(std::string_view prefix, std::string_view table) {
  // Both names are pasted into the SQL unquoted, so they must be plain identifiers, and the table
  // needs a session_id column. Each prefix must be unique: with IF NOT EXISTS, a second table
  // under a used prefix would silently get no triggers. For example, memory_windows yields
  // memory_windows_insert on utterances. Deleting a recording is not handled here; the two tables
  // passed in have a cascading foreign key to sessions, and another table would need the same.
  return fmt::format(R"sql(CREATE TRIGGER IF NOT EXISTS {0}_insert
AFTER INSERT ON utterances BEGIN
  DELETE FROM {1} WHERE session_id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS {0}_update
AFTER UPDATE ON utterances BEGIN
  DELETE FROM {1} WHERE session_id = old.session_id OR session_id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS {0}_delete
BEFORE DELETE ON utterances BEGIN
  DELETE FROM {1} WHERE session_id = old.session_id;
END;
CREATE TRIGGER IF NOT EXISTS {0}_session
AFTER UPDATE OF title, started_at, ended_at, calendar_title, calendar_agenda, calendar_participants
ON sessions BEGIN
  DELETE FROM {1} WHERE session_id = new.id;
END;
)sql",
                     prefix, table);
}

// The unique pair lets one digest be stored once per recording, while another recording may hold
// the same digest. Deleting a meeting_documents row, directly or by the cascade from its
// recording, also fires discover_meeting_document_deleted, which empties the Discover ledgers that
// name that recording.
constexpr std::string_view kMeetingEdits = R"sql(CREATE TABLE IF NOT EXISTS meeting_summary_edits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  sources TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS meeting_summary_edits_session ON meeting_summary_edits(session_id, id);
CREATE TABLE IF NOT EXISTS meeting_documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  digest TEXT NOT NULL,
  original BLOB NOT NULL,
  markdown TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  UNIQUE (session_id, digest)
);
)sql";

// A client_request_id can be used once per recording: a second turn with the same id in recording
// 4 is refused, but recording 5 may use it. SQLite treats NULLs as distinct in a unique
// constraint, so any number of turns may have no id. parent_run_id has no foreign key, so the
// database does not check that it points at an existing row.
constexpr std::string_view kMeetingChat = R"sql(CREATE TABLE IF NOT EXISTS meeting_chat_drafts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  instruction TEXT NOT NULL,
  text TEXT NOT NULL,
  sources TEXT NOT NULL,
  summary_revision TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS meeting_chat_turns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  client_request_id TEXT,
  parent_run_id INTEGER,
  instruction TEXT NOT NULL,
  state TEXT NOT NULL,
  reply TEXT,
  error TEXT,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  UNIQUE (session_id, client_request_id)
);
)sql";

// A chat's attached files live as long as some run of that chat keeps a ledger.
constexpr std::string_view kDiscoverDocuments = R"sql(CREATE TABLE IF NOT EXISTS discover_chat_documents (
  id INTEGER PRIMARY KEY,
  chat_key TEXT NOT NULL,
  name TEXT NOT NULL,
  digest TEXT NOT NULL,
  original BLOB NOT NULL,
  markdown TEXT NOT NULL,
  UNIQUE (chat_key, digest)
);
CREATE INDEX IF NOT EXISTS discover_chat_documents_chat ON discover_chat_documents(chat_key);
CREATE TABLE IF NOT EXISTS discover_selected_context (
  run_id INTEGER PRIMARY KEY REFERENCES research_runs(id) ON DELETE CASCADE,
  chat_key TEXT NOT NULL,
  ledger TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS discover_meeting_document_deleted
AFTER DELETE ON meeting_documents BEGIN
  UPDATE discover_selected_context
  SET ledger = json_set(ledger, '$.state', 'invalidated', '$.sections', json('[]'), '$.findings', json('[]'))
  WHERE CASE WHEN json_valid(ledger) THEN json_extract(ledger, '$.documents[0].meeting_id') END
        = old.session_id;
END;
CREATE TRIGGER IF NOT EXISTS discover_context_deleted
AFTER DELETE ON discover_selected_context
WHEN NOT EXISTS (SELECT 1 FROM discover_selected_context WHERE chat_key = old.chat_key) BEGIN
  DELETE FROM discover_chat_documents WHERE chat_key = old.chat_key;
END;
)sql";

// There is one row per event_key, so storing a newer result means replacing or updating the row.
// Nothing links it to sessions, and no trigger here clears it when a recording changes.
constexpr std::string_view kBriefings = R"sql(CREATE TABLE IF NOT EXISTS meeting_briefings (
  event_key TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  result TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
)sql";

}  // namespace

namespace schema {

// Creates workflow_definitions as well as the runs; workflow_automation refers to both tables, so
// this piece goes first.
std::string_view workflow_runs_script() {
  return kWorkflowRuns;
}

// Besides the tables, this fills workflow_arrivals from recordings already present. On an empty
// arrivals table, finished recordings 2, 5 and 9 with text get seq 1, 2 and 3. If 5 has no rows
// yet it is skipped and arrives with its first inserted row. A repeat run skips recordings that
// have already arrived.
std::string_view workflow_automation_script() {
  return kWorkflowAutomation;
}

std::string_view workflow_automation_columns() {
  return kWorkflowAutomationColumns;
}

std::string_view workflow_delivery_script() {
  // The joined text is kept in a static string because the function returns a view; a view of a
  // temporary would dangle once the function returned.
  static const std::string text =
      std::string(workflow_delivery_view_script()) + std::string(kWorkflowDeliveryTriggers);
  return text;
}

// IF NOT EXISTS leaves an outdated view in place, so an edited body reaches an existing database
// only through refresh_workflow_delivery_view, which drops the old view first.
std::string_view workflow_delivery_view_script() {
  static const std::string text =
      "CREATE VIEW IF NOT EXISTS " + std::string(kWorkflowDeliveryViewBody) + ";\n";
  return text;
}

// Gives the text as SQLite stores it, without IF NOT EXISTS and the closing semicolon. If either
// were included, the comparison in refresh_workflow_delivery_view would never match and the view
// would be replaced on every call.
std::string workflow_delivery_view_definition() {
  return "CREATE VIEW " + std::string(kWorkflowDeliveryViewBody);
}

std::string_view workflow_source_trigger_script() {
  return kWorkflowSourceTriggers;
}

std::string_view memory_script() {
  // Tables come first because SQLite refuses to create a trigger on a table that does not exist.
  // The text opens no transaction of its own, so whoever runs it decides what commits together
  // with it.
  static const std::string text = std::string(kMemoryTables) + memory_claim_index_triggers() +
                                  memory_invalidation_triggers() +
                                  derived_rows_triggers("memory_windows", "memory_enrichment_windows") +
                                  derived_rows_triggers("memory_acts", "memory_acts");
  return text;
}

std::string_view meeting_edits_script() {
  return kMeetingEdits;
}

std::string_view meeting_chat_script() {
  return kMeetingChat;
}

// Run it after meeting_edits_script, as one trigger sits on meeting_documents. That trigger looks
// only at the first document in a ledger, and matches by recording rather than by document, so
// deleting one of a recording's files invalidates ledgers built on another file of the same
// recording. The json_valid guard makes a malformed ledger compare as NULL, so json_set is never
// applied to it.
std::string_view discover_documents_script() {
  return kDiscoverDocuments;
}

std::string_view briefings_script() {
  return kBriefings;
}

std::string fresh_database_script() {
  std::string script;
  for (std::string_view piece : {
           // Must stay first: its text begins with the BEGIN that the closing COMMIT belongs to.
           // Later entries also depend on order: label_order needs the labels table, the backlog
           // counts need index_outbox and recording_line_counts, and the enrichment queue needs
           // memory_session_versions.
           recordings_script(),
           lookup_indexes_script(),
           discover_script(),
           mcp_clients_script(),
           mcp_revision_script(),
           labels_script(),
           label_order_script(),
           line_counts_script(),
           chunk_vector_script(),
           workflow_runs_script(),
           workflow_automation_script(),
           workflow_automation_columns(),
           workflow_delivery_script(),
           workflow_source_trigger_script(),
           memory_script(),
           meeting_edits_script(),
           meeting_chat_script(),
           discover_documents_script(),
           briefings_script(),
           lost_lines_script(),
           backlog_counts_script(),
           enrichment_queue_script(),
       }) {
    script += piece;
  }
  // user_version is written inside the same transaction, so the version and the schema become
  // visible together; a script that stops earlier leaves the version as it was.
  script += "PRAGMA user_version = " + std::to_string(kCurrentVersion) + ";\nCOMMIT;\n";
  return script;
}

}  // namespace schema

// Call it with no transaction open, because the script starts its own and SQLite does not nest
// BEGIN.
Result<void> create_fresh_schema(Connection& db) {
  auto created = db.execute_batch(schema::fresh_database_script());
  if (!created) {
    // A statement that fails partway leaves the script's transaction open, since the COMMIT at the
    // end was not reached. Rolling back removes the pieces already created.
    db.rollback_quietly();
    return fail(uncoded, schema_internal::describe("create schema: {}", created.error().text()));
  }
  return ok();
}

// Does nothing when the table is present, whatever rows it holds. TRY returns from the inner
// lambda, so a failed check and a failed fill both come back with the same message prefix.
Result<void> ensure_label_order(Connection& db) {
  auto created = [&]() -> Result<void> {
    {
      // The block ends the reading statement's scope before the write transaction begins.
      auto present = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND "
                                    "name = 'session_label_order')"));
      if (TRY(present.step()) && present.column_int64(0) != 0) return ok();
    }
    // Takes the write lock at once, so no other connection can change labels between the creation
    // of the triggers and the copy of the existing labels.
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    // The triggers cover labels written from now on, and the SELECT covers those already there.
    // Both must commit with the table: a table committed without its rows would pass the presence
    // check next time and never be filled. OR IGNORE keeps the copy harmless if another connection
    // filled the table after the check.
    auto filled = db.execute_batch(std::string(schema::label_order_script()) +
                                   "INSERT OR IGNORE INTO session_label_order(label, started_at, session_id) "
                                   "SELECT l.label, s.started_at, s.id FROM session_labels l "
                                   "JOIN sessions s ON s.id = l.session_id;"
                                   "COMMIT;");
    if (!filled) db.rollback_quietly();
    return filled;
  }();
  if (!created) return fail(uncoded, schema_internal::describe("create label order: {}", created.error().text()));
  return ok();
}

Result<void> ensure_lookup_indexes(Connection& db) {
  // No transaction is opened here. Called outside one, each index commits by itself, so after a
  // failure the earlier indexes remain and the next call creates just the missing ones.
  if (auto created = db.execute_batch(std::string(schema::lookup_indexes_script())); !created) {
    return fail(uncoded, schema_internal::describe("create lookup indexes: {}", created.error().text()));
  }
  return ok();
}

Result<void> refresh_workflow_delivery_view(Connection& db) {
  auto replace = [&]() -> Result<void> {
    {
      auto statement = TRY(db.prepare(
          "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'workflow_run_delivered'"));
      // An exact text comparison: even a change of spacing in kWorkflowDeliveryViewBody causes a
      // replacement. A missing view gives no row, so it falls through and is created.
      if (TRY(statement.step()) && statement.column_text(0) == schema::workflow_delivery_view_definition()) {
        return ok();
      }
    }  // the reading statement is finished before the schema changes
    // Dropping and creating in one transaction keeps other connections from seeing a database
    // without the view, which the workflow triggers read on each transcript insert.
    return db.execute_batch("BEGIN IMMEDIATE;\nDROP VIEW IF EXISTS workflow_run_delivered;\n" +
                            std::string(schema::workflow_delivery_view_script()) + "COMMIT;\n");
  };
  if (auto replaced = replace(); !replaced) {
    // The failure may also come from the read or from BEGIN itself, so there may be no transaction
    // to roll back at this point.
    db.rollback_quietly();
    return fail(uncoded, schema_internal::describe("replace workflow delivery view: {}", replaced.error().text()));
  }
  return ok();
}

}  // namespace corvalune::store
