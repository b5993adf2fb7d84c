// Recordings of a history file, with their utterances and labels.
//
// The file's copies have no indexes, so a recording's rows are found by the rowid range they fill
// (or a temporary index; see SessionRows). A thread reads the file a few recordings ahead of the
// merge while the merge writes the store: only those few recordings' rows are in memory at a time.
//
// New recordings, their utterances and labels are inserted with the store's triggers off; the rows
// those triggers derive are written afterwards, once per recording (derived_rows.h). Into an empty
// store, the transcript's lookup indexes are built once after the rows (deferred_indexes.h).

#include <unordered_set>

#include "store/transfer/deferred_indexes.h"
#include "store/transfer/derived_rows.h"
#include "store/transfer/merge.h"
#include "store/transfer/read_ahead.h"

namespace corvalune::store::transfer {
namespace {

constexpr std::string_view kRecordings = "sessions";
constexpr std::string_view kUtterances = "utterances";
constexpr std::string_view kLabels = "session_labels";

// Transcript rows go into the store this many to a statement: run once per row, the statement's own
// start and finish cost about as much as writing the row. The rows and their ids are the same.
constexpr std::size_t kRowsPerInsert = 32;

// How a file row becomes a store row: every shared column except `id`, with `session_id` (when
// present) replaced by the store's recording id.
struct RowShape {
  Columns columns;
  std::vector<std::size_t> sources;  // position of each column in the file row
  std::optional<std::size_t> session_id;
  std::string insert_sql;
  std::string batch_insert_sql;  // of kRowsPerInsert rows

  RowShape(std::string_view table, const Columns& shared, OnConflict conflict) {
    for (std::size_t i = 0; i < shared.size(); ++i) {
      if (shared[i] == "id") continue;
      if (shared[i] == "session_id") session_id = columns.size();
      columns.push_back(shared[i]);
      sources.push_back(i);
    }
    insert_sql = StoreWriter::insert_sql(table, columns, conflict);
    batch_insert_sql = StoreWriter::insert_sql(table, columns, conflict, kRowsPerInsert);
  }

  // The store row of a file row, whose values it takes.
  Row build(Row&& file_row, std::optional<std::int64_t> recording_id = std::nullopt) const {
    Row row;
    row.reserve(sources.size());
    for (auto source : sources) row.push_back(std::move(file_row[source]));
    if (session_id && recording_id) row[*session_id] = *recording_id;
    return row;
  }
};

// One recording of the file with everything the merge needs of it.
struct FileRecording {
  std::int64_t file_id = 0;
  Row row;
  std::vector<Row> transcript;  // empty when the id was seen before
  std::vector<Row> labels;      // likewise
};

// Recordings waiting for the merge; a few keep the store busy while the file is read.
constexpr std::size_t kReadAhead = 4;

Result<std::optional<std::int64_t>> first_id(StoreWriter& store, const std::string& sql, const Value& key) {
  auto* query = TRY(store.statement(sql));
  TRY(store_step(bind_value(*query, 1, key)));
  if (!TRY(store_step(query->step()))) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query->column_int64(0));
}

Result<std::string> saved_transcript_digest(StoreWriter& store, std::int64_t recording) {
  auto* query =
      TRY(store.statement("SELECT stable_id, start_ms, end_ms, text FROM utterances WHERE session_id = ?1"));
  TRY(store_step(query->bind(1, recording)));
  std::vector<DigestInput> utterances;
  while (TRY(store_step(query->step()))) {
    utterances.push_back(
        {query->column_text(0), query->column_text(3), query->column_int64(1), query->column_int64(2)});
  }
  return utterance_digest(std::move(utterances));
}

// The saved recording that a file recording duplicates: the same import digest, or else the same
// start time and the same transcript. The file transcript's digest (`digest`) is computed only when a
// saved recording starts at the same time: for a new recording, which is nearly every one, it is not
// needed.
template <class Digest>
Result<std::optional<std::int64_t>> find_existing_recording(StoreWriter& store, const Row& row,
                                                            const Columns& columns, Digest&& digest) {
  if (auto at = column_index(columns, "import_digest"); at && as_text(row[*at])) {
    auto found = TRY(first_id(store, "SELECT id FROM sessions WHERE import_digest = ?1", row[*at]));
    if (found) return found;
  }
  const auto started_at = as_integer(row[*column_index(columns, "started_at")]);
  if (!started_at) return std::optional<std::int64_t>();
  auto* query = TRY(store.statement("SELECT id FROM sessions WHERE started_at = ?1"));
  TRY(store_step(query->bind(1, *started_at)));
  std::vector<std::int64_t> candidates;
  while (TRY(store_step(query->step()))) candidates.push_back(query->column_int64(0));
  if (candidates.empty()) return std::optional<std::int64_t>();
  const std::string file_digest = digest();
  for (auto candidate : candidates) {
    if (TRY(saved_transcript_digest(store, candidate)) == file_digest)
      return std::optional<std::int64_t>(candidate);
  }
  return std::optional<std::int64_t>();
}

Result<std::int64_t> highest_utterance_id(StoreWriter& store) {
  auto* query = TRY(store.statement("SELECT COALESCE(MAX(id), 0) FROM utterances"));
  if (!TRY(store_step(query->step()))) return std::int64_t{0};
  return query->column_int64(0);
}

Result<void> require_columns(const Columns& columns, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!column_index(columns, name)) return fail(std::string(kFileInvalid));
  }
  return ok();
}

}  // namespace

Result<Columns> shared_columns(HistoryFile& file, StoreWriter& store, std::string_view table) {
  if (!TRY(file.table_exists(table))) return Columns{};
  const Columns in_file = TRY(file.table_columns(table));
  const Columns in_store = TRY(store.table_columns(table));
  Columns shared;
  for (const auto& column : in_store) {
    if (column_index(in_file, column)) shared.push_back(column);
  }
  return shared;
}

Result<IdRemap> merge_recordings(HistoryFile& file, StoreWriter& store, ImportCounters& counters) {
  const Columns recording_columns = TRY(shared_columns(file, store, kRecordings));
  const Columns utterance_columns = TRY(shared_columns(file, store, kUtterances));
  TRY(require_columns(recording_columns, {"id", "started_at"}));
  TRY(require_columns(utterance_columns, {"session_id", "stable_id", "start_ms", "end_ms", "text"}));
  const Columns label_columns = TRY(shared_columns(file, store, kLabels));
  const bool copy_labels = column_index(label_columns, "session_id").has_value();

  auto utterance_rows = TRY(file.rows_by_session(kUtterances, utterance_columns));
  std::optional<SessionRows> label_rows;
  if (copy_labels) label_rows = TRY(file.rows_by_session(kLabels, label_columns));

  const RowShape recording_shape(kRecordings, recording_columns, OnConflict::rollback);
  const RowShape utterance_shape(kUtterances, utterance_columns, OnConflict::rollback);
  const RowShape label_shape(kLabels, label_columns, OnConflict::ignore);
  const std::size_t id_at = *column_index(recording_columns, "id");
  const auto ended_at = column_index(recording_columns, "ended_at");
  const std::size_t stable_id_at = *column_index(utterance_columns, "stable_id");
  const std::size_t text_at = *column_index(utterance_columns, "text");
  const std::size_t start_at = *column_index(utterance_columns, "start_ms");
  const std::size_t end_at = *column_index(utterance_columns, "end_ms");

  // Runs on the read-ahead thread, which alone uses the file until the merge below is done.
  auto recordings = TRY(file.all_rows(kRecordings, recording_columns));
  // A file id seen again (the copies have no keys) finds its transcript and labels already taken.
  std::unordered_set<std::int64_t> taken;
  auto read_recording = [&]() -> Result<std::optional<FileRecording>> {
    FileRecording next;
    std::optional<std::int64_t> file_id;
    do {
      if (!TRY(recordings.next(next.row))) return std::optional<FileRecording>();
      file_id = as_integer(next.row[id_at]);
    } while (!file_id);
    next.file_id = *file_id;
    Row child;
    if (taken.insert(*file_id).second) {
      TRY(utterance_rows.start(*file_id));
      while (TRY(utterance_rows.next(child))) next.transcript.push_back(std::move(child));
      if (label_rows) {
        TRY(label_rows->start(*file_id));
        while (TRY(label_rows->next(child))) next.labels.push_back(std::move(child));
      }
    }
    return std::optional<FileRecording>(std::move(next));
  };
  auto transcript_digest = [&](const FileRecording& recording) {
    std::vector<DigestInput> digest_inputs;
    digest_inputs.reserve(recording.transcript.size());
    for (const auto& row : recording.transcript) {
      digest_inputs.push_back(digest_input(row[stable_id_at], row[text_at], row[start_at], row[end_at]));
    }
    return utterance_digest(std::move(digest_inputs));
  };

  IdRemap recording_map;
  std::vector<InsertedRecording> inserted;
  // First, while no statement of the import is open yet.
  auto deferred_indexes = TRY(DeferredIndexes::start(store));
  // New transcript rows take ids above every row there now (no other writer passes the write gate).
  const std::int64_t last_utterance_id = TRY(highest_utterance_id(store));
  {
    const auto triggers_off = TRY(TriggersOff::start(store.db()));
    auto* insert_recording = TRY(store.statement(recording_shape.insert_sql));
    auto* insert_utterance = TRY(store.statement(utterance_shape.insert_sql));
    auto* insert_utterances = TRY(store.statement(utterance_shape.batch_insert_sql));
    std::vector<Row> batch;  // transcript rows waiting for their insert, in order
    batch.reserve(kRowsPerInsert);
    auto* insert_label = TRY(store.statement(label_shape.insert_sql));
    ReadAhead<FileRecording> ahead("history-read", kReadAhead, read_recording);
    while (auto next = TRY(ahead.next())) {
      FileRecording& recording = *next;
      if (auto existing = TRY(find_existing_recording(store, recording.row, recording_columns,
                                                      [&] { return transcript_digest(recording); }))) {
        recording_map.insert_or_assign(recording.file_id, *existing);
        ++counters.recordings_present;
        continue;
      }
      // A history file holds finished recordings only. One without an end time would stay "open"
      // for ever (never indexed, never editable), so it ends where its last utterance ends, as a
      // recording whose capture was cut off does.
      const bool needs_end = !ended_at || !as_integer(recording.row[*ended_at]);
      TRY(store.insert_row(*insert_recording, recording_shape.build(std::move(recording.row))));
      const std::int64_t recording_id = store.last_insert_rowid();
      for (auto& row : recording.transcript) {
        batch.push_back(utterance_shape.build(std::move(row), recording_id));
        if (batch.size() == kRowsPerInsert) {
          TRY(store.insert_rows(*insert_utterances, batch));
          batch.clear();
        }
      }
      for (const Row& row : batch) TRY(store.insert_row(*insert_utterance, row));
      batch.clear();
      for (auto& row : recording.labels) {
        TRY(store.insert_row(*insert_label, label_shape.build(std::move(row), recording_id)));
      }
      inserted.push_back({recording_id, static_cast<std::int64_t>(recording.transcript.size()), needs_end});
      recording_map.insert_or_assign(recording.file_id, recording_id);
      ++counters.recordings_added;
    }
  }
  TRY(deferred_indexes.finish(store));
  if (!inserted.empty()) TRY(write_full_text(store, last_utterance_id));
  for (const auto& added : inserted) TRY(write_derived_rows(store, added));
  return recording_map;
}

}  // namespace corvalune::store::transfer
