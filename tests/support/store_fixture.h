#pragma once
// Helpers for tests that work on a real store in a temporary data folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::testing {

// Opens the store in `data_dir`, failing the test on error.
std::unique_ptr<store::StoreHandle> open_store(const std::filesystem::path& data_dir);

// A second, plain connection to a database file, for looking at what the store wrote.
store::Connection open_plain(const std::filesystem::path& database);

// The first column of the first row of `sql` as an integer (0 when there is no row).
std::int64_t query_int(store::Connection& db, const std::string& sql);
// The first column of every row of `sql` as text (NULL as "<null>").
std::vector<std::string> query_texts(store::Connection& db, const std::string& sql);

// The same through the store's own connection, for fixtures that keep the store open.
std::int64_t query_int(store::StoreHandle& store, const std::string& sql);
// The first column of the first row of `sql` as text; none when there is no row or it is NULL.
std::optional<std::string> query_text(store::StoreHandle& store, const std::string& sql);
// Runs `sql` (one or more statements) on the store's connection, failing the test when it fails.
void execute_sql(store::StoreHandle& store, const std::string& sql);

// The whole schema as text: every object's type, name and SQL, in name order.
std::string schema_dump(store::Connection& db);

}  // namespace corvalune::testing
