#include "index.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "hashed_embedding.h"

namespace corvalune::search_standin {
namespace {

constexpr const char* kDatabaseFile = "index.sqlite";
constexpr const char* kIdentityFile = "identity";

// The layout of the file; a kept index of another layout is emptied and reported fresh, so the
// application indexes its recordings again.
constexpr int kLayoutVersion = 2;

// The terms of each field are stored joined by spaces; the ascii tokenizer splits them there again and
// keeps every other byte of a term (non-ASCII bytes, letters, digits and "_") inside it. A chunk's vector
// lives in a table of its own: a ranked match needs the chunk's name and recording, and with a 3 KB vector
// in the same row every name read back would cost a page of its own.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS chunks(
  id INTEGER PRIMARY KEY,
  chunk_id TEXT NOT NULL UNIQUE,
  recording TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_by_recording ON chunks(recording);
CREATE TABLE IF NOT EXISTS chunk_vectors(
  id INTEGER PRIMARY KEY,
  vector BLOB NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS chunk_terms
  USING fts5(body, speakers, title, participants, tokenize = "ascii tokenchars '_'");
CREATE TABLE IF NOT EXISTS words_to_erase(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  owed INTEGER NOT NULL);
)sql";

// BM25 with the field weights of the chunker: spoken text 1.0, speakers 0.15, title 1.2, participants 0.10,
// lower-is-better as FTS5's bm25() (chunk_bm25 below). Matches are ranked on the full-text table alone;
// the chunk's name and recording are read only for the matches that can still make the answer.
constexpr const char* kRankedMatches = R"sql(
SELECT rowid, chunk_bm25(chunk_terms, 1.0, 0.15, 1.2, 0.10) AS score
FROM chunk_terms WHERE chunk_terms MATCH ?1
ORDER BY score LIMIT ?2
)sql";
// The same over the row ids from ?3 to ?4, where a scope's chunks lie: a recording's chunks are written
// together, so their ids are neighbours and the full-text index skips the rest instead of ranking it.
constexpr const char* kRankedMatchesBetween = R"sql(
SELECT rowid, chunk_bm25(chunk_terms, 1.0, 0.15, 1.2, 0.10) AS score
FROM chunk_terms WHERE chunk_terms MATCH ?1 AND rowid BETWEEN ?3 AND ?4
ORDER BY score LIMIT ?2
)sql";
constexpr const char* kChunkNames = "SELECT chunk_id, recording FROM chunks WHERE id = ?1";
constexpr const char* kRecordingChunks = "SELECT id FROM chunks WHERE recording = ?1";
constexpr const char* kClearRecordingTerms =
    "DELETE FROM chunk_terms WHERE rowid IN (SELECT id FROM chunks WHERE recording = ?1)";
constexpr const char* kClearRecordingVectors =
    "DELETE FROM chunk_vectors WHERE id IN (SELECT id FROM chunks WHERE recording = ?1)";
constexpr const char* kClearRecording = "DELETE FROM chunks WHERE recording = ?1";
constexpr const char* kOweErasure =
    "INSERT INTO words_to_erase(id, owed) VALUES (1, 1) ON CONFLICT(id) DO UPDATE SET owed = owed + 1";
constexpr const char* kClearChunkTerms =
    "DELETE FROM chunk_terms WHERE rowid IN (SELECT id FROM chunks WHERE chunk_id = ?1)";
constexpr const char* kClearChunkVector =
    "DELETE FROM chunk_vectors WHERE id IN (SELECT id FROM chunks WHERE chunk_id = ?1)";
constexpr const char* kClearChunk = "DELETE FROM chunks WHERE chunk_id = ?1";
constexpr const char* kInsertChunk = "INSERT INTO chunks(chunk_id, recording) VALUES (?1, ?2)";
constexpr const char* kInsertVector = "INSERT INTO chunk_vectors(id, vector) VALUES (?1, ?2)";
constexpr const char* kInsertTerms =
    "INSERT INTO chunk_terms(rowid, body, speakers, title, participants) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDocumentCount = "SELECT count(*) FROM chunks";
constexpr const char* kTermCount = "SELECT count(*) FROM chunk_terms WHERE chunk_terms MATCH ?1";
constexpr const char* kAllVectors =
    "SELECT c.chunk_id, v.vector FROM chunk_vectors v JOIN chunks c ON c.id = v.id";

// How many ranked matches a lexical query reads at first beyond its limit; it reads again, four times as
// many each time, only when every one of them was needed (ties at the limit, matches out of scope).
constexpr std::int64_t kRankedSlack = 16;

std::string sqlite_error(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

}  // namespace

// A statement the index keeps prepared for the life of its connection, in use by one caller at a time:
// the caller gets it reset, with no bindings, and leaves it so.
class Statement {
 public:
  static Statement borrow(sqlite3* db, sqlite3_stmt* statement) { return Statement(db, statement); }
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        statement_(std::exchange(other.statement_, nullptr)),
        bind_failed_(other.bind_failed_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  Statement& text(int index, std::string_view value) {
    note(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    note(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& floats(int index, std::span<const float> values) {
    note(sqlite3_bind_blob64(statement_, index, values.data(), values.size_bytes(), SQLITE_TRANSIENT));
    return *this;
  }
  // True for a row, false when done.
  Result<bool> step() {
    if (bind_failed_) return std::unexpected(sqlite_error(db_, "bind an index value"));
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_, "run an index statement"));
  }
  Result<void> run() {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped).error());
    return reset();
  }
  Result<void> reset() {
    bind_failed_ = false;
    sqlite3_clear_bindings(statement_);
    if (sqlite3_reset(statement_) != SQLITE_OK)
      return std::unexpected(sqlite_error(db_, "run an index statement"));
    return {};
  }
  std::string column_text(int index) {
    const auto* bytes = sqlite3_column_text(statement_, index);
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
  }
  // The stored floats, copied out (blobs carry no alignment).
  std::vector<float> column_floats(int index) {
    const void* bytes = sqlite3_column_blob(statement_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
    std::vector<float> out(size / sizeof(float));
    if (bytes != nullptr && !out.empty()) std::memcpy(out.data(), bytes, out.size() * sizeof(float));
    return out;
  }
  double column_double(int index) { return sqlite3_column_double(statement_, index); }
  std::int64_t column_int(int index) { return sqlite3_column_int64(statement_, index); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  void note(int code) { bind_failed_ = bind_failed_ || code != SQLITE_OK; }

  sqlite3* db_;
  sqlite3_stmt* statement_;
  bool bind_failed_ = false;
};

// The ranking functions of the full-text queries. chunk_bm25 computes BM25 exactly as FTS5's bm25() does
// (the same IDF floor, k1 = 1.2, b = 0.75, the column weights as arguments, the same order of operations,
// so the scores are the same to the bit), except that a chunk's length comes from the index's memory
// instead of a size query per matching row.
struct Ranking {
  // What a query's rows share, worked out at its first row: each phrase's IDF and the average length.
  struct QueryFigures {
    std::vector<double> idf;
    std::vector<double> frequency;  // per phrase, of the current row
    double average_length = 0;
  };

  static int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
  }
  static void free_figures(void* figures) { delete static_cast<QueryFigures*>(figures); }

  // The current row's length as FTS5 counts it (every field), remembered for the next query.
  static int measure(const Fts5ExtensionApi* api, Fts5Context* fts, Index& index, std::uint32_t& length) {
    int tokens = 0;
    if (const int code = api->xColumnSize(fts, -1, &tokens); code != SQLITE_OK) return code;
    length = static_cast<std::uint32_t>(std::max(tokens, 0));
    index.remember_length(api->xRowid(fts), length);
    return SQLITE_OK;
  }

  static QueryFigures* figures_of(const Fts5ExtensionApi* api, Fts5Context* fts, int& code) {
    if (auto* held = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0))) return held;
    auto figures = std::make_unique<QueryFigures>();
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    code = api->xRowCount(fts, &rows);
    if (code == SQLITE_OK) code = api->xColumnTotalSize(fts, -1, &tokens);
    if (code != SQLITE_OK) return nullptr;
    figures->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    const int phrases = api->xPhraseCount(fts);
    for (int i = 0; i < phrases; ++i) {
      sqlite3_int64 hits = 0;
      code = api->xQueryPhrase(fts, i, &hits, count_row);
      if (code != SQLITE_OK) return nullptr;
      // Never negative: a phrase in more than half the chunks still counts a little.
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      figures->idf.push_back(idf);
    }
    figures->frequency.assign(figures->idf.size(), 0.0);
    QueryFigures* kept = figures.get();
    code = api->xSetAuxdata(fts, figures.release(), free_figures);  // frees them itself on failure
    return code == SQLITE_OK ? kept : nullptr;
  }

  static void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int value_count,
                   sqlite3_value** values) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    Index& index = *static_cast<Index*>(api->xUserData(fts));
    int code = SQLITE_OK;
    QueryFigures* figures = figures_of(api, fts, code);
    if (figures == nullptr) return sqlite3_result_error_code(context, code);
    std::fill(figures->frequency.begin(), figures->frequency.end(), 0.0);
    int instances = 0;
    code = api->xInstCount(fts, &instances);
    for (int i = 0; code == SQLITE_OK && i < instances; ++i) {
      int phrase = 0;
      int column = 0;
      int offset = 0;
      code = api->xInst(fts, i, &phrase, &column, &offset);
      if (code == SQLITE_OK)
        figures->frequency[phrase] += value_count > column ? sqlite3_value_double(values[column]) : 1.0;
    }
    std::uint32_t length = code == SQLITE_OK ? index.known_length(api->xRowid(fts)) : 0;
    if (code == SQLITE_OK && length == 0) code = measure(api, fts, index, length);
    if (code != SQLITE_OK) return sqlite3_result_error_code(context, code);
    const auto size = static_cast<double>(length);
    double score = 0.0;
    for (std::size_t i = 0; i < figures->idf.size(); ++i) {
      const double frequency = figures->frequency[i];
      score += figures->idf[i] *
               ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * size / figures->average_length)));
    }
    sqlite3_result_double(context, -1.0 * score);
  }
};

namespace {

Result<void> exec(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(db, what));
  return {};
}

// An FTS5 query requiring every term: each one a quoted string. Terms hold no double quote (they are made of
// letters, numbers and "_"), so none needs escaping.
std::string all_terms(const std::vector<std::string>& terms) {
  std::string query;
  for (const auto& term : terms) {
    if (!query.empty()) query += ' ';
    query.append("\"").append(term).append("\"");
  }
  return query;
}

float finite_score(double score) {
  const auto value = static_cast<float>(score);
  return std::isfinite(value) ? value : 0.0f;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file whole or not at all: a temporary file beside it, flushed to disk, renamed over it.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const auto temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("write " + temporary + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return std::unexpected("write " + temporary + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return std::unexpected("write " + temporary + ": " + std::strerror(errno));
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected("replace " + path.string() + ": " + error.message());
  return {};
}

// The layout the index file was written in; none when it cannot be read.
std::optional<int> layout_of(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::optional<int> layout;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
      layout = sqlite3_column_int(read, 0);
    }
    sqlite3_finalize(read);
  }
  sqlite3_close_v2(db);
  return layout;
}

std::string identity_text(std::string_view descriptor) {
  return "ready\n" + std::string(descriptor);
}

// The log's size, in pages, past which it is copied into the database file: SQLite's own threshold.
constexpr int kLogCopyPages = 1000;

}  // namespace

// Erasing a deleted recording's words. FTS5 keeps a deleted chunk's terms in the segments that hold them
// (the deletion only adds markers in a segment of its own) until a merge reads the marked segments with
// every older one and writes what survives as the oldest segment; SQLite 3.40 has nothing narrower. So a
// sync that leaves a recording without chunks raises a mark in its own transaction, and the housekeeper
// merges the whole index a few hundred pages per transaction (the syncing connection writes between two),
// copies the log into the database file and empties it (the connections overwrite what they free:
// secure_delete) and removes the mark unless a sync raised it meanwhile. Every removal committed before a
// pass begins is erased by it; a mark left by a process that ended first is taken up at the next open.
namespace {

constexpr int kErasePagesPerStep = 256;

Result<std::optional<std::int64_t>> owed_erasure(sqlite3* db) {
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT owed FROM words_to_erase WHERE id = 1", -1, &read, nullptr) != SQLITE_OK) {
    sqlite3_finalize(read);
    return std::unexpected(sqlite_error(db, "read the words to erase"));
  }
  std::optional<std::int64_t> owed;
  const int code = sqlite3_step(read);
  if (code == SQLITE_ROW) owed = sqlite3_column_int64(read, 0);
  sqlite3_finalize(read);
  if (code != SQLITE_ROW && code != SQLITE_DONE) return std::unexpected(sqlite_error(db, "read the words to erase"));
  return owed;
}

// One transaction of the merge; false once it found nothing left to merge. The first step gathers every
// segment into one level (a negative page count); the later ones go on with that merge even when a sync
// adds segments meanwhile, which would otherwise start it over.
Result<bool> merge_step(sqlite3* db, bool first) {
  if (auto begun = exec(db, "BEGIN IMMEDIATE", "start merging the index"); !begun)
    return std::unexpected(std::move(begun).error());
  const auto before = sqlite3_total_changes64(db);
  const std::string merge = "INSERT INTO chunk_terms(chunk_terms, rank) VALUES ('merge', " +
                            std::to_string(first ? -kErasePagesPerStep : kErasePagesPerStep) + ")";
  auto done = exec(db, merge.c_str(), "merge the index");
  // FTS5 writes at least its structure and a segment's pages when it merged anything.
  const bool worked = sqlite3_total_changes64(db) - before >= 2;
  if (done) done = exec(db, "COMMIT", "commit a merge of the index");
  if (!done) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(done).error());
  }
  return worked;
}

Result<void> erase_owed_words(sqlite3* db) {
  auto owed = owed_erasure(db);
  if (!owed) return std::unexpected(std::move(owed).error());
  if (!*owed) return {};
  for (bool first = true;; first = false) {
    auto worked = merge_step(db, first);
    if (!worked) return std::unexpected(std::move(worked).error());
    if (!*worked) break;
  }
  const int code = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(sqlite_error(db, "empty the index log"));
  const std::string remove = "DELETE FROM words_to_erase WHERE id = 1 AND owed = " + std::to_string(**owed);
  return exec(db, remove.c_str(), "clear the words to erase");
}

}  // namespace

// Copying the log into the database file writes as much as the commits since the last copy and waits for
// the disk: SQLite does it inside the commit that crosses its threshold, and the application's searches
// wait for a recording's commit. Here a thread with a connection of its own copies it after that commit
// (a passive copy, which neither waits for nor stops the index's reads and writes). The same thread
// erases the words of removed recordings (above).
class Housekeeper {
 public:
  static std::unique_ptr<Housekeeper> start(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    auto keeper = std::unique_ptr<Housekeeper>(new Housekeeper(db));
    try {
      keeper->thread_ = std::thread([raw = keeper.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return keeper;
  }
  // An erasure owed is finished first (one that fails is left for the next open).
  ~Housekeeper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(db_);
  }
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // Asks for a copy; one already asked for and not begun covers this one too.
  void request_copy() { ask(copy_); }
  // Asks for an erasure pass, after the one under way if any.
  void request_erase() { ask(erase_); }

 private:
  explicit Housekeeper(sqlite3* db) : db_(db) {}
  void ask(bool& what) {
    {
      std::lock_guard lock(mutex_);
      what = true;
    }
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return copy_ || erase_ || stopping_; });
      const bool erase = std::exchange(erase_, false);
      const bool copy = std::exchange(copy_, false);
      if (!erase && stopping_) return;
      lock.unlock();
      if (erase) {
        // A failure leaves the mark: the next removal or the next open tries again.
        (void)erase_owed_words(db_);
      } else if (copy) {
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      lock.lock();
    }
  }

  sqlite3* db_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool copy_ = false;
  bool erase_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Index::Index(std::filesystem::path folder, std::string descriptor, sqlite3* db)
    : folder_(std::move(folder)), descriptor_(std::move(descriptor)), db_(db) {
  housekeeper_ = Housekeeper::start(folder_ / kDatabaseFile);
  // Told the log's size after each commit instead of copying it there (this replaces SQLite's own copy).
  if (housekeeper_) {
    sqlite3_wal_hook(
        db_,
        [](void* keeper, sqlite3*, const char*, int pages) {
          if (pages >= kLogCopyPages) static_cast<Housekeeper*>(keeper)->request_copy();
          return SQLITE_OK;
        },
        housekeeper_.get());
  }
  // Words a removal left to erase when the last process ended first.
  if (auto owed = owed_erasure(db_); !owed || *owed) erase_removed_words();
}

Index::~Index() {
  if (housekeeper_) sqlite3_wal_hook(db_, nullptr, nullptr);
  housekeeper_.reset();
  if (tokenizer_ != nullptr) tokenizer_module_.xDelete(tokenizer_);
  for (const auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
  sqlite3_close_v2(db_);
}

void Index::erase_removed_words() {
  if (housekeeper_) {
    housekeeper_->request_erase();
  } else {
    (void)erase_owed_words(db_);  // no thread to spare: the caller waits for it
  }
}

Result<Statement> Index::statement(const char* sql) {
  for (const auto& [held, prepared] : statements_) {
    if (held == sql) return Statement::borrow(db_, prepared);
  }
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return std::unexpected(sqlite_error(db_, "prepare an index statement"));
  }
  statements_.emplace_back(sql, prepared);
  return Statement::borrow(db_, prepared);
}

std::uint32_t Index::known_length(std::int64_t rowid) const {
  if (rowid < 0 || static_cast<std::uint64_t>(rowid) >= lengths_.size()) return 0;
  return lengths_[static_cast<std::size_t>(rowid)];
}

void Index::remember_length(std::int64_t rowid, std::uint32_t length) {
  if (rowid < 0) return;
  const auto at = static_cast<std::size_t>(rowid);
  if (at >= lengths_.size()) lengths_.resize(at + 1, 0);
  lengths_[at] = length;
}

Result<void> Index::install_ranking() {
  fts5_api* api = nullptr;
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &read, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(read, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(read);
  }
  sqlite3_finalize(read);
  if (api == nullptr)
    return std::unexpected(std::string("install the index ranking: full-text search is missing"));
  if (api->xCreateFunction(api, "chunk_bm25", this, &Ranking::bm25, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(db_, "install the index ranking"));
  // The tokenizer the table declares, with its settings, to count a written chunk's terms as FTS5 does.
  void* context = nullptr;
  const char* settings[] = {"tokenchars", "_"};
  if (api->xFindTokenizer(api, "ascii", &context, &tokenizer_module_) != SQLITE_OK ||
      tokenizer_module_.xCreate(context, settings, 2, &tokenizer_) != SQLITE_OK) {
    tokenizer_ = nullptr;
    return std::unexpected(std::string("install the index ranking: no ascii tokenizer"));
  }
  return {};
}

std::uint32_t Index::token_count(std::string_view text) const {
  std::uint32_t count = 0;
  tokenizer_module_.xTokenize(tokenizer_, &count, FTS5_TOKENIZE_DOCUMENT, text.data(),
                              static_cast<int>(text.size()),
                              [](void* counted, int, const char*, int, int, int) {
                                ++*static_cast<std::uint32_t*>(counted);
                                return SQLITE_OK;
                              });
  return count;
}

Result<sqlite3*> Index::connect(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string reason = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return std::unexpected("open " + file.string() + ": " + reason);
  }
  // SQLite creates the file with 0644 and its -wal and -shm files copy that mode.
  std::error_code protect_error;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, protect_error);
  if (protect_error) {
    sqlite3_close_v2(db);
    return std::unexpected("protect " + file.string() + ": " + protect_error.message());
  }
  sqlite3_busy_timeout(db, 5000);
  auto ready =
      exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON;",
           "configure the index database");
  if (ready) ready = exec(db, kSchema, "create the index tables");
  if (ready) {
    const std::string layout = "PRAGMA user_version = " + std::to_string(kLayoutVersion);
    ready = exec(db, layout.c_str(), "mark the index layout");
  }
  if (!ready) {
    sqlite3_close_v2(db);
    return std::unexpected(std::move(ready).error());
  }
  return db;
}

Result<std::unique_ptr<Index>> Index::open(const std::filesystem::path& folder, std::string descriptor,
                                           bool& fresh) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("create the index folder " + folder.string() + ": " + error.message());
  // The index holds transcript text: the folder is the owner's alone.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  if (error) return std::unexpected("protect the index folder " + folder.string() + ": " + error.message());

  // An index is kept only when it was published for exactly this descriptor in this layout; anything else
  // (no identity, another descriptor, a lost database file, an older layout) starts over empty, without
  // an identity until published. A database whose layout cannot be read at all is kept, so opening it
  // fails as a damaged index does and the application moves it aside.
  const auto database = folder / kDatabaseFile;
  const bool kept = std::filesystem::exists(database, error) &&
                    read_file(folder / kIdentityFile) == identity_text(descriptor) &&
                    layout_of(database).value_or(kLayoutVersion) == kLayoutVersion;
  fresh = !kept;
  if (!kept) {
    for (const char* name :
         {kIdentityFile, "index.sqlite", "index.sqlite-wal", "index.sqlite-shm", "index.sqlite-journal"}) {
      std::filesystem::remove(folder / name, error);
      if (error) return std::unexpected("reset the index in " + folder.string() + ": " + error.message());
    }
  }
  auto db = connect(database);
  if (!db) return std::unexpected(std::move(db).error());
  std::unique_ptr<Index> index(new Index(folder, std::move(descriptor), *db));
  if (auto installed = index->install_ranking(); !installed)
    return std::unexpected(std::move(installed).error());
  return index;
}

Result<void> Index::mark_ready() {
  return write_file_atomically(folder_ / kIdentityFile, identity_text(descriptor_));
}

Result<void> Index::sync(std::string_view recording, const std::vector<IndexedChunk>& chunks) {
  bool removed = false;
  auto body = [&]() -> Result<void> {
    auto clear_recording_terms = statement(kClearRecordingTerms);
    auto clear_recording_vectors = statement(kClearRecordingVectors);
    auto clear_recording = statement(kClearRecording);
    auto clear_chunk_terms = statement(kClearChunkTerms);
    auto clear_chunk_vector = statement(kClearChunkVector);
    auto clear_chunk = statement(kClearChunk);
    auto insert_chunk = statement(kInsertChunk);
    auto insert_vector = statement(kInsertVector);
    auto insert_terms = statement(kInsertTerms);
    for (auto* statement :
         {&clear_recording_terms, &clear_recording_vectors, &clear_recording, &clear_chunk_terms,
          &clear_chunk_vector, &clear_chunk, &insert_chunk, &insert_vector, &insert_terms}) {
      if (!*statement) return std::unexpected(statement->error());
    }
    if (auto done = clear_recording_terms->text(1, recording).run(); !done) return done;
    if (auto done = clear_recording_vectors->text(1, recording).run(); !done) return done;
    if (auto done = clear_recording->text(1, recording).run(); !done) return done;
    // A recording removed (no chunks left): its words are erased from the files once this commits.
    if (chunks.empty() && sqlite3_changes(db_) > 0) {
      if (auto done = exec(db_, kOweErasure, "mark the words to erase"); !done) return done;
      removed = true;
    }
    const auto joined = [](const std::vector<std::string>& terms) {
      std::string text;
      for (const auto& term : terms) text.append(text.empty() ? "" : " ").append(term);
      return text;
    };
    for (const auto& chunk : chunks) {
      if (auto done = clear_chunk_terms->text(1, chunk.chunk_id).run(); !done) return done;
      if (auto done = clear_chunk_vector->text(1, chunk.chunk_id).run(); !done) return done;
      if (auto done = clear_chunk->text(1, chunk.chunk_id).run(); !done) return done;
      if (auto done = insert_chunk->text(1, chunk.chunk_id).text(2, recording).run(); !done) return done;
      const std::int64_t id = sqlite3_last_insert_rowid(db_);
      if (auto done = insert_vector->integer(1, id).floats(2, chunk.vector).run(); !done) return done;
      const std::string fields[] = {joined(chunk.text), joined(chunk.speakers), joined(chunk.title),
                                    joined(chunk.participants)};
      insert_terms->integer(1, id)
          .text(2, fields[0])
          .text(3, fields[1])
          .text(4, fields[2])
          .text(5, fields[3]);
      if (auto done = insert_terms->run(); !done) return done;
      // Its length for ranking, counted as FTS5 counts it (every field), so no query reads it per match.
      std::uint32_t length = 0;
      for (const std::string& field : fields) length += token_count(field);
      remember_length(id, length);
    }
    return {};
  };
  if (auto begun = exec(db_, "BEGIN IMMEDIATE", "start the index update"); !begun) return begun;
  auto done = body();
  if (done) done = exec(db_, "COMMIT", "commit the index update");
  if (!done) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected("sync recording " + std::string(recording) + ": " + done.error());
  }
  if (removed) erase_removed_words();
  // A recording is indexed in a burst, hours apart from the next: the pages it pulled into the cache
  // would stay in the host's memory until then.
  sqlite3_db_release_memory(db_);
  return {};
}

Result<std::uint64_t> Index::document_count() {
  auto counted = statement(kDocumentCount);
  if (!counted) return std::unexpected(std::move(counted).error());
  auto row = counted->step();
  if (!row) return std::unexpected(std::move(row).error());
  return static_cast<std::uint64_t>(counted->column_int(0));
}

Result<std::uint64_t> Index::term_count(const std::vector<std::string>& terms, bool spoken_only) {
  if (terms.empty()) return 0;
  auto counted = statement(kTermCount);
  if (!counted) return std::unexpected(std::move(counted).error());
  counted->text(1, spoken_only ? "body : (" + all_terms(terms) + ")" : all_terms(terms));
  auto row = counted->step();
  if (!row) return std::unexpected(std::move(row).error());
  return static_cast<std::uint64_t>(counted->column_int(0));
}

Result<std::vector<Hit>> Index::lexical(const std::vector<std::string>& terms, std::size_t limit,
                                        const std::set<std::string, std::less<>>& scope) {
  std::vector<Hit> hits;
  if (terms.empty() || limit == 0) return hits;
  auto names = statement(kChunkNames);
  if (!names) return std::unexpected(std::move(names).error());

  // The scope's chunks by row id, read from the recording index alone: testing each ranked match against
  // the wide chunk rows would read a row, vectors and all, for every match in the whole index.
  std::unordered_set<std::int64_t> in_scope;
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  if (!scope.empty()) {
    auto scoped = statement(kRecordingChunks);
    if (!scoped) return std::unexpected(std::move(scoped).error());
    for (const auto& recording : scope) {
      scoped->text(1, recording);
      while (true) {
        auto row = scoped->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
        const std::int64_t id = scoped->column_int(0);
        lowest = in_scope.empty() ? id : std::min(lowest, id);
        highest = in_scope.empty() ? id : std::max(highest, id);
        in_scope.insert(id);
      }
      if (auto reset = scoped->reset(); !reset) return std::unexpected(std::move(reset).error());
    }
    if (in_scope.empty()) return hits;
  }
  auto ranked = statement(scope.empty() ? kRankedMatches : kRankedMatchesBetween);
  if (!ranked) return std::unexpected(std::move(ranked).error());
  const std::string query = all_terms(terms);

  // In rank order until `limit` matches in scope are found and every match tied with the last of them;
  // ties are then ordered by chunk id. The matches are ranked only as far as that needs: the best
  // `fetch` of them, read again with room for four times as many whenever all of those were taken
  // without reaching a match ranked below the last one kept.
  struct Match {
    double rank;
    std::string chunk_id;
  };
  std::vector<Match> matches;
  const auto most = static_cast<std::int64_t>(std::min<std::size_t>(limit, std::size_t{1} << 40));
  for (std::int64_t fetch = most + kRankedSlack;; fetch *= 4) {
    matches.clear();
    ranked->text(1, query).integer(2, fetch);
    if (!scope.empty()) ranked->integer(3, lowest).integer(4, highest);
    std::optional<double> boundary;
    std::int64_t read = 0;
    bool complete = false;
    while (true) {
      auto row = ranked->step();
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) {
        complete = read < fetch;
        break;
      }
      ++read;
      const double rank = ranked->column_double(1);
      if (boundary && rank != *boundary) {
        complete = true;
        break;
      }
      const std::int64_t rowid = ranked->column_int(0);
      if (!scope.empty() && !in_scope.contains(rowid)) continue;
      names->integer(1, rowid);
      auto named = names->step();
      if (!named) return std::unexpected(std::move(named).error());
      if (*named && (scope.empty() || scope.contains(names->column_text(1)))) {
        matches.push_back({rank, names->column_text(0)});
        if (matches.size() == limit) boundary = rank;
      }
      if (auto reset = names->reset(); !reset) return std::unexpected(std::move(reset).error());
    }
    if (auto reset = ranked->reset(); !reset) return std::unexpected(std::move(reset).error());
    if (complete) break;
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.rank < b.rank || (a.rank == b.rank && a.chunk_id < b.chunk_id);
  });
  if (matches.size() > limit) matches.resize(limit);
  for (auto& match : matches) hits.push_back({std::move(match.chunk_id), finite_score(-match.rank), 0});
  return hits;
}

Result<std::vector<Hit>> Index::semantic(std::span<const float> vector, std::size_t limit,
                                         const std::vector<Hit>& exclude) {
  std::vector<Hit> hits;
  double query_norm = 0;
  for (const float value : vector) query_norm += static_cast<double>(value) * value;
  if (limit == 0 || query_norm == 0) return hits;
  std::set<std::string_view> excluded;
  for (const auto& hit : exclude) excluded.insert(hit.chunk_id);

  auto vectors = statement(kAllVectors);
  if (!vectors) return std::unexpected(std::move(vectors).error());
  while (true) {
    auto row = vectors->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    auto chunk_id = vectors->column_text(0);
    const auto stored = vectors->column_floats(1);
    if (excluded.contains(chunk_id) || stored.size() != vector.size()) continue;
    double dot = 0;
    double norm = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      dot += static_cast<double>(stored[i]) * vector[i];
      norm += static_cast<double>(stored[i]) * stored[i];
    }
    if (norm == 0) continue;
    const double cosine = dot / std::sqrt(norm * query_norm);
    if (cosine > 0) hits.push_back({std::move(chunk_id), finite_score(cosine), 1});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.chunk_id < b.chunk_id;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace corvalune::search_standin
