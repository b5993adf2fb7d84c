#pragma once
// Reading a history file the user chose. The file comes from outside, so it is treated as hostile:
// it is opened read-only through its own connection with SQLite's defensive settings (no trusted
// schema, none of its triggers or views run), values above kMaxValueBytes are never loaded, only
// real tables count, and rows are streamed rather than read whole. Every failure to read the file
// is "history_file_invalid".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regular_file.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/transfer_error.h"
#include "history_transfer/history_file/values.h"
#include "store/sqlite.h"

namespace corvalune::store::transfer {

// Rows of one query over the file, read one at a time.
class RowReader {
 public:
  // Fills `row` with the next row (one value per column); false when there is none. Text must be
  // valid UTF-8 and a row may hold at most kMaxRowBytes of text and blobs.
  Result<bool> next(Row& row);
  // Starts the query again with ?1, ?2 … bound to `values` in order.
  Result<void> restart_with(std::initializer_list<std::int64_t> values);

 private:
  friend class HistoryFile;
  RowReader(store::Statement statement, std::size_t columns)
      : statement_(std::move(statement)), columns_(columns) {}

  store::Statement statement_;
  std::size_t columns_;
};

// The rows of one table that belong to one recording at a time, in rowid order. An exported file
// writes each recording's rows together, so they are read by the rowid range they fill; a file
// whose rows of one recording lie apart is read through a temporary index by recording id.
class SessionRows {
 public:
  // The following next() calls give the rows whose integer `session_id` is `session_id`.
  Result<void> start(std::int64_t session_id);
  Result<bool> next(Row& row) { return reader_.next(row); }

  struct Range {
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  using Ranges = std::unordered_map<std::int64_t, Range>;

 private:
  friend class HistoryFile;
  SessionRows(RowReader reader, std::optional<Ranges> ranges)
      : reader_(std::move(reader)), ranges_(std::move(ranges)) {}

  RowReader reader_;
  std::optional<Ranges> ranges_;  // none: read through the temporary index
};

class HistoryFile {
 public:
  // Opens the file read-only for reading as outside input.
  static Result<HistoryFile> open(const std::filesystem::path& path);

  // The URI through which another connection attaches this very file (read-only).
  Result<std::string> attach_uri() const;

  // The value of one manifest row, or none when the row is missing.
  Result<std::optional<std::string>> manifest_value(std::string_view key);
  // Whether the file has an ordinary table of that name (not a view or a virtual table).
  Result<bool> table_exists(std::string_view name);
  // The table's column names in declaration order.
  Result<Columns> table_columns(std::string_view table);
  // A history file holds tables only; views and triggers are refused.
  Result<void> refuse_schema_code();
  // Whether `query`, a SELECT over the file's tables, gives any row.
  Result<bool> any_row(std::string_view query);

  // Every row of `table` for the column list, in rowid order.
  Result<RowReader> all_rows(std::string_view table, const Columns& columns);
  // Rows whose `id` is an integer, ordered by it (ties in rowid order).
  Result<RowReader> rows_by_id(std::string_view table, const Columns& columns);
  // Finds where each recording's rows of `table` lie (one pass over the table, or a temporary
  // index when they do not lie together), so that each recording's rows are read without reading
  // the table whole again.
  Result<SessionRows> rows_by_session(std::string_view table, const Columns& columns);
  // The rowid range of each recording's rows of `table` (one pass over the table), or none when
  // some recording's rows are interrupted by another recording's, or there are too many recordings.
  Result<std::optional<SessionRows::Ranges>> session_ranges(std::string_view table);

  // The side files of the kinds the import uses, ordered by kind, then name. Content over the
  // limit of its kind is left unread and marked too large.
  Result<std::vector<ExportFile>> read_export_files();
  // The setting rows the import uses, ordered by key.
  Result<std::vector<SettingRow>> read_export_settings();

 private:
  HistoryFile(base::RegularFile file, store::Connection db) : file_(std::move(file)), db_(std::move(db)) {}
  Result<RowReader> select(std::string_view from, const Columns& columns, std::string_view tail,
                           std::string_view qualifier);

  base::RegularFile file_;  // the one descriptor the database reads; closed after it
  store::Connection db_;
};

}  // namespace corvalune::store::transfer
