// What a history file must hold together before any of it is merged. The merges copy a row only when
// what it belongs to is copied too, which on its own would import such a file in part with no word: an
// export writes each transcript row and label with its recording and each research row with its run,
// so a file where one is missing, or where the store's text is a blob, was made by hand and is refused.
//
// A table's checks are one query over the file's own connection, one pass over its rows (the file's
// tables have no indexes: NOT IN builds one over the referenced ids once per query, and typeof() reads a
// row's header, never a large value).

#include <algorithm>
#include <cctype>

#include "history_transfer/history_file/merge.h"
#include "store/sql.h"

namespace corvalune::store::transfer {
namespace {

constexpr std::string_view kRecordingTable = "sessions";

// SQLite's rule for a declared type with text affinity: no "INT", and "CHAR", "CLOB" or "TEXT".
bool text_affinity(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type.find("INT") != std::string::npos) return false;
  return type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
         type.find("TEXT") != std::string::npos;
}

// The columns of `shared` that the store declares as text.
Result<Columns> text_columns(StoreWriter& store, std::string_view table, const Columns& shared) {
  auto* query = TRY(store.statement("SELECT name, type FROM pragma_table_info(?1, 'main')"));
  TRY(store_step(query->bind(1, table)));
  Columns text;
  while (TRY(store_step(query->step()))) {
    const std::string name = query->column_text(0);
    if (column_index(shared, name) && text_affinity(query->column_text(1))) text.push_back(name);
  }
  return text;
}

// `column` of the file's `table` names no integer id of the file's `parent`.
std::string names_no_row_of(std::string_view column, std::string_view parent) {
  const std::string name = quote_identifier(column);
  return "typeof(" + name + ") <> 'integer' OR " + name + " NOT IN (SELECT \"id\" FROM main." +
         quote_identifier(parent) + " WHERE typeof(\"id\") = 'integer')";
}

// The checks of one table's rows, made in one pass over them.
class RowChecks {
 public:
  explicit RowChecks(std::string_view table) : table_(table) {}

  void add(std::string condition, std::string_view reason) {
    if (condition.empty()) return;
    if (!where_.empty()) {
      where_ += " OR ";
      reason_ += ", or ";
    }
    where_ += "(" + condition + ")";
    reason_ += reason;
  }

  Result<void> run(HistoryFile& file) const {
    if (where_.empty()) return ok();
    if (TRY(file.any_row("SELECT 1 FROM main." + quote_identifier(table_) + " WHERE " + where_)))
      return fail(file_refused(reason_));
    return ok();
  }

 private:
  std::string table_;
  std::string where_;
  std::string reason_;
};

// A copied text value that is a blob: SQLite keeps it as it is, and every reader of the column would
// take its bytes for text. (Text that is not UTF-8 is refused as the rows are read.)
Result<void> add_blob_text(RowChecks& checks, StoreWriter& store, std::string_view table, const Columns& shared) {
  std::string condition;
  for (const auto& column : TRY(text_columns(store, table, shared))) {
    // Never copied (the import leaves it empty), so never read either.
    if (table == kResearchRunsTable && column == "memory_snapshot") continue;
    if (!condition.empty()) condition += " OR ";
    condition += "typeof(" + quote_identifier(column) + ") = 'blob'";
  }
  checks.add(std::move(condition), "a text value is a blob");
  return ok();
}

}  // namespace

Result<void> check_file_consistency(HistoryFile& file, StoreWriter& store) {
  const Columns recordings = TRY(shared_columns(file, store, kRecordingTable));
  {
    RowChecks checks(kRecordingTable);
    TRY(add_blob_text(checks, store, kRecordingTable, recordings));
    TRY(checks.run(file));
  }
  const bool recording_ids = column_index(recordings, "id").has_value();
  for (std::string_view table : {"utterances", "session_labels"}) {
    const Columns columns = TRY(shared_columns(file, store, table));
    RowChecks checks(table);
    if (recording_ids && column_index(columns, "session_id")) {
      checks.add(names_no_row_of("session_id", kRecordingTable),
                 table == "utterances" ? "a transcript row belongs to no recording of the file"
                                       : "a label belongs to no recording of the file");
    }
    TRY(add_blob_text(checks, store, table, columns));
    TRY(checks.run(file));
  }
  for (std::string_view table : {"summary_templates", "summary_template_meetings"}) {
    RowChecks checks(table);
    TRY(add_blob_text(checks, store, table, TRY(shared_columns(file, store, table))));
    TRY(checks.run(file));
  }

  const Columns runs = TRY(shared_columns(file, store, kResearchRunsTable));
  // Without run ids nothing of the research tables is copied.
  if (!column_index(runs, "id")) return ok();
  {
    RowChecks checks(kResearchRunsTable);
    if (column_index(runs, "parent_run_id")) {
      checks.add("\"parent_run_id\" IS NOT NULL AND (" + names_no_row_of("parent_run_id", kResearchRunsTable) + ")",
                 "a research run's parent is not in the file");
    }
    TRY(add_blob_text(checks, store, kResearchRunsTable, runs));
    TRY(checks.run(file));
  }
  for (std::string_view table : kResearchChildTables) {
    const Columns columns = TRY(shared_columns(file, store, table));
    if (!column_index(columns, "run_id")) continue;
    RowChecks checks(table);
    checks.add(names_no_row_of("run_id", kResearchRunsTable), "a research row belongs to no run of the file");
    TRY(add_blob_text(checks, store, table, columns));
    TRY(checks.run(file));
  }
  return ok();
}

}  // namespace corvalune::store::transfer
