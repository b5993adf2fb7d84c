// The core schema pieces: recordings and their transcript, the search-index queue, Discover
// research runs, MCP clients and the MCP data revision, labels and chunk vectors.
//
// Every piece is fixed text with CREATE ... IF NOT EXISTS, so the upgrade steps can run a piece
// again on a database that already has part of it. Queueing and invalidation triggers insert with
// an upsert rather than INSERT OR IGNORE/REPLACE: a conflict clause on the statement that fires
// a trigger would override the trigger's own OR clause, but not its upsert.

#include <string>
#include <string_view>

#include "store/schema.h"
#include "store/schema_internal.h"

namespace corvalune::store {
namespace {

constexpr std::string_view kSettingsAndSessions = R"sql(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  title TEXT,
  calendar_key TEXT,
  calendar_title TEXT,
  calendar_agenda TEXT,
  calendar_participants TEXT,
  summary TEXT,
  summary_version INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  summary_updated_at INTEGER,
  summary_template TEXT,
  summary_template_origin TEXT,
  summary_written_template TEXT,
  origin TEXT,
  import_digest TEXT
);
)sql";

// Two recordings never share an import digest; any number have none.
constexpr std::string_view kImportDigestIndex = R"sql(CREATE UNIQUE INDEX IF NOT EXISTS sessions_import_digest
ON sessions(import_digest) WHERE import_digest IS NOT NULL;
)sql";

// Indexes that only speed up reads: the meetings list walks recordings newest first, and an import looks
// recordings up by their start time; a transcript is read a page at a time in spoken order (without
// utterances_in_order every page sorted all of its recording's rows, so a long meeting's first screen cost
// as much as reading all of it); a search reads the transcript rows behind each ranked chunk from the
// chunk's rows alone (its key's own index would leave one more page to read per chunk, in a cache that is
// cold for the first search after indexing). They hold no data and constrain nothing, so a database of any
// version gets them where they are missing (ensure_lookup_indexes) without a schema version of its own.
constexpr std::string_view kLookupIndexes = R"sql(CREATE INDEX IF NOT EXISTS sessions_by_start ON sessions(started_at, id);
CREATE INDEX IF NOT EXISTS utterances_in_order ON utterances(session_id, start_ms, idx);
CREATE INDEX IF NOT EXISTS index_chunk_rows_passages ON index_chunk_rows(chunk_id, row_position, session_id, stable_id);
)sql";

constexpr std::string_view kSummaryTemplateMeetings =
    R"sql(CREATE TABLE IF NOT EXISTS summary_template_meetings (
  title_key TEXT PRIMARY KEY,
  template TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kSummaryTemplates = R"sql(CREATE TABLE IF NOT EXISTS summary_templates (
  id TEXT PRIMARY KEY,
  definition TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kTranscript = R"sql(CREATE TABLE IF NOT EXISTS utterances (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  source TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  speaker TEXT,
  lang TEXT,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS utterances_by_session ON utterances(session_id);
CREATE INDEX IF NOT EXISTS utterances_by_ts ON utterances(ts);
CREATE UNIQUE INDEX IF NOT EXISTS utterances_by_stable_id ON utterances(session_id, stable_id);
CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts USING fts5(
  text,
  content='utterances',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS utterances_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO utterances_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS utterances_ad AFTER DELETE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS utterances_au AFTER UPDATE OF text ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO utterances_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS index_outbox (
  session_id INTEGER PRIMARY KEY,
  generation INTEGER NOT NULL CHECK(generation > 0),
  queued_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS index_chunk_rows (
  chunk_id TEXT NOT NULL,
  session_id INTEGER NOT NULL,
  row_position INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  word_start INTEGER NOT NULL,
  word_end INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, row_position),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS index_chunk_rows_by_session ON index_chunk_rows(session_id);
CREATE TABLE IF NOT EXISTS utterance_vectors (
  session_id INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  vector BLOB NOT NULL,
  text_digest BLOB,
  PRIMARY KEY (session_id, stable_id),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
)sql";

// Transcript changes queue only finished recordings, so nothing is re-indexed while recording.
constexpr std::string_view kIndexQueueTriggers = R"sql(CREATE TRIGGER IF NOT EXISTS utterances_index_ai
AFTER INSERT ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at)
    SELECT new.session_id, 1, unixepoch()
    WHERE EXISTS (SELECT 1 FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL)
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER IF NOT EXISTS utterances_index_ad
AFTER DELETE ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at)
    SELECT old.session_id, 1, unixepoch()
    WHERE EXISTS (SELECT 1 FROM sessions WHERE id = old.session_id AND ended_at IS NOT NULL)
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER IF NOT EXISTS utterances_index_au
AFTER UPDATE OF session_id, idx, stable_id, source, start_ms, end_ms, speaker, text ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at)
    SELECT new.session_id, 1, unixepoch()
    WHERE EXISTS (SELECT 1 FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL)
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
  INSERT INTO index_outbox(session_id, generation, queued_at)
    SELECT old.session_id, 1, unixepoch()
    WHERE old.session_id IS NOT new.session_id
      AND EXISTS (SELECT 1 FROM sessions WHERE id = old.session_id AND ended_at IS NOT NULL)
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER IF NOT EXISTS sessions_index_au
AFTER UPDATE OF ended_at, title, calendar_participants ON sessions
WHEN new.ended_at IS NOT NULL BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (new.id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
)sql";

// A deleted recording stays queued so the worker removes it from the index.
constexpr std::string_view kSessionsIndexDeleteTrigger = R"sql(CREATE TRIGGER IF NOT EXISTS sessions_index_ad
AFTER DELETE ON sessions BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (old.id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
)sql";

constexpr std::string_view kDiscover = R"sql(CREATE TABLE IF NOT EXISTS research_runs (
  id INTEGER PRIMARY KEY,
  created_at INTEGER NOT NULL,
  question TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  scope_sessions TEXT NOT NULL,
  state TEXT NOT NULL,
  detail TEXT,
  answer TEXT,
  answered_at INTEGER,
  model_passes INTEGER NOT NULL DEFAULT 0,
  parent_run_id INTEGER REFERENCES research_runs(id),
  resolved_question TEXT,
  answered TEXT,
  controller_action TEXT,
  clarification_prompt TEXT,
  clarification_choices TEXT NOT NULL DEFAULT '[]',
  recording_scope_searchable INTEGER NOT NULL DEFAULT 0,
  recording_scope_overview INTEGER NOT NULL DEFAULT 0,
  memory_snapshot TEXT,
  origin TEXT NOT NULL DEFAULT 'chat',
  failure TEXT
);
CREATE TABLE IF NOT EXISTS research_branches (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  branch_index INTEGER NOT NULL,
  label TEXT NOT NULL,
  queries TEXT NOT NULL,
  status TEXT NOT NULL,
  status_reason TEXT,
  rounds INTEGER NOT NULL DEFAULT 0,
  requirement TEXT,
  answer_from TEXT NOT NULL DEFAULT '',
  coverage TEXT NOT NULL DEFAULT '',
  repaired INTEGER NOT NULL DEFAULT 0,
  claim_act TEXT,
  claim_template TEXT,
  state_contract TEXT,
  answer_kind TEXT,
  subject_binding_mode TEXT NOT NULL DEFAULT 'none',
  subject_anchor TEXT,
  speaker_binding TEXT,
  speaker_anchor TEXT,
  timeframe TEXT,
  exhaustive_checked INTEGER NOT NULL DEFAULT 0,
  verified_quote TEXT,
  verified_conflict INTEGER NOT NULL DEFAULT 0,
  claim_relations TEXT NOT NULL DEFAULT '[]',
  evidence_assessment TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (run_id, branch_index)
);
CREATE TABLE IF NOT EXISTS research_statement_audits (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  branch_index INTEGER,
  audit_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS research_evidence (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  evidence_key TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  row_position INTEGER NOT NULL,
  session_id INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  word_start INTEGER NOT NULL,
  word_end INTEGER NOT NULL,
  score REAL NOT NULL,
  found_by TEXT NOT NULL DEFAULT 'similar',
  PRIMARY KEY (run_id, evidence_key, row_position),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS research_branch_evidence (
  run_id INTEGER NOT NULL,
  branch_index INTEGER NOT NULL,
  evidence_key TEXT NOT NULL,
  PRIMARY KEY (run_id, branch_index, evidence_key),
  FOREIGN KEY (run_id, branch_index) REFERENCES research_branches(run_id, branch_index) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS research_answer_sentences (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  text TEXT NOT NULL,
  evidence_keys TEXT NOT NULL,
  supported INTEGER NOT NULL,
  bullet INTEGER NOT NULL DEFAULT 0,
  reason TEXT,
  reason_sentence TEXT,
  rewrites TEXT,
  PRIMARY KEY (run_id, position)
);
CREATE TABLE IF NOT EXISTS research_controller_steps (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  step INTEGER NOT NULL,
  action TEXT NOT NULL,
  branch_index INTEGER,
  query TEXT,
  need TEXT,
  recording_ids TEXT NOT NULL DEFAULT '[]',
  evidence_keys TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (run_id, step)
);
)sql";

constexpr std::string_view kMcpClients = R"sql(CREATE TABLE IF NOT EXISTS mcp_clients (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  scopes TEXT NOT NULL,
  data_scope_kind TEXT NOT NULL
    CHECK(data_scope_kind IN ('since_authorized', 'all_history', 'date_range', 'selected_recordings')),
  data_scope_from INTEGER,
  data_scope_to INTEGER,
  expose_speaker_names INTEGER NOT NULL DEFAULT 1 CHECK(expose_speaker_names IN (0, 1)),
  authorized_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER
);
CREATE TABLE IF NOT EXISTS mcp_client_recordings (
  client_id TEXT NOT NULL REFERENCES mcp_clients(id) ON DELETE CASCADE,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (client_id, session_id)
);
CREATE INDEX IF NOT EXISTS mcp_client_recordings_by_session ON mcp_client_recordings(session_id);
CREATE TABLE IF NOT EXISTS mcp_audit_log (
  id INTEGER PRIMARY KEY,
  timestamp INTEGER NOT NULL,
  client_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  required_scope TEXT NOT NULL,
  recording_ids TEXT NOT NULL DEFAULT '[]',
  meeting_ids TEXT NOT NULL DEFAULT '[]',
  result_count INTEGER NOT NULL DEFAULT 0,
  bytes_returned INTEGER NOT NULL DEFAULT 0,
  success INTEGER NOT NULL CHECK(success IN (0, 1)),
  error_code TEXT,
  duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS mcp_audit_log_by_time ON mcp_audit_log(timestamp DESC);
CREATE INDEX IF NOT EXISTS mcp_audit_log_by_client ON mcp_audit_log(client_id, timestamp DESC);
)sql";

constexpr std::string_view kDropMcpRevisionTriggers = R"sql(DROP TRIGGER IF EXISTS sessions_mcp_revision_ai;
DROP TRIGGER IF EXISTS sessions_mcp_revision_ad;
DROP TRIGGER IF EXISTS sessions_mcp_revision_au;
DROP TRIGGER IF EXISTS utterances_mcp_revision_ai;
DROP TRIGGER IF EXISTS utterances_mcp_revision_ad;
DROP TRIGGER IF EXISTS utterances_mcp_revision_au;
)sql";

// Only finished recordings are visible to MCP clients, so only their changes move the revision.
constexpr std::string_view kMcpRevisionBody = R"sql(CREATE TRIGGER sessions_mcp_revision_ai
AFTER INSERT ON sessions WHEN new.ended_at IS NOT NULL BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
CREATE TRIGGER sessions_mcp_revision_ad
AFTER DELETE ON sessions WHEN old.ended_at IS NOT NULL BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
CREATE TRIGGER sessions_mcp_revision_au
AFTER UPDATE ON sessions WHEN old.ended_at IS NOT NULL OR new.ended_at IS NOT NULL BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
CREATE TRIGGER utterances_mcp_revision_ai
AFTER INSERT ON utterances
WHEN EXISTS (SELECT 1 FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL) BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
CREATE TRIGGER utterances_mcp_revision_ad
AFTER DELETE ON utterances
WHEN EXISTS (SELECT 1 FROM sessions WHERE id = old.session_id AND ended_at IS NOT NULL) BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
CREATE TRIGGER utterances_mcp_revision_au
AFTER UPDATE ON utterances
WHEN EXISTS (SELECT 1 FROM sessions WHERE id = old.session_id AND ended_at IS NOT NULL)
  OR EXISTS (SELECT 1 FROM sessions WHERE id = new.session_id AND ended_at IS NOT NULL) BEGIN
  UPDATE mcp_data_revision SET revision = revision + 1 WHERE singleton = 1;
END;
)sql";

constexpr std::string_view kMcpRevisionTable = R"sql(CREATE TABLE IF NOT EXISTS mcp_data_revision (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  revision INTEGER NOT NULL CHECK(revision > 0)
);
INSERT OR IGNORE INTO mcp_data_revision(singleton, revision) VALUES (1, 1);
)sql";

constexpr std::string_view kLabels = R"sql(CREATE TABLE IF NOT EXISTS session_labels (
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  label TEXT NOT NULL COLLATE NOCASE,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (session_id, label)
);
CREATE INDEX IF NOT EXISTS session_labels_label ON session_labels(label);
)sql";

// The labelled recordings of each label in the meetings list's order (newest first), so a page of a label
// is read from this index alone however many recordings carry it and wherever they lie in time: ordering
// the label's recordings by their start would read and sort all of them. Kept by triggers on the labels
// and the recordings; an import, which writes with the triggers off, writes its recordings' rows itself.
constexpr std::string_view kLabelOrder = R"sql(CREATE TABLE IF NOT EXISTS session_label_order (
  label TEXT NOT NULL COLLATE NOCASE,
  started_at INTEGER NOT NULL,
  session_id INTEGER NOT NULL,
  PRIMARY KEY (label, started_at, session_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS session_label_order_by_session ON session_label_order(session_id);
CREATE TRIGGER IF NOT EXISTS session_label_order_ai AFTER INSERT ON session_labels BEGIN
  INSERT OR IGNORE INTO session_label_order(label, started_at, session_id)
    SELECT new.label, started_at, id FROM sessions WHERE id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_label_order_ad AFTER DELETE ON session_labels BEGIN
  DELETE FROM session_label_order WHERE session_id = old.session_id AND label = old.label;
END;
CREATE TRIGGER IF NOT EXISTS session_label_order_au AFTER UPDATE OF session_id, label ON session_labels BEGIN
  DELETE FROM session_label_order WHERE session_id = old.session_id AND label = old.label;
  INSERT OR IGNORE INTO session_label_order(label, started_at, session_id)
    SELECT new.label, started_at, id FROM sessions WHERE id = new.session_id;
END;
CREATE TRIGGER IF NOT EXISTS session_label_order_started AFTER UPDATE OF started_at ON sessions BEGIN
  UPDATE session_label_order SET started_at = new.started_at WHERE session_id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS session_label_order_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM session_label_order WHERE session_id = old.id;
END;
)sql";

// How many transcript rows each recording holds, per speaker as written (the rows without a speaker, or
// with a blank one, under ''), so the meetings list shows a card's line count and speakers from a few
// rows however long the meeting: counting them from the transcript costs a read of every row. Kept by
// triggers on the transcript rows and the recordings; an import, which writes with the triggers off,
// writes its recordings' counts itself.
// Transcript lines of a recording that were lost before they could be saved (the disk refused them and
// the process ended first): the recording's page says so. `lines` is NULL when how many is not known.
constexpr std::string_view kLostLines = R"sql(CREATE TABLE IF NOT EXISTS recording_lost_lines (
  session_id INTEGER PRIMARY KEY,
  lines INTEGER
);
CREATE TRIGGER IF NOT EXISTS recording_lost_lines_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM recording_lost_lines WHERE session_id = old.id;
END;
)sql";

constexpr std::string_view kLineCounts = R"sql(CREATE TABLE IF NOT EXISTS recording_line_counts (
  session_id INTEGER NOT NULL,
  speaker TEXT NOT NULL,
  lines INTEGER NOT NULL,
  PRIMARY KEY (session_id, speaker)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS recording_line_counts_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO recording_line_counts(session_id, speaker, lines)
    VALUES (new.session_id, CASE WHEN TRIM(new.speaker) <> '' THEN new.speaker ELSE '' END, 1)
    ON CONFLICT(session_id, speaker) DO UPDATE SET lines = lines + 1;
END;
CREATE TRIGGER IF NOT EXISTS recording_line_counts_ad AFTER DELETE ON utterances BEGIN
  UPDATE recording_line_counts SET lines = lines - 1
   WHERE session_id = old.session_id AND speaker = CASE WHEN TRIM(old.speaker) <> '' THEN old.speaker ELSE '' END;
  DELETE FROM recording_line_counts
   WHERE session_id = old.session_id AND speaker = CASE WHEN TRIM(old.speaker) <> '' THEN old.speaker ELSE '' END
     AND lines <= 0;
END;
CREATE TRIGGER IF NOT EXISTS recording_line_counts_au AFTER UPDATE OF session_id, speaker ON utterances BEGIN
  UPDATE recording_line_counts SET lines = lines - 1
   WHERE session_id = old.session_id AND speaker = CASE WHEN TRIM(old.speaker) <> '' THEN old.speaker ELSE '' END;
  DELETE FROM recording_line_counts
   WHERE session_id = old.session_id AND speaker = CASE WHEN TRIM(old.speaker) <> '' THEN old.speaker ELSE '' END
     AND lines <= 0;
  INSERT INTO recording_line_counts(session_id, speaker, lines)
    VALUES (new.session_id, CASE WHEN TRIM(new.speaker) <> '' THEN new.speaker ELSE '' END, 1)
    ON CONFLICT(session_id, speaker) DO UPDATE SET lines = lines + 1;
END;
CREATE TRIGGER IF NOT EXISTS recording_line_counts_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM recording_line_counts WHERE session_id = old.id;
END;
)sql";

constexpr std::string_view kChunkVectors = R"sql(CREATE TABLE IF NOT EXISTS chunk_vectors (
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  digest BLOB NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (session_id, digest)
);
)sql";

}  // namespace

namespace schema_internal {

std::string_view index_queue_triggers() {
  return kIndexQueueTriggers;
}
std::string_view drop_mcp_revision_triggers() {
  return kDropMcpRevisionTriggers;
}
std::string_view import_digest_index() {
  return kImportDigestIndex;
}
std::string_view summary_template_meetings_table() {
  return kSummaryTemplateMeetings;
}
std::string_view summary_templates_table() {
  return kSummaryTemplates;
}

}  // namespace schema_internal

namespace schema {

std::string_view lookup_indexes_script() {
  return kLookupIndexes;
}

std::string_view recordings_script() {
  static const std::string text = [] {
    std::string script = "BEGIN;\n";
    for (std::string_view part :
         {kSettingsAndSessions, kImportDigestIndex, kSummaryTemplateMeetings, kSummaryTemplates, kTranscript,
          kIndexQueueTriggers, kSessionsIndexDeleteTrigger}) {
      script += part;
    }
    return script;
  }();
  return text;
}

std::string_view discover_script() {
  return kDiscover;
}

std::string_view mcp_clients_script() {
  return kMcpClients;
}

std::string_view mcp_revision_script() {
  static const std::string text =
      std::string(kMcpRevisionTable) + std::string(kDropMcpRevisionTriggers) + std::string(kMcpRevisionBody);
  return text;
}

std::string_view labels_script() {
  return kLabels;
}

std::string_view label_order_script() {
  return kLabelOrder;
}

std::string_view line_counts_script() {
  return kLineCounts;
}

std::string_view chunk_vector_script() {
  return kChunkVectors;
}

std::string_view lost_lines_script() {
  return kLostLines;
}

}  // namespace schema
}  // namespace corvalune::store
