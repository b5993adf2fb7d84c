#pragma once
// The store's side of a history merge: reads and inserts on the store connection inside the
// import's transaction, with every statement prepared once per import. Every failure is logged
// and reported as "history_import_failed".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "history_transfer/history_file/transfer_error.h"
#include "history_transfer/history_file/values.h"
#include "store/sqlite.h"

namespace corvalune::store::transfer {

// What an insert does when the row breaks a constraint of the store.
enum class OnConflict {
  // Fails the import. Any failure rolls the whole import back anyway, so the insert rolls back at
  // once instead of keeping a statement journal to undo just itself (which makes every inserted row
  // with the schema's triggers several times slower).
  rollback,
  // Leaves the row out: the store already holds it.
  ignore,
};

// Writes "[corvalune] history import failed: {error}" to standard error; the import's error.
TransferError import_failed(std::string_view error);
// Writes "[corvalune] history file refused: {reason}" to standard error; the file's error
// (history_file_invalid). The reason names the file's fault, never its content.
TransferError file_refused(std::string_view reason);

class StoreWriter {
 public:
  explicit StoreWriter(store::Connection& db) : db_(db) {}
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // The cached statement for `sql`, reset and ready for binding.
  Result<store::Statement*> statement(const std::string& sql);
  // "INSERT OR <conflict> INTO "table" ("a", "b") VALUES (?1, ?2)" for the column list; for several
  // rows, one group of values each: "VALUES (?1, ?2), (?3, ?4)".
  static std::string insert_sql(std::string_view table, const Columns& columns, OnConflict conflict,
                                std::size_t rows = 1);
  // Runs an insert of insert_sql with every value bound with its storage class; the number of rows
  // changed (0 when an OR IGNORE insert was ignored).
  Result<std::int64_t> insert_row(const std::string& insert_sql, const Row& row);
  // The same with the insert's statement taken from statement() before.
  Result<std::int64_t> insert_row(store::Statement& insert, const Row& row);
  // The same for an insert of several rows, bound in order.
  Result<std::int64_t> insert_rows(store::Statement& insert, std::span<const Row> rows);
  // The store table's column names in declaration order (none when the store lacks the table).
  Result<Columns> table_columns(std::string_view table);
  // Runs statements that take no values.
  Result<void> execute(std::string_view sql);

  store::Connection& db() { return db_; }
  std::int64_t last_insert_rowid() const { return db_.last_insert_rowid(); }

 private:
  store::Connection& db_;
  std::unordered_map<std::string, store::Statement> cache_;
};

// Binds a cell to parameter `index` with its own storage class. A borrowed text or blob is not
// copied: the cell must outlive the statement's next run.
enum class Binding { copied, borrowed };
Result<void> bind_value(store::Statement& statement, int index, const Value& value,
                        Binding binding = Binding::copied);

// Maps a store failure to the import's error (logging it); passes values through.
template <class T, class E>
Result<T> store_step(corvalune::Result<T, E> result) {
  if (!result) return fail(import_failed(base::error_text(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace corvalune::store::transfer
