#include "history_transfer/history_file/derived_rows.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// The recordings of one set-based pass, with their transcript rows and whether they have an end; made and
// dropped by the pass, inside the import's transaction.
constexpr const char* kAddedCreate =
    "CREATE TEMP TABLE history_added(id INTEGER PRIMARY KEY, rows INTEGER NOT NULL, ended INTEGER NOT NULL)";
constexpr const char* kAddedFill =
    "INSERT INTO temp.history_added(id, rows, ended) "
    "SELECT s.id, json_extract(j.value, '$[1]'), s.ended_at IS NOT NULL "
    "FROM json_each(?1) AS j JOIN main.sessions AS s ON s.id = json_extract(j.value, '$[0]')";
constexpr const char* kAddedDrop = "DROP TABLE temp.history_added";
constexpr const char* kSetMcpRevision =
    "UPDATE mcp_data_revision SET revision = revision + "
    "(SELECT SUM(1 + rows) FROM temp.history_added WHERE ended) WHERE singleton = 1";
constexpr const char* kSetIndexQueue =
    "INSERT INTO index_outbox(session_id, generation, queued_at) "
    "SELECT id, rows, unixepoch() FROM temp.history_added WHERE ended AND rows > 0 ORDER BY id "
    "ON CONFLICT(session_id) DO UPDATE SET generation = generation + excluded.generation, "
    "queued_at = excluded.queued_at";
// Each recording's arrival takes the number its first row's try would have taken: ?1 the sequence before,
// moved on by every earlier recording's rows (one try each).
constexpr const char* kSetArrivals =
    "INSERT INTO workflow_arrivals(seq, session_id) "
    "SELECT ?1 + 1 + COALESCE(SUM(rows) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), "
    "0), id "
    "FROM temp.history_added WHERE ended AND rows > 0 ORDER BY id ON CONFLICT(session_id) DO NOTHING";
constexpr const char* kArrivalSequence =
    "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'workflow_arrivals'), 0), "
    "COALESCE((SELECT MAX(seq) FROM workflow_arrivals), 0))";
constexpr const char* kSetArrivalSequence =
    "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'workflow_arrivals'";
constexpr const char* kSetWorkflowBatches =
    "DELETE FROM workflow_runs WHERE id IN (SELECT run_id FROM workflow_run_sources WHERE session_id IN "
    "(SELECT id FROM temp.history_added WHERE rows > 0)) AND NOT (SELECT delivered FROM "
    "workflow_run_delivered WHERE run_id = workflow_runs.id)";
constexpr const char* kSetWorkflowSources =
    "DELETE FROM workflow_runs WHERE session_id IN (SELECT id FROM temp.history_added WHERE rows > 0)"
    " AND NOT (SELECT delivered FROM workflow_run_delivered WHERE run_id = workflow_runs.id)";
constexpr const char* kSetMemoryClaims =
    "DELETE FROM memory_claims WHERE id IN (SELECT claim_id FROM memory_sources WHERE session_id IN "
    "(SELECT id FROM temp.history_added WHERE rows > 0))";
// Each recording's version is the source revision after its last row: the revision before, moved on by
// its rows and every earlier recording's.
constexpr const char* kSetMemoryVersions =
    "INSERT INTO memory_session_versions(session_id, source_revision) "
    "SELECT a.id, m.source_revision + SUM(a.rows) OVER (ORDER BY a.id) "
    "FROM temp.history_added AS a JOIN memory_state AS m ON m.id = 1 WHERE a.rows > 0 ORDER BY a.id "
    "ON CONFLICT(session_id) DO UPDATE SET source_revision = excluded.source_revision";
constexpr const char* kSetMemoryWindows =
    "DELETE FROM memory_enrichment_windows WHERE session_id IN (SELECT id FROM temp.history_added WHERE rows "
    "> 0)";
constexpr const char* kSetMemoryActs =
    "DELETE FROM memory_acts WHERE session_id IN (SELECT id FROM temp.history_added WHERE rows > 0)";
// The new transcript rows are the rows above ?1, and each belongs to a recording of the pass.
constexpr const char* kSetLineCounts =
    "INSERT INTO recording_line_counts(session_id, speaker, lines) "
    "SELECT session_id, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) FROM utterances "
    "WHERE id > ?1 GROUP BY 1, 2";
constexpr const char* kLineCount =
    "INSERT INTO recording_line_counts(session_id, speaker, lines) VALUES (?1, ?2, ?3)";
constexpr const char* kSetLabelOrder =
    "INSERT OR IGNORE INTO session_label_order(label, started_at, session_id) "
    "SELECT l.label, s.started_at, s.id FROM session_labels l JOIN sessions s ON s.id = l.session_id "
    "WHERE l.session_id IN (SELECT id FROM temp.history_added)";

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

namespace {

Result<void> write_recording_derived_rows(StoreWriter& store, const InsertedRecording& recording) {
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

// One value of a query that takes none.
Result<std::int64_t> query_value(StoreWriter& store, const char* sql) {
  auto* query = TRY(store.statement(sql));
  if (!TRY(store_step(query->step()))) return fail(import_failed("no answer from a query"));
  const std::int64_t value = query->column_int64(0);
  query->reset();
  return value;
}

// The recordings' line counts: as the copy counted them, or else from the rows it copied.
Result<void> write_line_counts(StoreWriter& store, std::span<const InsertedRecording> recordings,
                               std::int64_t last_utterance_before) {
  const bool counted = std::all_of(recordings.begin(), recordings.end(), [](const auto& recording) {
    return recording.utterances == 0 || recording.lines.has_value();
  });
  if (!counted) return run(store, kSetLineCounts, {last_utterance_before});
  auto* insert = TRY(store.statement(kLineCount));
  std::vector<std::pair<std::string_view, std::int64_t>> speakers;
  for (const auto& recording : recordings) {
    if (recording.utterances == 0) continue;
    speakers.assign(recording.lines->begin(), recording.lines->end());
    // In the order of the table's key, as the statement over the rows writes them.
    std::sort(speakers.begin(), speakers.end());
    for (const auto& [speaker, lines] : speakers) {
      insert->reset();
      TRY(store_step(insert->bind_all(recording.id, speaker, lines)));
      TRY(store_step(insert->execute()));
    }
  }
  return ok();
}

// Every derived table written by one statement over all the recordings, none of which needs an end.
Result<void> write_derived_rows_together(StoreWriter& store, std::span<const InsertedRecording> recordings,
                                         std::int64_t last_utterance_before) {
  std::string added = "[";
  for (const auto& recording : recordings) {
    if (added.size() > 1) added += ',';
    added += fmt::format("[{},{}]", recording.id, recording.utterances);
  }
  added += ']';
  TRY(store.execute(kAddedCreate));
  auto written = [&]() -> Result<void> {
    auto* fill = TRY(store.statement(kAddedFill));
    TRY(store_step(fill->bind(1, std::string_view(added))));
    TRY(store_step(fill->execute()));
    // The transcript rows of the recordings that have an end (one try of an arrival each), and of all.
    std::int64_t ended_rows = 0;
    std::int64_t rows = 0;
    bool any_ended = false;
    for (const auto& recording : recordings) rows += recording.utterances;
    {
      auto* ended =
          TRY(store.statement("SELECT COUNT(*), COALESCE(SUM(rows), 0) FROM temp.history_added WHERE ended"));
      if (!TRY(store_step(ended->step()))) return fail(import_failed("no answer from a query"));
      any_ended = ended->column_int64(0) > 0;
      ended_rows = ended->column_int64(1);
      ended->reset();
    }
    if (any_ended) TRY(store.execute(kSetMcpRevision));
    if (rows > 0) {
      if (ended_rows > 0) {
        TRY(store.execute(kSetIndexQueue));
        const std::int64_t sequence = TRY(query_value(store, kArrivalSequence));
        TRY(run(store, kSetArrivals, {sequence}));
        TRY(run(store, kSetArrivalSequence, {sequence + ended_rows}));
      }
      TRY(store.execute(kSetWorkflowBatches));
      TRY(store.execute(kSetWorkflowSources));
      TRY(store.execute(kSetMemoryClaims));
      TRY(store.execute(kSetMemoryVersions));
      TRY(run(store, kMemoryRevisions, {rows}));
      TRY(store.execute(kSetMemoryWindows));
      TRY(store.execute(kSetMemoryActs));
      TRY(write_line_counts(store, recordings, last_utterance_before));
    }
    TRY(store.execute(kSetLabelOrder));
    return ok();
  }();
  // Left behind by a failure: the import's rollback takes the table with everything else.
  if (!written) return written;
  return store.execute(kAddedDrop);
}

}  // namespace

Result<void> write_derived_rows(StoreWriter& store, std::span<const InsertedRecording> recordings,
                                std::int64_t last_utterance_before) {
  if (recordings.empty()) return ok();
  const bool any_needs_end = std::any_of(recordings.begin(), recordings.end(),
                                         [](const auto& recording) { return recording.needs_end; });
  if (!any_needs_end) return write_derived_rows_together(store, recordings, last_utterance_before);
  for (const auto& recording : recordings) TRY(write_recording_derived_rows(store, recording));
  return ok();
}

}  // namespace corvalune::store::transfer
