#pragma once
// A thin RAII layer over the SQLite C interface: one connection, prepared statements with
// bound values, and errors as the database's own text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvalune::store {

class Connection;

// A value that can be bound to a statement parameter.
struct Null {};

// The storage class of a result value.
enum class ColumnType { null, integer, real, text, blob };

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are 1-based, as in SQL (`?1`).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, Null);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind(int index, const std::optional<std::int64_t>& value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Bind without copying: the bytes must stay unchanged until the statement is reset or the
  // parameter bound again (for rows that outlive the insert that reads them).
  Result<void> bind_borrowed(int index, std::string_view text);
  Result<void> bind_borrowed_blob(int index, std::span<const std::uint8_t> bytes);

  // Binds every argument in order, starting at ?1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    ((result ? (result = bind(++index, args), 0) : 0), ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to completion and returns the number of rows it changed.
  Result<std::int64_t> execute();
  void reset();
  // Binds NULL to every parameter.
  void clear_bindings();
  int parameter_count() const;

  bool column_is_null(int column) const;
  // Read before any conversion of the same column (column_text of a number converts it).
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  // The column's value as text, failing (with the database interface's wording) when it is not text.
  Result<std::string> column_strict_text(int column) const;
  // Number of result columns of the statement.
  int column_count() const;
  // Strict reads in the same wording: an index past the last column fails ("Invalid column index: N"),
  // a value of another storage class fails; NULL reads as none where the result is optional.
  Result<std::int64_t> column_strict_int64(int column) const;
  Result<std::optional<std::string>> column_strict_optional_text(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_strict_optional_blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int code);
  std::string fmt_invalid_column_type(int column, const char* type_name) const;
  // The failure for a column that is missing or not of `wanted` (an SQLite storage class); none when fine.
  std::optional<std::string> strict_column_failure(int column, int wanted, bool null_allowed) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache. It is reset when the borrow ends, so a cached
// statement never keeps a read open between uses. One borrow of a given text at a time.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (statement_) statement_->reset();
  }
  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

// A read-only "file:" URI, for an open or an ATTACH, of the file an open descriptor holds: its
// /proc/self/fd name, taken as it is (SQLite would otherwise resolve that name to the path the file had
// and open whatever lies there now). The descriptor must stay open while the database is.
Result<std::string> read_only_descriptor_uri(int fd);

struct OpenOptions {
  bool read_only = false;
  bool create = true;
};

class Connection {
 public:
  // Opens with URI file names allowed, SQLite's own connection mutex off (the owner serialises
  // use) and extended result codes on. The error is the database's text.
  static Result<Connection> open(const std::string& path, OpenOptions options = {});
  // Opens, read-only, the file an open descriptor holds (read_only_descriptor_uri).
  static Result<Connection> open_read_only_descriptor(int fd);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // The statement for `sql`, prepared on first use and kept for the connection's lifetime. For the
  // statements of hot paths (a live utterance), whose preparation (the schema's triggers are compiled
  // into every change of a transcript row) costs more than running them.
  Result<CachedStatement> cached(std::string_view sql);
  // Runs a batch of statements separated by semicolons.
  Result<void> execute_batch(const std::string& sql);
  Result<void> set_busy_timeout(int milliseconds);
  // Defensive settings for files that come from outside (no triggers or views of their own run).
  Result<void> harden_for_untrusted_input();
  // Switches the schema's triggers on or off for this connection (prepared statements are compiled
  // again on their next use); answers the setting before.
  Result<bool> set_triggers_enabled(bool enabled);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  // Rolls back an open transaction, ignoring errors (used on failure paths).
  void rollback_quietly();
  std::string last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* db_ = nullptr;
  // Finalised before the connection closes.
  std::unique_ptr<std::unordered_map<std::string, Statement>> cache_;
};

// The database's text for a result code when no connection is at hand.
std::string error_text(int code);

}  // namespace corvalune::store
