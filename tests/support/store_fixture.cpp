/*
 * Opens stores and plain SQLite connections for tests and runs small queries whose errors surface
 * as test failures or exceptions. The overloads that take a store borrow its connection, and the
 * integer one hands over to its plain counterpart. Helpers that return a value from a plain
 * connection throw on error, as there is no result to give back.
 */
#include "support/store_fixture.h"

#include <gtest/gtest.h>

namespace corvalune::testing {

std::unique_ptr<store::StoreHandle> open_store(const std::filesystem::path& data_dir) {
  auto store = store::StoreHandle::open(data_dir);
  if (!store) {
    ADD_FAILURE() << "open failed: " << store.error().message();
    return nullptr;
  }
  return std::move(*store);
}

store::Connection open_plain(const std::filesystem::path& database) {
  auto db = store::Connection::open(database.string());
  if (!db) throw std::runtime_error("open " + database.string() + ": " + db.error().text());
  // As the application's own connections: a read beside its writers waits out a moment's lock (a
  // checkpoint resetting the log, a reader recovering it) instead of failing the test on a loaded machine.
  if (auto busy = db->set_busy_timeout(15'000); !busy) throw std::runtime_error(busy.error().text());
  // SQLite keeps foreign key enforcement per connection and normally leaves it off, so this
  // connection has to ask for it itself.
  if (auto pragmas = db->execute_batch("PRAGMA foreign_keys=ON"); !pragmas)
    throw std::runtime_error(pragmas.error().text());
  return std::move(*db);
}

std::int64_t query_int(store::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(sql + ": " + statement.error().text());
  auto row = statement->step();
  if (!row) throw std::runtime_error(sql + ": " + row.error().text());
  // A step has two answers: an error, thrown above, and whether there is a row. COUNT(*) over an
  // empty table gives a row holding 0, while a SELECT that matches nothing gives no row; both
  // return 0.
  return *row ? statement->column_int64(0) : 0;
}

std::vector<std::string> query_texts(store::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(sql + ": " + statement.error().text());
  std::vector<std::string> texts;
  while (true) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(sql + ": " + row.error().text());
    if (!*row) break;
    texts.push_back(statement->column_is_null(0) ? "<null>" : statement->column_text(0));
  }
  return texts;
}

std::int64_t query_int(store::StoreHandle& store, const std::string& sql) {
  auto db = store.connection();
  if (!db) throw std::runtime_error(sql + ": " + db.error().text());
  return query_int(**db, sql);
}

std::optional<std::string> query_text(store::StoreHandle& store, const std::string& sql) {
  auto db = store.connection();
  if (!db) throw std::runtime_error(sql + ": " + db.error().text());
  auto query = (*db)->prepare(sql);
  EXPECT_TRUE(query) << sql;
  if (!query || !query->step().value_or(false)) return std::nullopt;
  return query->column_optional_text(0);
}

void execute_sql(store::StoreHandle& store, const std::string& sql) {
  auto db = store.connection();
  // A fatal assertion leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(db) << db.error();
  auto done = (*db)->execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

std::string schema_dump(store::Connection& db) {
  std::string dump;
  // SQLite stores no SQL for the indexes it makes itself, and joining NULL to text gives NULL, so
  // without COALESCE such a line would lose its type and name.
  for (const auto& line : query_texts(db, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM "
                                          "sqlite_schema ORDER BY name")) {
    dump += line + "\n";
  }
  return dump;
}

}  // namespace corvalune::testing
