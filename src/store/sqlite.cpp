/*
 * Wraps SQLite connections and prepared statements in movable owners that turn result codes into
 * failures carrying SQLite's message. A Connection hands out Statements, either owned by the
 * caller or kept in its cache by SQL text; a Statement is bound, stepped, read by column, and
 * reset before it is bound again. Alongside, a second file layer lets SQLite open a database
 * through a /proc/self/fd name. Its open hook is installed in the system layer itself, so it is
 * shared by the connections of the whole process.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <string>
#include <utility>

namespace corvalune::store {
namespace {

constexpr const char* kDescriptorVfs = "corvalune-descriptor";
constexpr std::string_view kDescriptorPrefix = "/proc/self/fd/";

// The system's file layer with one change: a file name stays as given instead of having its links
// resolved, so "/proc/self/fd/N" opens the descriptor's own file.
int keep_full_name(sqlite3_vfs*, const char* name, int out_size, char* out) {
  const std::size_t length = std::strlen(name);
  // Relative names are refused because nothing here would make them absolute. The + 1 leaves room
  // for the terminating zero, which the memcpy copies too.
  if (name[0] != '/' || length + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The file layer opens every file without following a link (it resolves links itself, in the step the
// descriptor layer leaves out); a /proc/self/fd name is such a link, to the very file its descriptor
// holds, so it alone is opened through it. No other opener hands the file layer such a name.
using OpenCall = int (*)(const char*, int, int);
// The open call that was in place before the hook. It is stored before the hook is installed, so
// open_descriptor_names has a target from its first call on.
OpenCall system_open = nullptr;
int open_descriptor_names(const char* name, int flags, int mode) {
  if (std::string_view(name).starts_with(kDescriptorPrefix)) flags &= ~O_NOFOLLOW;
  return system_open(name, flags, mode);
}

bool register_descriptor_vfs() {
  // SQLite keeps the pointer it is given at registration, so the structure has to live as long as
  // the process.
  static sqlite3_vfs vfs;
  // The static initialiser runs once even when threads race for it, and its answer is kept: a
  // failed registration is not tried again.
  static const bool registered = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    // The system-call members exist only from version 3 of the structure, so the version is tested
    // before they are read.
    if (system == nullptr || system->iVersion < 3 || system->xGetSystemCall == nullptr) return false;
    system_open = reinterpret_cast<OpenCall>(system->xGetSystemCall(system, "open"));
    if (system_open == nullptr ||
        system->xSetSystemCall(system, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_descriptor_names)) !=
            SQLITE_OK) {
      return false;
    }
    // The copy shares the system layer's other methods. Its list link is cleared because SQLite
    // fills that in, and the 0 at registration keeps the system layer the default: only an open
    // that names this layer uses it.
    vfs = *system;
    vfs.pNext = nullptr;
    vfs.zName = kDescriptorVfs;
    vfs.xFullPathname = keep_full_name;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace

std::string error_text(int code) { return sqlite3_errstr(code); }

// The source is left with null pointers, so its destructor finalizes nothing and the statement is
// released once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The message belongs to the connection's most recent call, so it must be read before anything
// else runs on that connection.
Result<void> Statement::check_bind(int code) {
  if (code == SQLITE_OK) return {};
  return fail(uncoded, sqlite3_errmsg(db_));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away afterwards.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  // The explicit string_view selects the text overload; a plain std::string would convert to the
  // optional overload as well.
  return text ? bind(index, std::string_view(*text)) : bind(index, Null{});
}

Result<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, Null{});
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // Copied like text. A span whose data pointer is null binds NULL rather than an empty blob.
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

// SQLITE_STATIC means nothing is copied: the bytes must stay alive and unchanged until the
// parameter is bound again, the bindings are cleared or the statement is finalized. A reset alone
// does not end the loan.
Result<void> Statement::bind_borrowed(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_borrowed_blob(int index, std::span<const std::uint8_t> bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

// True means a row is ready to read, false that the statement has finished. On failure the message
// is copied first, and the reset then makes the statement ready to be bound and run again.
Result<bool> Statement::step() {
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  std::string text = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  return fail(uncoded, std::move(text));
}

// Steps to the end and discards any rows. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so after another kind of statement it still shows the earlier one.
Result<std::int64_t> Statement::execute() {
  while (TRY(step())) {
  }
  return sqlite3_changes64(db_);
}

// Bound values survive a reset; clear_bindings is what sets them back to NULL.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::column_is_null(int column) const {
  // The stored type is only defined before a column read converts the value, so type checks come
  // before the reads.
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// The text is fetched before its size because the fetch may convert the value, and the size is
// then that of the converted text. Using the size keeps embedded zero bytes; NULL gives an empty
// string.
std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector; column_strict_optional_blob checks for NULL first to keep them apart.
  if (!data) return {};
  return {data, data + size};
}

Result<std::string> Statement::column_strict_text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    // Indexed by SQLite's type codes, which run from 1 (integer) to 5 (null); slot 0 is filler.
    static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return fail(uncoded, fmt_invalid_column_type(column, type >= 1 && type <= 5 ? kNames[type] : "Unknown"));
  }
  return column_text(column);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Returns the failure text, or none when the column may be read. The index is checked first
// because SQLite leaves column reads outside the row undefined.
std::optional<std::string> Statement::strict_column_failure(int column, int wanted, bool null_allowed) const {
  if (column < 0 || column >= column_count()) return "Invalid column index: " + std::to_string(column);
  const int type = sqlite3_column_type(stmt_, column);
  if (type == wanted || (null_allowed && type == SQLITE_NULL)) return std::nullopt;
  static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  return fmt_invalid_column_type(column, type >= 1 && type <= 5 ? kNames[type] : "Unknown");
}

Result<std::int64_t> Statement::column_strict_int64(int column) const {
  if (auto failure = strict_column_failure(column, SQLITE_INTEGER, false)) return fail(uncoded, std::move(*failure));
  return column_int64(column);
}

Result<std::optional<std::string>> Statement::column_strict_optional_text(int column) const {
  if (auto failure = strict_column_failure(column, SQLITE_TEXT, true)) return fail(uncoded, std::move(*failure));
  return column_optional_text(column);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_strict_optional_blob(int column) const {
  if (auto failure = strict_column_failure(column, SQLITE_BLOB, true)) return fail(uncoded, std::move(*failure));
  if (column_is_null(column)) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(column_blob(column));
}

// For an integer in column 0 named value, the text is "Invalid column type Integer at index: 0,
// name: value".
std::string Statement::fmt_invalid_column_type(int column, const char* type_name) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return std::string("Invalid column type ") + type_name + " at index: " + std::to_string(column) +
         ", name: " + (name ? name : "");
}

Result<Connection> Connection::open(const std::string& path, OpenOptions options) {
  // Set up with the first connection, before any other thread uses the file layer.
  register_descriptor_vfs();
  // URI names must be enabled for read_only_descriptor_uri to work, since its mode and vfs travel
  // in the query part. NOMUTEX leaves out the connection's lock, so one connection must not be
  // used by two threads at once.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The handle is null when SQLite could not allocate it; closing null does nothing.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return fail(uncoded, std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  // What a writer deletes is overwritten, not left in free space: a deleted meeting's words must not
  // stay readable in the file.
  if (!options.read_only) {
    code = sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
      std::string text = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return fail(uncoded, std::move(text));
    }
  }
  return Connection(db);
}

Result<std::string> read_only_descriptor_uri(int fd) {
  if (!register_descriptor_vfs()) return fail(uncoded, std::string("the database file layer is unavailable"));
  // Descriptor 7 gives "file:/proc/self/fd/7?mode=ro&vfs=corvalune-descriptor". The name is
  // resolved only when SQLite opens it, so the descriptor must still be open then.
  return "file:/proc/self/fd/" + std::to_string(fd) + "?mode=ro&vfs=" + kDescriptorVfs;
}

Result<Connection> Connection::open_read_only_descriptor(int fd) {
  return open(TRY(read_only_descriptor_uri(fd)), {.read_only = true, .create = false});
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized first, as they belong to this connection. If a caller still
// holds a Statement, sqlite3_close_v2 puts off the real close until that one is finalized. The
// null pointer makes a second call harmless.
void Connection::close() {
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<bool> Connection::set_triggers_enabled(bool enabled) {
  int before = 0;
  // The value -1 asks for the current state without changing it. That earlier state is returned so
  // that the caller can restore it.
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &before) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0, nullptr) != SQLITE_OK) {
    return fail(uncoded, sqlite3_errmsg(db_));
  }
  return before != 0;
}

// The key is the exact SQL text, and a failed prepare adds no entry. The same text gives the same
// Statement, so two overlapping uses would share one position and one set of bindings.
Result<CachedStatement> Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::unordered_map<std::string, Statement>>();
  auto found = cache_->find(std::string(sql));
  if (found == cache_->end()) {
    auto prepared = TRY(prepare(sql));
    found = cache_->emplace(std::string(sql), std::move(prepared)).first;
  }
  // Ends whatever run the last user left unfinished. Its bindings remain until they are bound
  // anew.
  found->second.reset();
  return CachedStatement(found->second);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating zero. Only the first statement in the
  // text is compiled.
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (code != SQLITE_OK) return fail(uncoded, sqlite3_errmsg(db_));
  // Empty text or a lone comment compiles without error but yields no statement.
  if (!stmt) return fail(uncoded, "not an SQL statement");
  return Statement(db_, stmt);
}

// Runs the statements in order and stops at the first failure; the effects of earlier ones stay
// unless a surrounding transaction is rolled back.
Result<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(db_);
  // SQLite allocated the message, so it is copied above and freed here; freeing null does nothing.
  sqlite3_free(message);
  return fail(uncoded, std::move(text));
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(uncoded, sqlite3_errmsg(db_));
  return {};
}

// These switches apply to this connection only. If one fails, those set before it stay in force,
// and a later set_triggers_enabled(true) turns triggers back on.
Result<void> Connection::harden_for_untrusted_input() {
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr) != SQLITE_OK) {
    return fail(uncoded, sqlite3_errmsg(db_));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_quietly() {
  // Some errors, such as a full disk, can make SQLite roll back by itself, and a ROLLBACK would
  // then fail. Its result is ignored so that the caller can report the failure that led here.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

}  // namespace corvalune::store
