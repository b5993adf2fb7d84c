/*
 * Reads a history file through a read-only SQLite connection of its own and turns a failure of
 * nearly any read into one invalid-file error. Opening the file sets limits on the connection
 * before the caller can query it, and schema questions (tables, columns, views, triggers) are
 * separate calls on the opened file. Table rows come out through a reader that checks each value
 * as it is stepped; for reads by recording, a first pass over the table decides how that reader
 * finds its rows. The embedded files and settings are read whole into vectors, after a check of
 * the value types in their tables.
 */
#include "history_transfer/history_file/history_file.h"

#include <limits>
#include <system_error>

#include <sqlite3.h>

#include "agenda/agenda_paths.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "store/sql.h"
#include "voice_profiles/voice_profile_paths.h"

namespace corvalune::store::transfer {
namespace {

namespace fs = std::filesystem;

std::unexpected<TransferError> invalid() {
  return transfer_failure(TransferFailure::file_invalid);
}

// Runs a file read; any failure becomes the invalid-file error.
template <class T, class E>
Result<T> file_read(corvalune::Result<T, E> result) {
  // The original error is dropped here, so a caller cannot tell a damaged page from a missing
  // column.
  if (!result) return invalid();
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// "t."col1", t."col2"".
std::string select_list(const Columns& columns, std::string_view qualifier) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ", ";
    list += std::string(qualifier) + quote_identifier(column);
  }
  // With no shared columns the statement still has to be valid SQL, so it selects NULL. The reader
  // is given a column count of 0, so it yields one empty row per table row.
  return list.empty() ? "NULL" : list;
}

// Beyond this many recordings the ranges would cost more memory than the temporary index.
constexpr std::size_t kMaxSessionRanges = 262'144;

// The temp schema belongs to the connection, so it can be written although the file is open
// read-only. For "utterances" the name is temp."utterances_by_session".
std::string session_index_table(std::string_view table) {
  return "temp." + quote_identifier(std::string(table) + "_by_session");
}

// Reads the first column of the first row as a yes or no; no row, NULL and 0 all count as no. The
// text is bound only when the statement has a parameter, since binding to a missing one is an
// error in SQLite.
Result<bool> query_flag(store::Connection& db, std::string_view sql, std::string_view text = {}) {
  auto statement = TRY(db.prepare(sql));
  if (statement.parameter_count() > 0) TRY(statement.bind(1, text));
  if (!TRY(statement.step())) return false;
  return statement.column_int64(0) != 0;
}

}  // namespace


// Returns false at the end of the rows and leaves `row` as it was. On an error the row may be
// partly filled, so its values must not be used.
Result<bool> RowReader::next(Row& row) {
  if (!TRY(file_read(statement_.step()))) return false;
  row.resize(columns_);
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < columns_; ++i) {
    const int column = static_cast<int>(i);
    switch (statement_.column_type(column)) {
      case store::ColumnType::integer:
        row[i] = statement_.column_int64(column);
        break;
      case store::ColumnType::real:
        row[i] = statement_.column_double(column);
        break;
      case store::ColumnType::text: {
        std::string text = statement_.column_text(column);
        if (!base::is_valid_utf8(text)) return invalid();
        bytes += static_cast<std::int64_t>(text.size());
        row[i] = std::move(text);
        break;
      }
      case store::ColumnType::blob: {
        Blob blob{statement_.column_blob(column)};
        bytes += static_cast<std::int64_t>(blob.bytes.size());
        row[i] = std::move(blob);
        break;
      }
      case store::ColumnType::null:
        row[i] = std::monostate{};
        break;
    }
    // Checked after each column, so a row of many large values stops at the one that crosses the
    // limit instead of being loaded in full. Only text and blob bytes count; a total equal to the
    // limit passes.
    if (bytes > kMaxRowBytes) return invalid();
  }
  return true;
}

// SQLite refuses to bind to a statement that has been stepped and not reset, so the reset comes
// first. The values go to ?1, ?2 and so on in the order given.
Result<void> RowReader::restart_with(std::initializer_list<std::int64_t> values) {
  statement_.reset();
  int index = 0;
  for (std::int64_t value : values) TRY(file_read(statement_.bind(++index, value)));
  return ok();
}

// The number of values must match the query that rows_by_session() prepared: the id alone for the
// temporary index, or the id and both ends of its rowid range.
Result<void> SessionRows::start(std::int64_t session_id) {
  if (!ranges_) return reader_.restart_with({session_id});
  const auto found = ranges_->find(session_id);
  // A recording without rows reads an empty range.
  const Range range = found == ranges_->end() ? Range{1, 0} : found->second;
  return reader_.restart_with({session_id, range.first, range.last});
}

Result<HistoryFile> HistoryFile::open(const fs::path& path) {
  // One descriptor, checked and then read by SQLite itself: a link changed after the check, a device or
  // a pipe (which would block or never end) or a kernel file is never read.
  auto file = base::open_regular_file(path, std::numeric_limits<std::uintmax_t>::max());
  if (!file) return invalid();
  auto db = TRY(file_read(store::Connection::open_read_only_descriptor(file->fd.get())));
  TRY(file_read(db.harden_for_untrusted_input()));
  // A value larger than any the file may hold is refused by SQLite before it is loaded.
  sqlite3_limit(db.raw(), SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
  // Damaged pages are reported as errors instead of being followed.
  TRY(file_read(db.execute_batch("PRAGMA cell_size_check = ON")));
  // The descriptor moves into the object together with the connection, because attach_uri() needs
  // it later.
  return HistoryFile(std::move(*file), std::move(db));
}

Result<std::string> HistoryFile::attach_uri() const {
  return store::read_only_descriptor_uri(file_.fd.get());
}

Result<std::optional<std::string>> HistoryFile::manifest_value(std::string_view key) {
  // The steps run in a lambda so that one file_read() around it covers every failure inside. A
  // missing manifest table is an invalid file, while a missing key is an empty optional.
  auto read = [&]() -> Result<std::optional<std::string>> {
    if (!TRY(table_exists("export_manifest"))) return invalid();
    auto statement = TRY(db_.prepare("SELECT value FROM main.export_manifest WHERE key = ?1"));
    TRY(statement.bind(1, key));
    if (!TRY(statement.step())) return std::optional<std::string>();
    std::string value = TRY(statement.column_strict_text(0));
    if (!base::is_valid_utf8(value)) return invalid();
    return std::optional<std::string>(std::move(value));
  };
  return file_read(read());
}

// SQLite also lists virtual tables with type 'table', but their SQL begins with CREATE VIRTUAL
// TABLE, so the LIKE leaves them out.
Result<bool> HistoryFile::table_exists(std::string_view name) {
  return file_read(
      query_flag(db_,
                 "SELECT EXISTS(SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 "
                 "AND sql LIKE 'CREATE TABLE%')",
                 name));
}

Result<Columns> HistoryFile::table_columns(std::string_view table) {
  auto read = [&]() -> Result<Columns> {
    auto statement = TRY(db_.prepare("SELECT name FROM pragma_table_info(?1, 'main')"));
    TRY(statement.bind(1, table));
    Columns columns;
    while (TRY(statement.step())) columns.push_back(TRY(statement.column_strict_text(0)));
    return columns;
  };
  return file_read(read());
}

// Reading a view runs SQL stored in the file, so a file with a view or a trigger is refused as a
// whole. open() does not make this check itself.
Result<void> HistoryFile::refuse_schema_code() {
  const bool has_code = TRY(file_read(
      query_flag(db_, "SELECT EXISTS(SELECT 1 FROM main.sqlite_master WHERE type IN ('view', 'trigger'))")));
  if (has_code) return invalid();
  return ok();
}

// The query is pasted into the SQL as it stands, so names in it must already be quoted. EXISTS
// stops at the first matching row.
Result<bool> HistoryFile::any_row(std::string_view query) {
  return file_read(query_flag(db_, "SELECT EXISTS(" + std::string(query) + ")"));
}

// `from`, `tail` and `qualifier` go into the SQL unquoted; only the column names are quoted here.
// Columns id and text with qualifier "t." give SELECT t."id", t."text".
Result<RowReader> HistoryFile::select(std::string_view from, const Columns& columns, std::string_view tail,
                                      std::string_view qualifier) {
  const std::string sql =
      "SELECT " + select_list(columns, qualifier) + " FROM " + std::string(from) + " " + std::string(tail);
  auto statement = TRY(file_read(db_.prepare(sql)));
  return RowReader(std::move(statement), columns.size());
}

Result<RowReader> HistoryFile::all_rows(std::string_view table, const Columns& columns) {
  return select("main." + quote_identifier(table), columns, "ORDER BY rowid", "");
}

// Rows whose id is not an integer are left out. The rowid settles the order of rows that share an
// id, so repeated reads agree.
Result<RowReader> HistoryFile::rows_by_id(std::string_view table, const Columns& columns) {
  return select("main." + quote_identifier(table), columns, "WHERE typeof(id) = 'integer' ORDER BY id, rowid",
                "");
}

// Finds one rowid range per recording if each recording's rows lie together. Rowids 1 and 2 of
// recording 7 and rowid 3 of recording 9 give 7: 1 to 2 and 9: 3 to 3. If rowid 4 belongs to 7
// again, no single range fits and the result is empty, which sends the caller to the temporary
// index.
Result<std::optional<SessionRows::Ranges>> HistoryFile::session_ranges(std::string_view table) {
  using Ranges = SessionRows::Ranges;
  auto read = [&]() -> Result<std::optional<Ranges>> {
    auto statement = TRY(db_.prepare("SELECT rowid, session_id FROM main." + quote_identifier(table) +
                                     " WHERE typeof(session_id) = 'integer' ORDER BY rowid"));
    Ranges ranges;
    SessionRows::Range* current = nullptr;
    std::int64_t current_id = 0;
    while (TRY(statement.step())) {
      const std::int64_t rowid = statement.column_int64(0);
      const std::int64_t session_id = statement.column_int64(1);
      if (current && session_id == current_id) {
        current->last = rowid;
        continue;
      }
      const auto [at, added] = ranges.try_emplace(session_id, SessionRows::Range{rowid, rowid});
      // try_emplace adds nothing for an id seen earlier, which means its rows are split by another
      // recording's.
      if (!added || ranges.size() > kMaxSessionRanges) return std::optional<Ranges>();
      current = &at->second;  // element references survive rehashing
      current_id = session_id;
    }
    return std::optional<Ranges>(std::move(ranges));
  };
  return file_read(read());
}

Result<SessionRows> HistoryFile::rows_by_session(std::string_view table, const Columns& columns) {
  const std::string name = "main." + quote_identifier(table);
  auto ranges = TRY(session_ranges(table));
  if (ranges) {
    // The range only narrows the scan. It may span rows whose session_id is not an integer, which
    // the first pass skipped, so the conditions on session_id are repeated.
    auto reader = TRY(select(name, columns,
                             "WHERE rowid BETWEEN ?2 AND ?3 AND typeof(session_id) = 'integer' "
                             "AND session_id = ?1 ORDER BY rowid",
                             ""));
    return SessionRows(std::move(reader), std::move(ranges));
  }
  const std::string index = session_index_table(table);
  // The drop lets a second call for the same table build the index afresh. The primary key is the
  // index itself, and inserting in its order adds each entry at the end.
  TRY(file_read(db_.execute_batch(
      "DROP TABLE IF EXISTS " + index + "; CREATE TABLE " + index +
      "(sid INTEGER NOT NULL, rid INTEGER NOT NULL, PRIMARY KEY (sid, rid)) WITHOUT ROWID; "
      "INSERT INTO " +
      index + " SELECT session_id, rowid FROM " + name + " WHERE typeof(session_id) = 'integer' ORDER BY 1, 2;")));
  // SQLite keeps the order of a CROSS JOIN, so the index is searched by recording first and each
  // table row is then fetched by its rowid.
  auto reader = TRY(select(index + " AS o CROSS JOIN " + name + " AS t", columns,
                           "WHERE o.sid = ?1 AND t.rowid = o.rid ORDER BY o.rid", "t."));
  return SessionRows(std::move(reader), std::nullopt);
}

Result<std::vector<ExportFile>> HistoryFile::read_export_files() {
  std::vector<ExportFile> files;
  if (!TRY(table_exists("export_files"))) return files;
  auto read = [&]() -> Result<void> {
    // Every row must have the layout, whether or not its kind is used.
    if (TRY(query_flag(db_,
                       "SELECT EXISTS(SELECT 1 FROM main.export_files WHERE typeof(kind) <> 'text' "
                       "OR typeof(name) <> 'text' OR typeof(content) <> 'blob')"))) {
      return invalid();
    }
    // length() of a blob reads only the row header, so oversized content is never loaded.
    auto statement = TRY(db_.prepare(
        "SELECT kind, name, length(content) <= CASE kind WHEN ?1 THEN ?3 ELSE ?4 END, "
        "CASE WHEN length(content) <= CASE kind WHEN ?1 THEN ?3 ELSE ?4 END THEN content END "
        "FROM main.export_files WHERE kind = ?1 OR (kind = ?2 AND name = ?5) ORDER BY kind, name"));
    // ?1 and ?2 are the kinds, ?3 and ?4 their size limits and ?5 the one name accepted for the
    // second kind; files of the first kind are taken under any name.
    TRY(statement.bind_all(kAgendaKind, kVoiceProfilesKind,
                           static_cast<std::int64_t>(agenda::kMaxAgendaBytes),
                           static_cast<std::int64_t>(voice_profiles::kMaxStoreBytes), kVoiceProfilesName));
    while (TRY(statement.step())) {
      // Read before the record is built: a failed read inside a braced initializer leaks what it built.
      auto kind = TRY(statement.column_strict_text(0));
      auto name = TRY(statement.column_strict_text(1));
      ExportFile file{std::move(kind), std::move(name), {}, false};
      if (!base::is_valid_utf8(file.kind) || !base::is_valid_utf8(file.name)) return invalid();
      // An oversized file is still listed, with empty content and the flag set, so the caller can
      // tell it from an absent one. With a limit of 100 bytes, 100 is loaded, while 101 gives 0
      // here and NULL as content.
      file.too_large = statement.column_int64(2) == 0;
      if (!file.too_large) file.content = statement.column_blob(3);
      files.push_back(std::move(file));
    }
    return ok();
  };
  TRY(file_read(read()));
  return files;
}

Result<std::vector<SettingRow>> HistoryFile::read_export_settings() {
  std::vector<SettingRow> settings;
  if (!TRY(table_exists("export_settings"))) return settings;
  auto read = [&]() -> Result<void> {
    // Covers the rows of every key, though only one key is read below. A NULL has type 'null', so
    // it is refused too.
    if (TRY(query_flag(db_,
                       "SELECT EXISTS(SELECT 1 FROM main.export_settings WHERE typeof(key) <> 'text' "
                       "OR typeof(value) <> 'text')"))) {
      return invalid();
    }
    auto statement =
        TRY(db_.prepare("SELECT key, value FROM main.export_settings WHERE key = ?1 ORDER BY key"));
    TRY(statement.bind(1, kWorkflowSettingsKey));
    while (TRY(statement.step())) {
      auto key = TRY(statement.column_strict_text(0));
      auto value = TRY(statement.column_strict_text(1));
      SettingRow row{std::move(key), std::move(value)};
      if (!base::is_valid_utf8(row.first) || !base::is_valid_utf8(row.second)) return invalid();
      settings.push_back(std::move(row));
    }
    return ok();
  };
  TRY(file_read(read()));
  return settings;
}

}  // namespace corvalune::store::transfer
