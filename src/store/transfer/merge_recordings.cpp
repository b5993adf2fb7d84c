// Recordings of a history file, with their utterances and labels.
//
// The file's copies have no indexes, so a recording's rows are found through a temporary index
// of the file's utterance (and label) rows by recording id, built on the file's own connection.
// Only one recording's utterances are in memory at a time: its transcript digest needs them all,
// and they are inserted right after.
//
// New recordings, their utterances and labels are inserted with the store's triggers off; the rows
// those triggers derive are written afterwards, once per recording (derived_rows.h).

#include <unordered_set>

#include "store/transfer/derived_rows.h"
#include "store/transfer/merge.h"

namespace corvalune::store::transfer {
namespace {

constexpr std::string_view kRecordings = "sessions";
constexpr std::string_view kUtterances = "utterances";
constexpr std::string_view kLabels = "session_labels";

// How a file row becomes a store row: every shared column except `id`, with `session_id` (when
// present) replaced by the store's recording id.
struct RowShape {
  Columns columns;
  std::vector<std::size_t> sources;  // position of each column in the file row
  std::optional<std::size_t> session_id;
  std::string insert_sql;

  RowShape(std::string_view table, const Columns& shared, OnConflict conflict) {
    for (std::size_t i = 0; i < shared.size(); ++i) {
      if (shared[i] == "id") continue;
      if (shared[i] == "session_id") session_id = columns.size();
      columns.push_back(shared[i]);
      sources.push_back(i);
    }
    insert_sql = StoreWriter::insert_sql(table, columns, conflict);
  }

  Row build(const Row& file_row, std::optional<std::int64_t> recording_id = std::nullopt) const {
    Row row;
    row.reserve(sources.size());
    for (auto source : sources) row.push_back(file_row[source]);
    if (session_id && recording_id) row[*session_id] = *recording_id;
    return row;
  }
};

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
// start time and the same transcript.
Result<std::optional<std::int64_t>> find_existing_recording(StoreWriter& store, const Row& row,
                                                            const Columns& columns,
                                                            const std::string& digest) {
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
  for (auto candidate : candidates) {
    if (TRY(saved_transcript_digest(store, candidate)) == digest)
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

  TRY(file.index_by_session(kUtterances));
  if (copy_labels) TRY(file.index_by_session(kLabels));
  auto utterance_rows = TRY(file.rows_of_session(kUtterances, utterance_columns));
  std::optional<RowReader> label_rows;
  if (copy_labels) label_rows = TRY(file.rows_of_session(kLabels, label_columns));

  const RowShape recording_shape(kRecordings, recording_columns, OnConflict::rollback);
  const RowShape utterance_shape(kUtterances, utterance_columns, OnConflict::rollback);
  const RowShape label_shape(kLabels, label_columns, OnConflict::ignore);
  const std::size_t id_at = *column_index(recording_columns, "id");
  const auto ended_at = column_index(recording_columns, "ended_at");
  const std::size_t stable_id_at = *column_index(utterance_columns, "stable_id");
  const std::size_t text_at = *column_index(utterance_columns, "text");
  const std::size_t start_at = *column_index(utterance_columns, "start_ms");
  const std::size_t end_at = *column_index(utterance_columns, "end_ms");

  IdRemap recording_map;
  std::vector<InsertedRecording> inserted;
  // New transcript rows take ids above every row there now (no other writer passes the write gate).
  const std::int64_t last_utterance_id = TRY(highest_utterance_id(store));
  // A file id seen again (the copies have no keys) finds its transcript and labels already taken.
  std::unordered_set<std::int64_t> taken;
  auto recordings = TRY(file.all_rows(kRecordings, recording_columns));
  Row recording;
  Row child;
  std::vector<Row> transcript;
  {
    const auto triggers_off = TRY(TriggersOff::start(store.db()));
    while (TRY(recordings.next(recording))) {
      const auto file_id = as_integer(recording[id_at]);
      if (!file_id) continue;
      const bool first_sight = taken.insert(*file_id).second;

      transcript.clear();
      if (first_sight) {
        TRY(utterance_rows.restart_with(*file_id));
        while (TRY(utterance_rows.next(child))) transcript.push_back(std::move(child));
      }
      std::vector<DigestInput> digest_inputs;
      digest_inputs.reserve(transcript.size());
      for (const auto& row : transcript) {
        digest_inputs.push_back(digest_input(row[stable_id_at], row[text_at], row[start_at], row[end_at]));
      }
      const std::string digest = utterance_digest(std::move(digest_inputs));

      if (auto existing = TRY(find_existing_recording(store, recording, recording_columns, digest))) {
        recording_map.insert_or_assign(*file_id, *existing);
        ++counters.recordings_present;
        continue;
      }

      TRY(store.insert_row(recording_shape.insert_sql, recording_shape.build(recording)));
      const std::int64_t recording_id = store.last_insert_rowid();
      for (const auto& row : transcript) {
        TRY(store.insert_row(utterance_shape.insert_sql, utterance_shape.build(row, recording_id)));
      }
      if (label_rows && first_sight) {
        TRY(label_rows->restart_with(*file_id));
        while (TRY(label_rows->next(child))) {
          TRY(store.insert_row(label_shape.insert_sql, label_shape.build(child, recording_id)));
        }
      }
      // A history file holds finished recordings only. One without an end time would stay "open"
      // for ever (never indexed, never editable), so it ends where its last utterance ends, as a
      // recording whose capture was cut off does.
      const bool needs_end = !ended_at || !as_integer(recording[*ended_at]);
      inserted.push_back({recording_id, static_cast<std::int64_t>(transcript.size()), needs_end});
      recording_map.insert_or_assign(*file_id, recording_id);
      ++counters.recordings_added;
    }
  }
  if (!inserted.empty()) TRY(write_full_text(store, last_utterance_id));
  for (const auto& added : inserted) TRY(write_derived_rows(store, added));
  return recording_map;
}

}  // namespace corvalune::store::transfer
