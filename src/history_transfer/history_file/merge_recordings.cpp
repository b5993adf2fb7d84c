// Recordings of a history file, with their utterances and labels.
//
// The file's copies have no indexes, so a recording's rows are found by the rowid range they fill
// (or a temporary index; see SessionRows). A thread reads the file a few recordings ahead of the
// merge while the merge writes the store: only those few recordings' rows are in memory at a time.
//
// New recordings, their utterances and labels are inserted with the store's triggers off; the rows
// those triggers derive are written afterwards, once per recording (derived_rows.h). The transcript's
// indexes are kept while the rows go in: a file's rows come recording by recording and in time order,
// so each index grows at its end, which costs less than building it again from all the rows after.
//
// With the file attached to the store's connection (attached_file.h), transcripts go from the file into
// the store inside SQLite, and only recordings and labels pass through memory. When no recording could
// be told from another by its transcript (no two of the file's recordings, nor one of the file's and one
// of the store's, start at the same second), every transcript is copied once the recordings are in, by
// one pass over the file's transcript rows that checks each row as it copies it. Otherwise, or when that
// pass finds the recordings' rows out of their order, each recording's transcript is copied by the rowid
// range its rows fill (one INSERT … SELECT each), or passes through memory when they do not lie together.

#include <unordered_set>

#include <fmt/format.h>

#include "history_transfer/history_file/attached_file.h"
#include "history_transfer/history_file/derived_rows.h"
#include "history_transfer/history_file/merge.h"
#include "history_transfer/history_file/read_ahead.h"
#include "store/recording_types.h"
#include "store/sql.h"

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
  bool first_seen = false;      // the id was not seen before: the transcript and labels are this one's
  Row row;
  std::vector<Row> transcript;  // empty when the id was seen before, or when copied inside the store
  std::vector<Row> labels;      // empty when the id was seen before
};

// "INSERT … SELECT" of the file's transcript rows into the store's columns, each column's value as
// `value` writes it, the rows as `where` chooses them, in rowid order.
template <class ColumnValue>
std::string transcript_insert_sql(const Columns& store_columns, ColumnValue&& value,
                                  const std::string& where) {
  std::string names;
  std::string values;
  for (const auto& column : store_columns) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += quote_identifier(column);
    values += value(column);
  }
  return "INSERT OR ROLLBACK INTO main." + quote_identifier(kUtterances) + " (" + names + ") SELECT " +
         values + " FROM " + AttachedFile::table(kUtterances) + " WHERE " + where + " ORDER BY rowid";
}

// A recording's transcript rows copied from the attached file by SQLite: ?1 the file's recording id,
// ?2 and ?3 the rowid range its rows fill, ?4 the store's recording id, ?5 the latest time in the
// recording (utterance_times). The rows are checked as the file's own reader checks them.
std::string transcript_copy_sql(const Columns& file_columns, const Columns& store_columns) {
  auto value = [](const std::string& column) -> std::string {
    if (column == "session_id") return "?4";
    if (column == "start_ms") return fmt::format("{}(\"start_ms\", 0, ?5)", AttachedFile::kTimeFunction);
    if (column == "end_ms")
      return fmt::format("{}(\"end_ms\", \"start_ms\", ?5)", AttachedFile::kTimeFunction);
    return quote_identifier(column);
  };
  return transcript_insert_sql(
      store_columns, value,
      "rowid BETWEEN ?2 AND ?3 AND " +
          AttachedFile::check_call("typeof(\"session_id\") = 'integer' AND \"session_id\" = ?1",
                                   file_columns));
}

// The same rows' digest values (stable id, text, start, end), in rowid order.
std::string transcript_digest_sql(const Columns& file_columns) {
  return "SELECT \"stable_id\", \"text\", \"start_ms\", \"end_ms\" FROM " + AttachedFile::table(kUtterances) +
         " WHERE rowid BETWEEN ?2 AND ?3 AND " +
         AttachedFile::check_call("typeof(\"session_id\") = 'integer' AND \"session_id\" = ?1", file_columns) +
         " ORDER BY rowid";
}

// Every recording's transcript rows copied in one pass over the file (AttachedFile::copy_transcripts).
std::string transcript_pass_sql(const Columns& file_columns, const Columns& store_columns) {
  auto value = [](const std::string& column) {
    return column == "session_id"
               ? fmt::format("{}(\"session_id\")", AttachedFile::kTranscriptRecordingFunction)
               : quote_identifier(column);
  };
  std::string check =
      fmt::format("{}(\"session_id\", \"start_ms\", \"end_ms\"", AttachedFile::kTranscriptRowFunction);
  // The speaker first, so the pass counts each recording's lines by it (speaker_first).
  if (column_index(file_columns, "speaker")) check += ", \"speaker\"";
  // The three before are integers once the row is taken, so they hold no text or blob to check.
  for (const auto& column : file_columns) {
    if (column != "session_id" && column != "start_ms" && column != "end_ms" && column != "speaker")
      check += ", " + quote_identifier(column);
  }
  return transcript_insert_sql(store_columns, value, check + ")");
}

// Whether a recording of the file might be told from another by its transcript: two of the file's
// recordings, or one of the file's and one of the store's, start at the same second. Only integer starts
// count: a file with any other is refused as the recordings are read.
Result<bool> shared_starts(StoreWriter& store, AttachedFile& attached) {
  const std::string recordings = AttachedFile::table(kRecordings);
  auto* query = TRY(attached.prepare(
      store, "SELECT EXISTS(SELECT 1 FROM " + recordings +
                 " WHERE typeof(started_at) = 'integer' GROUP BY started_at HAVING COUNT(*) > 1) "
                 "OR EXISTS(SELECT 1 FROM " +
                 recordings +
                 " AS f JOIN main.sessions AS s ON s.started_at = f.started_at "
                 "WHERE typeof(f.started_at) = 'integer')"));
  if (!TRY(attached.step(*query))) return fail(import_failed("no answer from a query"));
  const bool shared = query->column_int64(0) != 0;
  query->reset();
  return shared;
}

Value column_value(const store::Statement& statement, int column) {
  switch (statement.column_type(column)) {
    case store::ColumnType::integer:
      return statement.column_int64(column);
    case store::ColumnType::real:
      return statement.column_double(column);
    case store::ColumnType::text:
      return statement.column_text(column);
    case store::ColumnType::blob:
      return Blob{statement.column_blob(column)};
    case store::ColumnType::null:
      break;
  }
  return std::monostate{};
}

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

// The transcript digests of the saved recordings that share a start time with a file recording, each
// read from the store once per import: a library where many recordings start at the same second would
// otherwise have every one of them digested again for each file recording that starts then.
class SavedDigests {
 public:
  // The first saved recording (by id) that starts at `started_at`, with `digest` computing the file
  // transcript's digest when one does; none when no saved recording starts then or none matches.
  template <class Digest>
  Result<std::optional<std::int64_t>> find(StoreWriter& store, std::int64_t started_at, Digest&& digest) {
    auto found = by_start_.find(started_at);
    if (found == by_start_.end()) {
      // Starts no recording has are not kept: a recording this import adds there is read back from the
      // store the next time that start is looked up.
      auto* query = TRY(store.statement("SELECT id FROM sessions WHERE started_at = ?1 ORDER BY id"));
      TRY(store_step(query->bind(1, started_at)));
      std::vector<std::int64_t> candidates;
      while (TRY(store_step(query->step()))) candidates.push_back(query->column_int64(0));
      if (candidates.empty()) return std::optional<std::int64_t>();
      ByDigest digests;
      for (auto candidate : candidates)
        digests.try_emplace(TRY(saved_transcript_digest(store, candidate)), candidate);
      found = by_start_.emplace(started_at, std::move(digests)).first;
    }
    const std::string file_digest = TRY(digest());
    if (auto match = found->second.find(file_digest); match != found->second.end())
      return std::optional<std::int64_t>(match->second);
    return std::optional<std::int64_t>();
  }

  // A recording this import added; `digest` is its transcript's digest, computed whenever its start
  // is one kept here.
  void added(std::int64_t started_at, std::int64_t id, const std::optional<std::string>& digest) {
    auto found = by_start_.find(started_at);
    if (found != by_start_.end() && digest) found->second.try_emplace(*digest, id);
  }

 private:
  using ByDigest = std::unordered_map<std::string, std::int64_t>;
  std::unordered_map<std::int64_t, ByDigest> by_start_;
};

// The saved recording that a file recording duplicates: the same import digest, or else the same
// start time and the same transcript. The file transcript's digest (`digest`) is computed only when a
// saved recording starts at the same time: for a new recording, which is nearly every one, it is not
// needed.
template <class Digest>
Result<std::optional<std::int64_t>> find_existing_recording(StoreWriter& store, SavedDigests& saved,
                                                            const Row& row, const Columns& columns,
                                                            Digest&& digest) {
  if (auto at = column_index(columns, "import_digest"); at && as_text(row[*at])) {
    auto found = TRY(first_id(store, "SELECT id FROM sessions WHERE import_digest = ?1", row[*at]));
    if (found) return found;
  }
  const auto started_at = as_integer(row[*column_index(columns, "started_at")]);
  if (!started_at) return std::optional<std::int64_t>();
  return saved.find(store, *started_at, digest);
}

Result<std::int64_t> highest_utterance_id(StoreWriter& store) {
  auto* query = TRY(store.statement("SELECT COALESCE(MAX(id), 0) FROM utterances"));
  if (!TRY(store_step(query->step()))) return std::int64_t{0};
  return query->column_int64(0);
}

// A file's time outside the store's range is no time of a recording.
constexpr std::int64_t kLatestTime = store::kLatestRecordingTime;

bool recording_time(const std::optional<std::int64_t>& seconds) {
  return seconds && *seconds >= 0 && *seconds <= kLatestTime;
}

// An utterance's times are milliseconds into its recording, the start from 0 and the end from the start,
// and neither past the latest recording time (store::latest_offset_ms): a file with any other is not a
// history file, as one with a recording that starts at no possible time is not.
bool utterance_times(const Row& row, std::size_t start_at, std::size_t end_at, std::int64_t latest_ms) {
  const auto start = as_integer(row[start_at]);
  const auto end = as_integer(row[end_at]);
  return start && end && *start >= 0 && *end >= *start && *end <= latest_ms;
}

Result<void> require_columns(const Columns& columns, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!column_index(columns, name)) return transfer_failure(TransferFailure::file_invalid);
  }
  return ok();
}

// What the merge reads of the file: the columns it shares with the store, how each table's rows become
// store rows, where the checked columns sit, and the readers of each recording's transcript and labels.
struct MergeSources {
  MergeSources(Columns recordings, Columns utterances, Columns labels)
      : recording_columns(std::move(recordings)),
        utterance_columns(std::move(utterances)),
        label_columns(std::move(labels)),
        copy_labels(column_index(label_columns, "session_id").has_value()),
        recording_shape(kRecordings, recording_columns, OnConflict::rollback),
        utterance_shape(kUtterances, utterance_columns, OnConflict::rollback),
        label_shape(kLabels, label_columns, OnConflict::ignore),
        id_at(*column_index(recording_columns, "id")),
        started_at(*column_index(recording_columns, "started_at")),
        ended_at(column_index(recording_columns, "ended_at")),
        stable_id_at(*column_index(utterance_columns, "stable_id")),
        text_at(*column_index(utterance_columns, "text")),
        start_at(*column_index(utterance_columns, "start_ms")),
        end_at(*column_index(utterance_columns, "end_ms")) {}

  Columns recording_columns;
  Columns utterance_columns;
  Columns label_columns;
  bool copy_labels;
  RowShape recording_shape;
  RowShape utterance_shape;
  RowShape label_shape;
  std::size_t id_at;
  std::size_t started_at;
  std::optional<std::size_t> ended_at;
  std::size_t stable_id_at;
  std::size_t text_at;
  std::size_t start_at;
  std::size_t end_at;
  // Every transcript copied in one pass once the recordings are in (see the top of this file).
  bool transcripts_at_end = false;
  // Copied inside the store when the file is attached and each recording's rows lie together.
  std::optional<SessionRows::Ranges> transcript_ranges;
  std::optional<SessionRows> utterance_rows;  // when the transcript passes through memory
  std::optional<SessionRows> label_rows;      // when the file has labels

  // The rowid range of a file recording's transcript rows (an empty one when it has none).
  SessionRows::Range transcript_range(std::int64_t file_id) const {
    const auto found = transcript_ranges->find(file_id);
    return found == transcript_ranges->end() ? SessionRows::Range{1, 0} : found->second;
  }
};

Result<MergeSources> open_sources(HistoryFile& file, StoreWriter& store, AttachedFile* attached) {
  Columns recording_columns = TRY(shared_columns(file, store, kRecordings));
  Columns utterance_columns = TRY(shared_columns(file, store, kUtterances));
  TRY(require_columns(recording_columns, {"id", "started_at"}));
  TRY(require_columns(utterance_columns, {"session_id", "stable_id", "start_ms", "end_ms", "text"}));
  Columns label_columns = TRY(shared_columns(file, store, kLabels));
  MergeSources sources(std::move(recording_columns), std::move(utterance_columns), std::move(label_columns));
  if (attached) sources.transcripts_at_end = !TRY(shared_starts(store, *attached));
  if (attached && !sources.transcripts_at_end)
    sources.transcript_ranges = TRY(file.session_ranges(kUtterances));
  if (!sources.transcript_ranges && !sources.transcripts_at_end)
    sources.utterance_rows = TRY(file.rows_by_session(kUtterances, sources.utterance_columns));
  if (sources.copy_labels) sources.label_rows = TRY(file.rows_by_session(kLabels, sources.label_columns));
  return sources;
}

// A file recording's transcript rows read through the file's own connection.
Result<void> read_transcript(MergeSources& sources, std::int64_t file_id, std::int64_t latest_ms,
                             std::vector<Row>& rows) {
  Row row;
  TRY(sources.utterance_rows->start(file_id));
  while (TRY(sources.utterance_rows->next(row))) {
    if (!utterance_times(row, sources.start_at, sources.end_at, latest_ms))
      return transfer_failure(TransferFailure::file_invalid);
    rows.push_back(std::move(row));
  }
  return ok();
}

// The next recording of the file with its transcript and labels; `taken` holds the file ids read so far:
// the copies have no keys, so nothing else keeps two recordings apart.
Result<std::optional<FileRecording>> read_file_recording(MergeSources& sources, RowReader& recordings,
                                                         std::unordered_set<std::int64_t>& taken) {
  const std::size_t id_at = sources.id_at;
  const std::size_t started_at = sources.started_at;
  const auto ended_at = sources.ended_at;
  FileRecording next;
  std::optional<std::int64_t> file_id;
  do {
    if (!TRY(recordings.next(next.row))) return std::optional<FileRecording>();
    file_id = as_integer(next.row[id_at]);
  } while (!file_id);
  next.file_id = *file_id;
  Row child;
  next.first_seen = taken.insert(*file_id).second;
  // A file whose recordings share an id, or one that starts at no possible time, is not a history
  // file; an end that is no time or comes before the start is dropped, so the recording ends with
  // its last utterance as one cut off does.
  if (!next.first_seen || !recording_time(as_integer(next.row[started_at])))
    return transfer_failure(TransferFailure::file_invalid);
  if (ended_at && !std::holds_alternative<std::monostate>(next.row[*ended_at])) {
    const auto end = as_integer(next.row[*ended_at]);
    if (!recording_time(end) || *end < *as_integer(next.row[started_at]))
      next.row[*ended_at] = std::monostate{};
  }
  if (next.first_seen) {
    if (sources.utterance_rows) {
      TRY(read_transcript(sources, *file_id, store::latest_offset_ms(*as_integer(next.row[started_at])),
                          next.transcript));
    }
    if (sources.label_rows) {
      TRY(sources.label_rows->start(*file_id));
      while (TRY(sources.label_rows->next(child))) next.labels.push_back(std::move(child));
    }
  }
  return std::optional<FileRecording>(std::move(next));
}

// The digest of a file recording's transcript, read from the attached file when it is copied there.
Result<std::string> file_transcript_digest(const MergeSources& sources, StoreWriter& store,
                                           AttachedFile* attached, const FileRecording& recording) {
  // Copied at the end only when no saved recording shares a start with a file recording.
  if (sources.transcripts_at_end) return fail(import_failed("a transcript digest was needed after all"));
  std::vector<DigestInput> digest_inputs;
  if (sources.transcript_ranges && recording.first_seen) {
    auto* rows = TRY(attached->prepare(store, transcript_digest_sql(sources.utterance_columns)));
    const auto range = sources.transcript_range(recording.file_id);
    TRY(store_step(rows->bind_all(recording.file_id, range.first, range.last)));
    while (TRY(attached->step(*rows))) {
      digest_inputs.push_back(digest_input(column_value(*rows, 0), column_value(*rows, 1),
                                           column_value(*rows, 2), column_value(*rows, 3)));
    }
    return utterance_digest(std::move(digest_inputs));
  }
  digest_inputs.reserve(recording.transcript.size());
  for (const auto& row : recording.transcript) {
    digest_inputs.push_back(digest_input(row[sources.stable_id_at], row[sources.text_at],
                                         row[sources.start_at], row[sources.end_at]));
  }
  return utterance_digest(std::move(digest_inputs));
}

// The prepared inserts of the merge, and the transcript rows waiting for theirs.
struct MergeInserts {
  store::Statement* recording = nullptr;
  store::Statement* utterance = nullptr;
  store::Statement* utterances = nullptr;  // kRowsPerInsert rows
  // A file from before labels has no label rows to copy, and no insert to prepare for them.
  store::Statement* label = nullptr;
  std::string copy_sql;    // the transcript copied inside the store, when it is
  std::vector<Row> batch;  // transcript rows waiting for their insert, in order

  static Result<MergeInserts> prepare(StoreWriter& store, const MergeSources& sources) {
    MergeInserts inserts;
    inserts.recording = TRY(store.statement(sources.recording_shape.insert_sql));
    inserts.utterance = TRY(store.statement(sources.utterance_shape.insert_sql));
    inserts.utterances = TRY(store.statement(sources.utterance_shape.batch_insert_sql));
    inserts.batch.reserve(kRowsPerInsert);
    if (sources.copy_labels) inserts.label = TRY(store.statement(sources.label_shape.insert_sql));
    if (sources.transcript_ranges || sources.transcripts_at_end)
      inserts.copy_sql = transcript_copy_sql(sources.utterance_columns, sources.utterance_shape.columns);
    return inserts;
  }
};

// A recording's transcript rows: copied inside the store by the rowid range they fill when the sources
// know the ranges, else `rows`, read before; the number of rows inserted.
Result<std::int64_t> insert_transcript(StoreWriter& store, AttachedFile* attached,
                                       const MergeSources& sources, MergeInserts& inserts,
                                       std::int64_t file_id, std::int64_t recording_id,
                                       std::int64_t latest_ms, std::vector<Row>& rows) {
  std::int64_t transcript_rows = static_cast<std::int64_t>(rows.size());
  if (sources.transcript_ranges) {
    auto* copy = TRY(attached->prepare(store, inserts.copy_sql));
    const auto range = sources.transcript_range(file_id);
    TRY(store_step(copy->bind_all(file_id, range.first, range.last, recording_id, latest_ms)));
    transcript_rows = TRY(attached->execute(*copy));
  }
  auto& batch = inserts.batch;
  for (auto& row : rows) {
    batch.push_back(sources.utterance_shape.build(std::move(row), recording_id));
    if (batch.size() == kRowsPerInsert) {
      TRY(store.insert_rows(*inserts.utterances, batch));
      batch.clear();
    }
  }
  for (const Row& row : batch) TRY(store.insert_row(*inserts.utterance, row));
  batch.clear();
  return transcript_rows;
}

// A new recording with its labels, and its transcript unless it is copied at the end, inserted with the
// triggers off.
Result<InsertedRecording> insert_file_recording(StoreWriter& store, AttachedFile* attached,
                                                const MergeSources& sources, MergeInserts& inserts,
                                                FileRecording& recording) {
  const std::int64_t recording_start = *as_integer(recording.row[sources.started_at]);
  // A history file holds finished recordings only. One without an end time would stay "open"
  // for ever (never indexed, never editable), so it ends where its last utterance ends, as a
  // recording whose capture was cut off does.
  const bool needs_end = !sources.ended_at || !as_integer(recording.row[*sources.ended_at]);
  const std::int64_t seconds = needs_end ? 0 : *as_integer(recording.row[*sources.ended_at]) - recording_start;
  TRY(store.insert_row(*inserts.recording, sources.recording_shape.build(std::move(recording.row))));
  const std::int64_t recording_id = store.last_insert_rowid();
  std::int64_t transcript_rows = 0;
  if (!sources.transcripts_at_end && recording.first_seen) {
    transcript_rows =
        TRY(insert_transcript(store, attached, sources, inserts, recording.file_id, recording_id,
                              store::latest_offset_ms(recording_start), recording.transcript));
  }
  for (auto& row : recording.labels) {
    TRY(store.insert_row(*inserts.label, sources.label_shape.build(std::move(row), recording_id)));
  }
  return InsertedRecording{
      .id = recording_id, .utterances = transcript_rows, .needs_end = needs_end, .seconds = seconds, .transcript_ms = {}, .lines = {}};
}

// The recordings whose transcripts are copied at the end, in the order they were inserted.
struct TranscriptsAtEnd {
  AttachedFile::TranscriptTargets targets;
  std::vector<std::int64_t> file_ids;  // of inserted[i]

  void add(std::int64_t file_id, std::int64_t recording_id, std::int64_t recording_start) {
    targets.try_emplace(file_id,
                        AttachedFile::TranscriptTarget{.recording_id = recording_id,
                                                       .latest_ms = store::latest_offset_ms(recording_start),
                                                       .order = file_ids.size() + 1});
    file_ids.push_back(file_id);
  }
};

// Every transcript of `at_end` copied in one pass over the file; when the file's rows do not come in the
// recordings' order, that pass is undone and each recording's transcript copied in turn instead, so the
// rows get the same ids either way.
Result<void> copy_transcripts_at_end(HistoryFile& file, StoreWriter& store, AttachedFile& attached,
                                     MergeSources& sources, MergeInserts& inserts, TranscriptsAtEnd& at_end,
                                     std::vector<InsertedRecording>& inserted) {
  if (at_end.file_ids.empty()) return ok();
  TRY(store.execute("SAVEPOINT history_transcripts"));
  auto* pass = TRY(attached.prepare(
      store, transcript_pass_sql(sources.utterance_columns, sources.utterance_shape.columns)));
  AttachedFile::PassOutcome outcome;
  const bool speaker_first = column_index(sources.utterance_columns, "speaker").has_value();
  auto copied = attached.copy_transcripts(*pass, at_end.targets, speaker_first, outcome);
  pass->reset();
  if (copied) {
    TRY(store.execute("RELEASE history_transcripts"));
    for (std::size_t i = 0; i < at_end.file_ids.size(); ++i) {
      auto& target = at_end.targets.at(at_end.file_ids[i]);
      inserted[i].utterances = target.rows;
      if (target.rows > 0) inserted[i].transcript_ms = target.last_end_ms - target.first_start_ms;
      if (outcome.lines_counted) inserted[i].lines = std::move(target.lines);
    }
    return ok();
  }
  // Any other failure ends the import, whose transaction is rolled back whole.
  if (!outcome.out_of_order) return fail(std::move(copied).error());
  TRY(store.execute("ROLLBACK TO history_transcripts; RELEASE history_transcripts"));
  sources.transcript_ranges = TRY(file.session_ranges(kUtterances));
  if (!sources.transcript_ranges)
    sources.utterance_rows = TRY(file.rows_by_session(kUtterances, sources.utterance_columns));
  std::vector<Row> rows;
  for (std::size_t i = 0; i < at_end.file_ids.size(); ++i) {
    const std::int64_t file_id = at_end.file_ids[i];
    const std::int64_t latest_ms = at_end.targets.at(file_id).latest_ms;
    rows.clear();
    if (sources.utterance_rows) TRY(read_transcript(sources, file_id, latest_ms, rows));
    inserted[i].utterances =
        TRY(insert_transcript(store, &attached, sources, inserts, file_id, inserted[i].id, latest_ms, rows));
  }
  return ok();
}

// How far a recording's transcript may reach past the recording's own length: its start and end are
// whole seconds, and a transcript finished after Stop may still hold the speech of its last moments.
constexpr std::int64_t kTranscriptSlackMs = 10 * 60 * 1000;

// A recording with an end of its own holds a transcript no longer than itself. Its times count from
// the start of the listening it was cut from (a recording split off at a meeting's start keeps that
// clock), so the transcript's extent is what is measured, not its offsets. One that reaches far past
// its recording (an utterance ending decades after a 30-minute meeting) is no history file's.
Result<void> check_transcript_extent(StoreWriter& store, const InsertedRecording& recording) {
  if (recording.needs_end || recording.utterances == 0) return ok();
  // Measured as the one pass copied the rows: nothing to read back.
  if (recording.transcript_ms) {
    if (*recording.transcript_ms > recording.seconds * 1000 + kTranscriptSlackMs)
      return fail(file_refused("a recording's transcript reaches far past the recording's end"));
    return ok();
  }
  auto* extent = TRY(store.statement(
      "SELECT s.ended_at - s.started_at, MAX(u.end_ms) - MIN(u.start_ms) FROM sessions s "
      "JOIN utterances u ON u.session_id = s.id WHERE s.id = ?1 AND s.ended_at IS NOT NULL"));
  TRY(store_step(extent->bind(1, recording.id)));
  if (!TRY(store_step(extent->step())) || extent->column_is_null(0)) return ok();
  const std::int64_t span_ms = extent->column_int64(0) * 1000;
  const std::int64_t transcript_ms = extent->column_int64(1);
  extent->reset();
  if (transcript_ms > span_ms + kTranscriptSlackMs)
    return fail(file_refused("a recording's transcript reaches far past the recording's end"));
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

Result<IdRemap> merge_recordings(HistoryFile& file, StoreWriter& store, ImportCounters& counters,
                                 AttachedFile* attached) {
  MergeSources sources = TRY(open_sources(file, store, attached));

  // Runs on the read-ahead thread, which alone uses the file until the merge below is done.
  auto recordings = TRY(file.all_rows(kRecordings, sources.recording_columns));
  std::unordered_set<std::int64_t> taken;
  auto read_recording = [&] { return read_file_recording(sources, recordings, taken); };

  IdRemap recording_map;
  std::vector<InsertedRecording> inserted;
  // New transcript rows take ids above every row there now (no other writer passes the write gate).
  const std::int64_t last_utterance_id = TRY(highest_utterance_id(store));
  {
    const auto triggers_off = TRY(TriggersOff::start(store.db()));
    // Nothing below runs a trigger, so the whole loop can run as the file's reads must.
    const AttachedFile::Untrusted untrusted(attached);
    MergeInserts inserts = TRY(MergeInserts::prepare(store, sources));
    TranscriptsAtEnd at_end;
    {
      SavedDigests saved_digests;
      ReadAhead<FileRecording> ahead("history-read", kReadAhead, read_recording);
      while (auto next = TRY(ahead.next())) {
        FileRecording& recording = *next;
        // Computed at most once, and only when a saved recording starts at the same time.
        std::optional<std::string> file_digest;
        auto digest = [&]() -> Result<std::string> {
          if (!file_digest) file_digest = TRY(file_transcript_digest(sources, store, attached, recording));
          return *file_digest;
        };
        const std::int64_t recording_start = *as_integer(recording.row[sources.started_at]);
        if (auto existing = TRY(find_existing_recording(store, saved_digests, recording.row,
                                                        sources.recording_columns, digest))) {
          recording_map.insert_or_assign(recording.file_id, *existing);
          ++counters.recordings_present;
          continue;
        }
        const InsertedRecording added =
            TRY(insert_file_recording(store, attached, sources, inserts, recording));
        saved_digests.added(recording_start, added.id, file_digest);
        if (sources.transcripts_at_end) at_end.add(recording.file_id, added.id, recording_start);
        inserted.push_back(added);
        recording_map.insert_or_assign(recording.file_id, added.id);
        ++counters.recordings_added;
      }
    }
    // The reading thread has ended: the file's own connection is free for a copy recording by recording.
    if (sources.transcripts_at_end)
      TRY(copy_transcripts_at_end(file, store, *attached, sources, inserts, at_end, inserted));
  }
  if (!inserted.empty()) TRY(mark_full_text(store, last_utterance_id));
  for (const auto& added : inserted) TRY(check_transcript_extent(store, added));
  TRY(write_derived_rows(store, inserted, last_utterance_id));
  return recording_map;
}

}  // namespace corvalune::store::transfer
