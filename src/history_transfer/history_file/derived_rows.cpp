#include "history_transfer/history_file/derived_rows.h"

#include <initializer_list>
#include <string>

#include "base/ignore_failure.h"
#include "store/full_text.h"

namespace corvalune::store::transfer {
namespace {

// Runs a statement with ?1, ?2 … bound to `values` in order.
Result<void> run(StoreWriter& store, const std::string& sql, std::initializer_list<std::int64_t> values) {
  auto* statement = TRY(store.statement(sql));
  int index = 0;
  for (std::int64_t value : values) TRY(store_step(statement->bind(++index, value)));
  TRY(store_step(statement->execute()));
  return ok();
}

// The recording row itself (sessions_mcp_revision_ai) and each of its transcript rows
// (utterances_mcp_revision_ai) count once in the MCP data revision while the recording has an end.
constexpr const char* kMcpRevision =
    "UPDATE mcp_data_revision SET revision = revision + ?1 WHERE singleton = 1";
// utterances_index_ai: one generation per row of a recording that has an end.
constexpr const char* kIndexQueue =
    "INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (?1, ?2, unixepoch()) "
    "ON CONFLICT(session_id) DO UPDATE SET generation = generation + ?2, queued_at = excluded.queued_at";
// workflow_arrival_text: the first row of a recording that has an end arrives. Every later row tries
// again, and each try takes a number of the table's AUTOINCREMENT sequence even though it changes
// nothing else, so the sequence moves on by one for each of them.
constexpr const char* kArrival =
    "INSERT INTO workflow_arrivals(session_id) VALUES (?1) ON CONFLICT(session_id) DO NOTHING";
constexpr const char* kArrivalRetries =
    "UPDATE sqlite_sequence SET seq = seq + ?1 WHERE name = 'workflow_arrivals'";
// workflow_batch_insert and workflow_source_insert: the same deletes for every row, so once is enough.
constexpr const char* kWorkflowBatches =
    "DELETE FROM workflow_runs WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id = ?1) "
    "AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id)";
constexpr const char* kWorkflowSources =
    "DELETE FROM workflow_runs WHERE session_id = ?1 "
    "AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id)";
// memory_source_insert: claims of the recording go; both revisions move once per row, and the
// recording's version is the source revision after its last row.
constexpr const char* kMemoryClaims =
    "DELETE FROM memory_claims WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id = ?1)";
constexpr const char* kMemoryRevisions =
    "UPDATE memory_state SET source_revision = source_revision + ?1, ledger_revision = ledger_revision + ?1 "
    "WHERE id = 1";
constexpr const char* kMemoryVersion =
    "INSERT INTO memory_session_versions(session_id, source_revision) "
    "SELECT ?1, source_revision FROM memory_state WHERE id = 1 "
    "ON CONFLICT(session_id) DO UPDATE SET source_revision = excluded.source_revision";
// memory_windows_insert and memory_acts_insert.
constexpr const char* kMemoryWindows = "DELETE FROM memory_enrichment_windows WHERE session_id = ?1";
constexpr const char* kMemoryActs = "DELETE FROM memory_acts WHERE session_id = ?1";
// session_label_order_ai: each label of the recording in the labels' order.
constexpr const char* kLabelOrder =
    "INSERT OR IGNORE INTO session_label_order(label, started_at, session_id) "
    "SELECT l.label, s.started_at, s.id FROM session_labels l JOIN sessions s ON s.id = l.session_id "
    "WHERE l.session_id = ?1";
// recording_line_counts_ai: the recording's lines per speaker (a new recording has no counts before).
constexpr const char* kLineCounts =
    "INSERT INTO recording_line_counts(session_id, speaker, lines) "
    "SELECT ?1, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) FROM utterances "
    "WHERE session_id = ?1 GROUP BY 2";
// A recording without a usable end ends where its last utterance ends.
constexpr const char* kEnd =
    "UPDATE sessions SET ended_at = started_at + COALESCE((SELECT (MAX(end_ms) + 999) / 1000 FROM utterances "
    "WHERE session_id = ?1), 0) WHERE id = ?1";

Result<bool> has_end(StoreWriter& store, std::int64_t recording) {
  auto* query = TRY(store.statement("SELECT ended_at IS NOT NULL FROM sessions WHERE id = ?1"));
  TRY(store_step(query->bind(1, recording)));
  if (!TRY(store_step(query->step()))) return fail(import_failed("an inserted recording is missing"));
  return query->column_int64(0) != 0;
}

}  // namespace

Result<TriggersOff> TriggersOff::start(store::Connection& db) {
  const bool before = TRY(store_step(db.set_triggers_enabled(false)));
  return TriggersOff(db, before);
}

TriggersOff::~TriggersOff() {
  if (db_)
    base::ignore_failure(db_->set_triggers_enabled(before_),
                         "the transaction that changed them is rolled back with the connection's own state");
}

Result<void> mark_full_text(StoreWriter& store, std::int64_t last_id_before) {
  // utterances_ai for every transcript row the import inserted: their ids follow the highest id before it.
  auto* highest = TRY(store.statement("SELECT COALESCE(MAX(id), 0) FROM utterances"));
  if (!TRY(store_step(highest->step()))) return ok();
  const std::int64_t last_id = highest->column_int64(0);
  highest->reset();
  return store_step(mark_full_text_pending(store.db(), last_id_before, last_id));
}

Result<void> write_derived_rows(StoreWriter& store, const InsertedRecording& recording) {
  const std::int64_t id = recording.id;
  const std::int64_t rows = recording.utterances;
  const bool ended = TRY(has_end(store, id));
  if (ended) TRY(run(store, kMcpRevision, {1 + rows}));
  if (rows > 0) {
    if (ended) {
      TRY(run(store, kIndexQueue, {id, rows}));
      TRY(run(store, kArrival, {id}));
      if (rows > 1) TRY(run(store, kArrivalRetries, {rows - 1}));
    }
    TRY(run(store, kWorkflowBatches, {id}));
    TRY(run(store, kWorkflowSources, {id}));
    TRY(run(store, kMemoryClaims, {id}));
    TRY(run(store, kMemoryRevisions, {rows}));
    TRY(run(store, kMemoryVersion, {id}));
    TRY(run(store, kMemoryWindows, {id}));
    TRY(run(store, kMemoryActs, {id}));
    TRY(run(store, kLineCounts, {id}));
  }
  TRY(run(store, kLabelOrder, {id}));
  if (recording.needs_end) TRY(run(store, kEnd, {id}));
  return ok();
}

}  // namespace corvalune::store::transfer
