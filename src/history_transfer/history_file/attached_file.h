#pragma once
// The history file attached to the store's connection for the length of an import, so transcript rows
// go from the file into the store by INSERT … SELECT inside SQLite instead of being read into memory
// row by row and bound back.
//
// The file stays outside input while it is attached: it is attached read-only, until it is detached
// the connection runs with SQLite's defensive settings (checked cells, no writes to internal tables),
// and every statement that reads the file is prepared and run with no trust in any schema (the
// store's own triggers and indexes, run by the import's other statements, keep theirs). Every row
// copied from it passes kCheckFunction or kTranscriptRowFunction, which refuse text that is not UTF-8
// and rows above kMaxRowBytes as the file's own connection does (see RowReader), and values above
// kMaxValueBytes are refused while a copy runs. Attaching and detaching happen outside any transaction.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/store_writer.h"
#include "history_transfer/history_file/transfer_error.h"
#include "history_transfer/history_file/values.h"
#include "store/sqlite.h"

namespace corvalune::store::transfer {

class AttachedFile {
 public:
  // The schema name the file is attached under.
  static constexpr std::string_view kSchema = "history_file";
  // history_row_check(counts, v1, v2, …): 0 when `counts` is false (the row is not one of the copy's);
  // otherwise 1 when every text value is UTF-8 and the row's text and blobs stay within kMaxRowBytes,
  // else the statement fails (and execute or step reports "history_file_invalid").
  static constexpr std::string_view kCheckFunction = "history_row_check";
  // history_time_check(value, lowest, highest): the value when it is an integer from lowest to highest,
  // else the statement fails as history_row_check does.
  static constexpr std::string_view kTimeFunction = "history_time_check";
  // history_transcript_row(session_id, start_ms, end_ms, v1, v2, …), only while copy_transcripts runs: 0
  // for a row of no recording being copied; otherwise 1 when the row passes history_row_check over v1, v2, …
  // and its times are those of its recording (start from 0, end from the start, neither past the
  // recording's latest time), else the statement fails. With `speaker_first`, v1 is the row's speaker.
  static constexpr std::string_view kTranscriptRowFunction = "history_transcript_row";
  // history_transcript_recording(session_id): the store's id of a recording being copied.
  static constexpr std::string_view kTranscriptRecordingFunction = "history_transcript_recording";

  // A recording whose transcript rows one pass over the file copies.
  struct TranscriptTarget {
    std::int64_t recording_id = 0;    // in the store
    std::int64_t latest_ms = 0;       // the latest time an utterance of it may have
    std::size_t order = 0;            // its place among the recordings, from 1
    std::int64_t rows = 0;            // rows copied for it
    std::int64_t first_start_ms = 0;  // the earliest start of its rows copied, and the latest end
    std::int64_t last_end_ms = 0;
    // Its rows per speaker as the meetings list counts them ('' for none or a blank one).
    std::unordered_map<std::string, std::int64_t> lines = {};
  };
  // By the file's recording id.
  using TranscriptTargets = std::unordered_map<std::int64_t, TranscriptTarget>;

  // Attaches `file` (already opened and checked as a history file) through its own descriptor and hardens the
  // connection; fails when the attached file's tables are not plain tables.
  static Result<std::unique_ptr<AttachedFile>> attach(store::Connection& db, const HistoryFile& file);
  // Detaches the file and gives the connection its settings back. Statements reading the file must
  // be finalised first.
  ~AttachedFile();
  AttachedFile(const AttachedFile&) = delete;
  AttachedFile& operator=(const AttachedFile&) = delete;

  // Runs a prepared statement that reads the file (rows changed), with values above kMaxValueBytes
  // refused. A failure because of the file's content is "history_file_invalid".
  Result<std::int64_t> execute(store::Statement& statement);
  // The same for one step of a query that reads the file: true while a row is ready.
  Result<bool> step(store::Statement& statement);
  // The writer's cached statement for `sql`, which reads the file, prepared with no trusted schema.
  Result<store::Statement*> prepare(StoreWriter& store, const std::string& sql);
  // Runs `statement`, one pass over the file's transcript rows in rowid order that uses the transcript
  // functions above, with `targets` the recordings it copies; counts each target's rows. The rows get the
  // store's ids in the order they are read, which are the ids of a copy recording by recording only when
  // the recordings' rows come in the recordings' order, each recording's together: otherwise the pass
  // stops with `out_of_order` set, having copied part of them. Each target's lines are counted as they are
  // copied; `lines_counted` is false when a speaker was a value other than text, whose text the store
  // makes, so the counts must be read back from the copied rows.
  struct PassOutcome {
    bool out_of_order = false;
    bool lines_counted = true;
  };
  Result<std::int64_t> copy_transcripts(store::Statement& statement, TranscriptTargets& targets,
                                        bool speaker_first, PassOutcome& outcome);

  // SQLite trusts no schema's functions and virtual tables for as long as one of these lives, so the
  // statements that read the file run without switching the setting around each of them: every switch
  // makes SQLite prepare all of the connection's statements again. Only for a stretch whose other
  // statements run no trigger of the store (the merge's inserts with the triggers off).
  class Untrusted {
   public:
    explicit Untrusted(AttachedFile* attached);
    ~Untrusted();
    Untrusted(const Untrusted&) = delete;
    Untrusted& operator=(const Untrusted&) = delete;

   private:
    AttachedFile* attached_;
  };

  // "history_file"."table"
  static std::string table(std::string_view name);
  // history_row_check(<counts>, "c1", "c2", …) over the file's columns.
  static std::string check_call(std::string_view counts, const Columns& columns);

 private:
  explicit AttachedFile(store::Connection& db) : db_(db) {}
  Result<void> harden();
  template <class Run>
  auto reading_file(Run&& run) -> Result<typename decltype(run())::value_type>;
  // Runs `run` with SQLite trusting no schema's functions and virtual tables.
  template <class Run>
  auto untrusted(Run&& run) -> decltype(run());

  store::Connection& db_;
  bool attached_ = false;
  bool function_ = false;
  int defensive_before_ = -1;
  int trusted_schema_before_ = -1;
  std::optional<std::int64_t> cell_size_check_before_;
  bool refused_ = false;
  int untrusted_depth_ = 0;  // statements run untrusted while above 0

  // The state of the transcript functions while copy_transcripts runs.
  struct TranscriptPass {
    TranscriptTargets* targets = nullptr;
    std::int64_t current_id = 0;
    TranscriptTarget* current = nullptr;  // the recording whose rows were read last
    bool speaker_first = false;
    PassOutcome outcome;
  };
  friend struct TranscriptFunctions;
  TranscriptPass pass_;
};

}  // namespace corvalune::store::transfer
