// What a history file must hold together before any of it is merged. The merges copy a row only when
// what it belongs to is copied too, which on its own would import such a file in part with no word: an
// export writes each transcript row and label with its recording and each research row with its run,
// so a file where one is missing, or where the store's text is a blob, was made by hand and is refused.
//
// Each check is one query over the file's own connection (its tables have no indexes: NOT IN builds one
// over the referenced ids once per query, and typeof() reads a row's header, never a large value).

#include <algorithm>
#include <cctype>

#include "store/transfer/merge.h"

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

Result<void> refuse_if(HistoryFile& file, std::string_view table, const std::string& condition,
                       std::string_view reason) {
  if (TRY(file.any_row("SELECT 1 FROM main." + quote_identifier(table) + " WHERE " + condition)))
    return fail(file_refused(reason));
  return ok();
}

// A copied text value that is a blob: SQLite keeps it as it is, and every reader of the column would
// take its bytes for text. (Text that is not UTF-8 is refused as the rows are read.)
Result<void> refuse_blob_text(HistoryFile& file, StoreWriter& store, std::string_view table,
                              const Columns& shared) {
  std::string condition;
  for (const auto& column : TRY(text_columns(store, table, shared))) {
    // Never copied (the import leaves it empty), so never read either.
    if (table == kResearchRunsTable && column == "memory_snapshot") continue;
    if (!condition.empty()) condition += " OR ";
    condition += "typeof(" + quote_identifier(column) + ") = 'blob'";
  }
  if (condition.empty()) return ok();
  return refuse_if(file, table, condition, "a text value is a blob");
}

}  // namespace

Result<void> check_file_consistency(HistoryFile& file, StoreWriter& store) {
  const Columns recordings = TRY(shared_columns(file, store, kRecordingTable));
  TRY(refuse_blob_text(file, store, kRecordingTable, recordings));
  const bool recording_ids = column_index(recordings, "id").has_value();
  for (std::string_view table : {"utterances", "session_labels"}) {
    const Columns columns = TRY(shared_columns(file, store, table));
    if (recording_ids && column_index(columns, "session_id")) {
      TRY(refuse_if(file, table, names_no_row_of("session_id", kRecordingTable),
                    table == "utterances" ? "a transcript row belongs to no recording of the file"
                                          : "a label belongs to no recording of the file"));
    }
    TRY(refuse_blob_text(file, store, table, columns));
  }
  for (std::string_view table : {"summary_templates", "summary_template_meetings"})
    TRY(refuse_blob_text(file, store, table, TRY(shared_columns(file, store, table))));

  const Columns runs = TRY(shared_columns(file, store, kResearchRunsTable));
  // Without run ids nothing of the research tables is copied.
  if (!column_index(runs, "id")) return ok();
  TRY(refuse_blob_text(file, store, kResearchRunsTable, runs));
  if (column_index(runs, "parent_run_id")) {
    TRY(refuse_if(file, kResearchRunsTable,
                  "\"parent_run_id\" IS NOT NULL AND (" + names_no_row_of("parent_run_id", kResearchRunsTable) +
                      ")",
                  "a research run's parent is not in the file"));
  }
  for (std::string_view table : kResearchChildTables) {
    const Columns columns = TRY(shared_columns(file, store, table));
    if (!column_index(columns, "run_id")) continue;
    TRY(refuse_if(file, table, names_no_row_of("run_id", kResearchRunsTable),
                  "a research row belongs to no run of the file"));
    TRY(refuse_blob_text(file, store, table, columns));
  }
  return ok();
}

}  // namespace corvalune::store::transfer
