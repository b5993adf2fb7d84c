/*
 * Bundles the short prepare, bind and step sequences that callers of the store repeat. Statements
 * bound here take their argument as ?1, and failures of any step are passed on through TRY. The
 * collecting helpers drain a statement the caller has already prepared and bound.
 */
#include "store/sql.h"

#include <sqlite3.h>

namespace corvalune::store {
namespace {

Result<Statement> prepare_with_parameter(Connection& db, std::string_view sql) {
  auto statement = TRY(db.prepare(sql));
  if (statement.parameter_count() < 1) return fail(uncoded, error_text(SQLITE_RANGE));
  return statement;
}

}  // namespace

Result<std::int64_t> execute_with_id(Connection& db, std::string_view sql, std::int64_t id) {
  auto statement = TRY(prepare_with_parameter(db, sql));
  TRY(statement.bind(1, id));
  return statement.execute();
}

Result<std::int64_t> execute_with_text(Connection& db, std::string_view sql, std::string_view text) {
  auto statement = TRY(prepare_with_parameter(db, sql));
  TRY(statement.bind(1, text));
  return statement.execute();
}

Result<void> query_rows_with_id(Statement& statement, std::int64_t id) {
  if (statement.parameter_count() < 1) return fail(uncoded, error_text(SQLITE_RANGE));
  // SQLite rejects a bind on a statement in mid-run, so the reset lets one prepared query be used
  // for id after id.
  statement.reset();
  return statement.bind(1, id);
}

Result<bool> recording_exists(Connection& db, std::int64_t recording) {
  auto query = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)"));
  TRY(query_rows_with_id(query, recording));
  // SELECT EXISTS yields exactly one row holding 0 or 1, so the value decides, not the presence of
  // a row.
  return TRY(query.step()) && query.column_int64(0) != 0;
}

// Starts from the statement's current position; one value that is not text fails the call and
// drops what was collected.
Result<std::vector<std::string>> column_text_rows(Statement& statement) {
  std::vector<std::string> texts;
  while (TRY(statement.step())) texts.push_back(TRY(statement.column_strict_text(0)));
  return texts;
}

Result<std::set<std::string>> collect_text_set(Statement& statement) {
  std::set<std::string> texts;
  while (TRY(statement.step())) texts.insert(TRY(statement.column_strict_text(0)));
  return texts;
}

Result<std::vector<std::string>> table_columns(Connection& db, std::string_view table) {
  auto statement = TRY(db.prepare("SELECT name FROM pragma_table_info(?1)"));
  TRY(statement.bind(1, table));
  return column_text_rows(statement);
}

}  // namespace corvalune::store
