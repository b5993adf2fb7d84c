/*
 * Runs statements that copy rows from an attached history file into the store, with SQL functions
 * that check each row while SQLite reads it. attach hardens the connection, attaches the file and
 * turns it away if its schema holds a view or a trigger; statements from prepare then run through
 * execute, step or copy_transcripts. Those three pass through reading_file, which clears a shared
 * refusal flag, runs the statement and sorts a failure into the file's fault or the import's. The
 * SQL functions set that flag before raising their error, since the error code alone would not
 * show who raised it. The destructor undoes the hardening, so the object has to outlive every
 * statement that reads the file.
 */
#include "history_transfer/history_file/attached_file.h"

#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/ignore_failure.h"
#include "base/text.h"
#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/store_writer.h"
#include "store/sql.h"

namespace corvalune::store::transfer {
namespace {

// Whether every text value is UTF-8 and the values' text and blobs stay within kMaxRowBytes.
bool values_within_limits(int count, sqlite3_value** values) {
  std::int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_value_type(values[i])) {
      case SQLITE_TEXT: {
        // The text is asked for before its size: the call may convert the value to UTF-8, and the
        // size has to be that of the converted text. A null pointer for a text value, as when
        // memory runs out, fails the row.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        const int size = sqlite3_value_bytes(values[i]);
        if (text == nullptr || !base::is_valid_utf8(std::string_view(text, static_cast<std::size_t>(size)))) {
          return false;
        }
        bytes += size;
        break;
      }
      case SQLITE_BLOB:
        bytes += sqlite3_value_bytes(values[i]);
        break;
      // Integers, reals and NULL add nothing to the row's size.
      default:
        break;
    }
    // Tested after each value, so an oversized row stops before its later texts are scanned. A row
    // of exactly kMaxRowBytes passes.
    if (bytes > kMaxRowBytes) return false;
  }
  return true;
}

// See AttachedFile::kCheckFunction. The user data is the AttachedFile's refusal flag.
void check_row(sqlite3_context* context, int count, sqlite3_value** values) {
  // A NULL condition reads as 0 too, so such a row is left out without a look at its values,
  // however bad they are.
  if (count < 1 || sqlite3_value_int(values[0]) == 0) {
    sqlite3_result_int(context, 0);
    return;
  }
  if (!values_within_limits(count - 1, values + 1)) {
    *static_cast<bool*>(sqlite3_user_data(context)) = true;
    sqlite3_result_error(context, kFileInvalid.data(), static_cast<int>(kFileInvalid.size()));
    return;
  }
  sqlite3_result_int(context, 1);
}

// See AttachedFile::kTimeFunction.
void check_time(sqlite3_context* context, int count, sqlite3_value** values) {
  // The stored type decides and nothing is converted: a time kept as the text '12' or the real
  // 12.0 is refused. Both bounds belong to the range, so with 0 and 100 the value 100 passes and
  // 101 fails.
  const bool integers = count == 3 && sqlite3_value_type(values[0]) == SQLITE_INTEGER &&
                        sqlite3_value_type(values[1]) == SQLITE_INTEGER &&
                        sqlite3_value_type(values[2]) == SQLITE_INTEGER;
  const sqlite3_int64 value = integers ? sqlite3_value_int64(values[0]) : 0;
  if (!integers || value < sqlite3_value_int64(values[1]) || value > sqlite3_value_int64(values[2])) {
    *static_cast<bool*>(sqlite3_user_data(context)) = true;
    sqlite3_result_error(context, kFileInvalid.data(), static_cast<int>(kFileInvalid.size()));
    return;
  }
  sqlite3_result_int64(context, value);
}

// Failures that come from reading the file rather than from writing the store.
bool file_failure(int code) {
  // Extended codes keep their primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_TOOBIG ||
         primary == SQLITE_FORMAT;
}

}  // namespace

// The transcript functions (see AttachedFile::kTranscriptRowFunction); the user data is the AttachedFile.
struct TranscriptFunctions {
  static void refuse(sqlite3_context* context, AttachedFile& file) {
    file.refused_ = true;
    sqlite3_result_error(context, kFileInvalid.data(), static_cast<int>(kFileInvalid.size()));
  }

  // Checks one transcript row and adds it to its recording's totals. Since a call that gives 1
  // also counts the row, a statement must call this once per row and drop no row afterwards, or
  // the totals would differ from what was copied.
  static void row(sqlite3_context* context, int count, sqlite3_value** values) {
    auto& file = *static_cast<AttachedFile*>(sqlite3_user_data(context));
    auto& pass = file.pass_;
    if (count < 3 || pass.targets == nullptr) return refuse(context, file);
    // A row without an integer id can belong to no recording of the pass, so it is skipped and not
    // held against the file.
    if (sqlite3_value_type(values[0]) != SQLITE_INTEGER) {
      sqlite3_result_int(context, 0);
      return;
    }
    const sqlite3_int64 id = sqlite3_value_int64(values[0]);
    // The map is searched only when the id changes. The pointer kept from the search stays valid
    // because the map gains and loses no entries during the pass.
    if (pass.current == nullptr || id != pass.current_id) {
      const auto found = pass.targets->find(id);
      // The current recording is left as it is here, so a skipped row does not break a run: with 7
      // being copied and 99 not, the ids 7, 99, 7 are still in order.
      if (found == pass.targets->end()) {
        sqlite3_result_int(context, 0);
        return;
      }
      // A recording's rows after a later recording's, or apart from its own: the ids would differ from
      // those of a copy recording by recording.
      if (pass.current != nullptr && found->second.order <= pass.current->order) {
        // The failure itself reads as an invalid file; this mark is what lets the caller of
        // copy_transcripts tell wrong order from bad content. With recordings A and B in places 1
        // and 2, the rows A, B, A stop at the third, as 1 <= 2.
        pass.outcome.out_of_order = true;
        return refuse(context, file);
      }
      pass.current = &found->second;
      pass.current_id = id;
    }
    AttachedFile::TranscriptTarget& target = *pass.current;
    if (sqlite3_value_type(values[1]) != SQLITE_INTEGER || sqlite3_value_type(values[2]) != SQLITE_INTEGER) {
      return refuse(context, file);
    }
    const sqlite3_int64 start = sqlite3_value_int64(values[1]);
    const sqlite3_int64 end = sqlite3_value_int64(values[2]);
    // With a latest time of 5000, a row from 4000 to 5000 passes, one from 4000 to 5001 fails, and
    // one that starts and ends at 5000 passes. The texts are scanned last, once the times are
    // known to fit.
    if (start < 0 || end < start || end > target.latest_ms || !values_within_limits(count - 3, values + 3)) {
      return refuse(context, file);
    }
    if (pass.outcome.lines_counted) count_line(pass, target, pass.speaker_first ? values[3] : nullptr);
    // The first row sets both times whatever they are. Without the test for it, the initial 0
    // would stay the earliest start of rows starting at 3000 and 1000. The row count may therefore
    // go up only after these two lines.
    if (target.rows == 0 || start < target.first_start_ms) target.first_start_ms = start;
    if (target.rows == 0 || end > target.last_end_ms) target.last_end_ms = end;
    ++target.rows;
    sqlite3_result_int(context, 1);
  }

  // The line under its speaker as the store's line counts keep it: the speaker as written, or '' for none
  // or one of spaces alone (SQL's TRIM).
  static void count_line(AttachedFile::TranscriptPass& pass, AttachedFile::TranscriptTarget& target,
                         sqlite3_value* speaker) {
    std::string_view name;
    if (speaker != nullptr && sqlite3_value_type(speaker) == SQLITE_TEXT) {
      name = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(speaker)),
                              static_cast<std::size_t>(sqlite3_value_bytes(speaker)));
      // Only a name of nothing but spaces becomes ''. Any other keeps its outer spaces, so ' Ann'
      // and 'Ann' are counted apart.
      if (name.find_first_not_of(' ') == std::string_view::npos) name = {};
    } else if (speaker != nullptr && sqlite3_value_type(speaker) != SQLITE_NULL) {
      // The row is still copied, but counting stops for the rest of the pass, and the counts
      // gathered so far are incomplete.
      pass.outcome.lines_counted = false;
      return;
    }
    // The key is a copy, as SQLite's text does not outlive the call.
    ++target.lines[std::string(name)];
  }

  // Turns the file's recording id into the store's. The current recording answers without a
  // search; another recording of the pass is still found through the map, so the answer does not
  // depend on which row was checked last.
  static void recording(sqlite3_context* context, int count, sqlite3_value** values) {
    auto& file = *static_cast<AttachedFile*>(sqlite3_user_data(context));
    const auto& pass = file.pass_;
    const bool integer = count == 1 && sqlite3_value_type(values[0]) == SQLITE_INTEGER;
    const sqlite3_int64 id = integer ? sqlite3_value_int64(values[0]) : 0;
    if (integer && pass.current != nullptr && id == pass.current_id) {
      sqlite3_result_int64(context, pass.current->recording_id);
      return;
    }
    if (integer && pass.targets != nullptr) {
      if (const auto found = pass.targets->find(id); found != pass.targets->end()) {
        sqlite3_result_int64(context, found->second.recording_id);
        return;
      }
    }
    // Only rows history_transcript_row took reach here.
    sqlite3_result_error(context, "a copied row has no recording", -1);
  }
};

template <class Run>
auto AttachedFile::untrusted(Run&& run) -> decltype(run()) {
  const Untrusted scope(this);
  return run();
}

// Scopes nest, and only the outermost switches the setting: a statement run inside a caller's own
// scope takes the depth from 1 to 2 and changes nothing. A null pointer makes the scope do
// nothing.
AttachedFile::Untrusted::Untrusted(AttachedFile* attached) : attached_(attached) {
  if (attached_ && attached_->untrusted_depth_++ == 0) {
    sqlite3_db_config(attached_->db_.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
}

// Gives back the value harden read, so harden must have succeeded before the first scope opens.
AttachedFile::Untrusted::~Untrusted() {
  if (attached_ && --attached_->untrusted_depth_ == 0) {
    sqlite3_db_config(attached_->db_.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, attached_->trusted_schema_before_,
                      nullptr);
  }
}

// Lowers the connection's value length limit for this one run and puts the old limit back before
// the result is judged, on success and failure alike.
template <class Run>
auto AttachedFile::reading_file(Run&& run) -> Result<typename decltype(run())::value_type> {
  sqlite3* raw = db_.raw();
  refused_ = false;
  const int length_before = sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
  auto result = untrusted(run);
  const int code = sqlite3_extended_errcode(raw);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, length_before);
  // An error raised by the SQL functions carries SQLite's general error code, which file_failure
  // does not recognise, hence the flag beside it.
  if (!result && (refused_ || file_failure(code))) {
    refused_ = true;
    return transfer_failure(TransferFailure::file_invalid);
  }
  // Rows copied from the file that the store's constraints refuse: the file's fault.
  if (!result && (code & 0xff) == SQLITE_CONSTRAINT) {
    refused_ = true;
    return fail(file_refused(result.error().text()));
  }
  // What remains, such as a full disk, is reported as a failed import with its own text.
  if (!result) return fail(import_failed(result.error().text()));
  // The value itself: a text Result converted whole would become a value of its own (see Result).
  return std::move(result).value();
}

std::string AttachedFile::table(std::string_view name) {
  return quote_identifier(kSchema) + "." + quote_identifier(name);
}

// The condition goes in as SQL text while the columns are quoted as names, so it has to be a valid
// SQL expression.
std::string AttachedFile::check_call(std::string_view counts, const Columns& columns) {
  std::string call = fmt::format("{}({}", kCheckFunction, counts);
  for (const auto& column : columns) call += ", " + quote_identifier(column);
  return call + ")";
}

// The connection is hardened before the file is attached, so no part of the file is read under the
// looser settings. On an early return the destructor undoes whatever steps were taken.
Result<std::unique_ptr<AttachedFile>> AttachedFile::attach(store::Connection& db, const HistoryFile& file) {
  std::unique_ptr<AttachedFile> attached(new AttachedFile(db));
  TRY(attached->harden());
  // The descriptor the file's own connection reads, never its path again.
  const std::string uri = TRY(file.attach_uri());
  const bool only_tables = TRY(attached->untrusted([&]() -> Result<bool> {
    TRY(store::execute_with_text(db, fmt::format("ATTACH DATABASE ?1 AS {}", quote_identifier(kSchema)),
                                 uri));
    // Set before the schema is queried, so a failure of that query still detaches the file. The
    // query's statement ends with the lambda, ahead of that detaching, which SQLite refuses while
    // a statement is reading the file.
    attached->attached_ = true;
    // The file was checked through its own connection; what is attached must still be tables alone.
    auto code = TRY(db.prepare(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE type IN ('view', 'trigger'))",
                                           table("sqlite_schema"))));
    return TRY(code.step()) && code.column_int64(0) == 0;
  }));
  if (!only_tables) return transfer_failure(TransferFailure::file_invalid);
  return attached;
}

Result<store::Statement*> AttachedFile::prepare(StoreWriter& store, const std::string& sql) {
  return untrusted([&] { return store.statement(sql); });
}

Result<void> AttachedFile::harden() {
  sqlite3* raw = db_.raw();
  // The value -1 asks for a setting without changing it. Both are read before either is altered;
  // the trusted-schema setting is only noted here and is switched by Untrusted.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_before_) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted_schema_before_) != SQLITE_OK) {
    return fail(uncoded, db_.last_error());
  }
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) return fail(uncoded, db_.last_error());
  {
    auto read = TRY(db_.prepare("PRAGMA cell_size_check"));
    if (TRY(read.step())) cell_size_check_before_ = read.column_int64(0);
  }
  TRY(db_.execute_batch("PRAGMA cell_size_check = ON"));
  // Used only by the import's own statements, never from a schema.
  if (sqlite3_create_function_v2(raw, kCheckFunction.data(), -1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, &refused_, check_row,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(uncoded, db_.last_error());
  }
  // Set once the first function exists, so if a later registration fails the destructor still
  // removes it. Removing a function that was never registered does nothing.
  function_ = true;
  if (sqlite3_create_function_v2(raw, kTimeFunction.data(), 3,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, &refused_, check_time,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(uncoded, db_.last_error());
  }
  // Not deterministic: what they give depends on the pass, and the row function on the rows before.
  if (sqlite3_create_function_v2(raw, kTranscriptRowFunction.data(), -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 this, TranscriptFunctions::row, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(raw, kTranscriptRecordingFunction.data(), 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 this, TranscriptFunctions::recording, nullptr, nullptr,
                                 nullptr) != SQLITE_OK) {
    return fail(uncoded, db_.last_error());
  }
  return ok();
}

AttachedFile::~AttachedFile() {
  sqlite3* raw = db_.raw();
  if (attached_) {
    base::ignore_failure(db_.execute_batch(fmt::format("DETACH DATABASE {}", quote_identifier(kSchema))),
                         "an attachment left behind goes with the connection");
  }
  // The functions hold pointers to this object or its flag, so they must leave the connection
  // before it dies. Null callbacks remove a function, provided the name and argument count match
  // the registration.
  if (function_) {
    sqlite3_create_function_v2(raw, kCheckFunction.data(), -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(raw, kTimeFunction.data(), 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    sqlite3_create_function_v2(raw, kTranscriptRowFunction.data(), -1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(raw, kTranscriptRecordingFunction.data(), 1, SQLITE_UTF8, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  }
  if (cell_size_check_before_) {
    base::ignore_failure(db_.execute_batch(fmt::format("PRAGMA cell_size_check = {}", *cell_size_check_before_)),
                         "the check only makes reads slower");
  }
  // Still -1 when the setting was never read, and then there is nothing to give back.
  if (defensive_before_ >= 0) sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, defensive_before_, nullptr);
}

Result<std::int64_t> AttachedFile::execute(store::Statement& statement) {
  return reading_file([&] { return statement.execute(); });
}

// The targets are updated in place, so after a failure they hold the totals of the rows taken up
// to then.
Result<std::int64_t> AttachedFile::copy_transcripts(store::Statement& statement, TranscriptTargets& targets,
                                                    bool speaker_first, PassOutcome& outcome) {
  pass_ = TranscriptPass{.targets = &targets, .speaker_first = speaker_first, .outcome = {}};
  auto copied = execute(statement);
  // Taken out before the pass is cleared, and on failure too, since out_of_order is only ever set
  // on a pass that fails. Clearing drops the pointers into the caller's map, after which the row
  // function refuses any call.
  outcome = pass_.outcome;
  pass_ = TranscriptPass{};
  return copied;
}

// Each step is a run of its own: the flag is cleared at its start, and the length limit is back to
// its old value between steps.
Result<bool> AttachedFile::step(store::Statement& statement) {
  return reading_file([&] { return statement.step(); });
}

}  // namespace corvalune::store::transfer
