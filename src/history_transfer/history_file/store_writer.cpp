/*
 * Turns rows of typed cells into SQLite inserts and separates the file's faults from the store's.
 * Callers build the SQL with insert_sql, fetch its cached statement and pass it on with the rows;
 * the single-row forms end in insert_rows too. There the cells are bound without copying, run, and
 * unbound before the call returns. A constraint violation refuses the file, while other failures
 * count as a failed import.
 */
#include "history_transfer/history_file/store_writer.h"

#include <cstdio>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/sql.h"

namespace corvalune::store::transfer {

// The cause is only logged: the returned message is the fixed name, so the caller cannot recover
// the cause from it.
TransferError import_failed(std::string_view error) {
  fmt::print(stderr, "[corvalune] history import failed: {}\n", error);
  return {TransferFailure::import_failed, std::string(kImportFailed)};
}

TransferError file_refused(std::string_view reason) {
  fmt::print(stderr, "[corvalune] history file refused: {}\n", reason);
  return {TransferFailure::file_invalid, std::string(kFileInvalid)};
}

Result<void> bind_value(store::Statement& statement, int index, const Value& value, Binding binding) {
  struct Binder {
    store::Statement& statement;
    int index;
    bool borrowed;
    Result<void> operator()(std::monostate) const { return statement.bind(index, store::Null{}); }
    Result<void> operator()(std::int64_t integer) const { return statement.bind(index, integer); }
    Result<void> operator()(double real) const { return statement.bind(index, real); }
    Result<void> operator()(const std::string& text) const {
      return borrowed ? statement.bind_borrowed(index, text) : statement.bind(index, std::string_view(text));
    }
    Result<void> operator()(const Blob& blob) const {
      // A null data pointer would bind NULL; an empty blob must stay an empty blob.
      static constexpr std::uint8_t kNothing = 0;
      const std::span<const std::uint8_t> bytes =
          blob.bytes.empty() ? std::span<const std::uint8_t>(&kNothing, 0) : std::span(blob.bytes);
      return borrowed ? statement.bind_borrowed_blob(index, bytes) : statement.bind_blob(index, bytes);
    }
  };
  return std::visit(Binder{statement, index, binding == Binding::borrowed}, value);
}

// The SQL text is the key, so callers with the same text share one statement, and a second call
// resets what the first was stepping through. Map elements keep their address when the map grows,
// so pointers handed out earlier stay valid as long as the writer lives.
Result<store::Statement*> StoreWriter::statement(const std::string& sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    auto prepared = TRY(store_step(db_.prepare(sql)));
    found = cache_.emplace(sql, std::move(prepared)).first;
  }
  found->second.reset();
  return &found->second;
}

// Numbering runs on across rows: three columns and two rows give ?1 to ?3, then ?4 to ?6, the
// order in which insert_rows binds. With no columns or no rows the SQL is incomplete.
std::string StoreWriter::insert_sql(std::string_view table, const Columns& columns, OnConflict conflict,
                                    std::size_t rows) {
  std::string names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) names += ", ";
    names += quote_identifier(columns[i]);
  }
  std::string values;
  std::size_t parameter = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    values += row > 0 ? ", (" : "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) values += ", ";
      values += fmt::format("?{}", ++parameter);
    }
    values += ")";
  }
  return fmt::format("{} {} ({}) VALUES {}",
                     conflict == OnConflict::ignore ? "INSERT OR IGNORE INTO" : "INSERT OR ROLLBACK INTO",
                     quote_identifier(table), names, values);
}

Result<std::int64_t> StoreWriter::insert_row(const std::string& insert_sql, const Row& row) {
  return insert_row(*TRY(statement(insert_sql)), row);
}

Result<std::int64_t> StoreWriter::insert_row(store::Statement& insert, const Row& row) {
  return insert_rows(insert, std::span<const Row>(&row, 1));
}

Result<std::int64_t> StoreWriter::insert_rows(store::Statement& insert, std::span<const Row> rows) {
  std::size_t values = 0;
  for (const Row& row : rows) values += row.size();
  // SQLite runs an unbound parameter as NULL, so missing cells would go in unnoticed. Two rows of
  // three cells must meet six parameters.
  if (insert.parameter_count() != static_cast<int>(values)) {
    return fail(import_failed("the row does not match the insert's columns"));
  }
  // SQLite refuses to bind to a statement that is still mid-run.
  insert.reset();
  int index = 0;
  for (const Row& row : rows) {
    for (const Value& value : row) TRY(store_step(bind_value(insert, ++index, value, Binding::borrowed)));
  }
  // Kept instead of passed up with TRY, so that the reset and unbinding below also happen after a
  // failure.
  auto changed = insert.execute();
  // The rows' cells go with the caller; nothing may read them through the statement afterwards.
  insert.reset();
  insert.clear_bindings();
  // The rows are the file's: one the store's constraints refuse (a NULL where the store needs a
  // value, a value its checks refuse) is a fault of the file, not of the store.
  if (!changed && (sqlite3_extended_errcode(db_.raw()) & 0xff) == SQLITE_CONSTRAINT)
    return fail(file_refused(changed.error().text()));
  // What is left, a full disk for instance, is the store's failure.
  if (!changed) return fail(import_failed(changed.error().text()));
  return *changed;
}

Result<Columns> StoreWriter::table_columns(std::string_view table) {
  return store_step(store::table_columns(db_, table));
}

Result<void> StoreWriter::execute(std::string_view sql) {
  return store_step(db_.execute_batch(std::string(sql)));
}

}  // namespace corvalune::store::transfer
