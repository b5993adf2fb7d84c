#pragma once
// Small statement helpers shared by the store's users.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {

class Connection;
class Statement;

// A table or column name as a double-quoted SQL identifier.
inline std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Prepares the statement, binds ?1 to the integer and runs it; the number of changed rows.
// A statement without a parameter is refused.
Result<std::int64_t> execute_with_id(Connection& db, std::string_view sql, std::int64_t id);
// The same with a text bound to ?1.
Result<std::int64_t> execute_with_text(Connection& db, std::string_view sql, std::string_view text);
// Binds ?1 of an already prepared statement to the integer, ready to step through its rows.
Result<void> query_rows_with_id(Statement& statement, std::int64_t id);
// The first column of every row of a prepared query, as text.
Result<std::vector<std::string>> column_text_rows(Statement& statement);
Result<std::set<std::string>> collect_text_set(Statement& statement);

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT"; any failure rolls back and is returned.
template <class F>
Result<void> in_immediate_transaction(Connection& db, F&& body);

// Runs `body`, which only reads, in one read transaction (inside the one already open, if any) and answers
// what it answers. Each statement run outside a transaction takes and drops a shared lock of its own on the
// write-ahead log, a system call or two each time: a burst of small reads shares one.
template <class F>
auto in_read_transaction(Connection& db, F&& body) -> decltype(body());

// Whether the recording (a row of sessions) exists.
Result<bool> recording_exists(Connection& db, std::int64_t recording);

// The names of a table's columns ("PRAGMA table_info").
Result<std::vector<std::string>> table_columns(Connection& db, std::string_view table);

}  // namespace corvalune::store

#include "store/sqlite.h"

namespace corvalune::store {

template <class F>
Result<void> in_immediate_transaction(Connection& db, F&& body) {
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> result = body();
  if (result) result = db.execute_batch("COMMIT");
  if (!result) db.rollback_quietly();
  return result;
}

template <class F>
auto in_read_transaction(Connection& db, F&& body) -> decltype(body()) {
  if (db.in_transaction()) return body();
  if (auto begun = db.execute_batch("BEGIN"); !begun) return std::unexpected(std::move(begun).error());
  auto result = body();
  if (db.in_transaction() && !db.execute_batch("COMMIT")) db.rollback_quietly();
  return result;
}

}  // namespace corvalune::store
