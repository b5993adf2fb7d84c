#include "store/word_erasure.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/ignore_failure.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {
namespace {

// How long the eraser's connection waits for another writer or a reader of an older snapshot.
constexpr int kBusyMs = 15'000;
// A pass that failed (a reader kept the log, the disk refused) is tried again after this.
constexpr std::chrono::seconds kRetryAfter{10};

Result<std::optional<std::string>> read_mark(Connection& db) {
  auto statement = TRY(db.prepare("SELECT value FROM settings WHERE key = ?1"));
  TRY(statement.bind(1, kWordsToEraseKey));
  if (!TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(statement.column_text(0));
}

// Every full-text index that holds a recording's words: its transcript, and the facts remembered from it
// (their subjects, values and quoted source lines).
constexpr std::string_view kIndexesOfWords[] = {"utterances_fts", "memory_claim_index"};

// One step of the merge of `index` in a transaction of its own; false once the merge had nothing left to
// do. The first step gathers every segment into one level (a negative page count); the later ones go on
// with that merge even when writers add segments meanwhile, which would otherwise start it over.
Result<bool> merge_step(Connection& db, std::string_view index, int pages, bool first) {
  bool worked = false;
  TRY(in_immediate_transaction(db, [&]() -> Result<void> {
    const auto before = sqlite3_total_changes64(db.raw());
    auto merge = TRY(db.prepare(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('merge', ?1)", index)));
    TRY(merge.bind(1, first ? -pages : pages));
    TRY(merge.execute());
    // FTS5 writes at least its structure and a segment's pages when it merged anything.
    worked = sqlite3_total_changes64(db.raw()) - before >= 2;
    return ok();
  }));
  return worked;
}

// Copies the log into the database file and empties it: the log still holds the pages as they were
// before the deletion and the merge, words and all.
Result<void> empty_log(Connection& db) {
  const int code = sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (code != SQLITE_OK) return fail(fmt::format("empty the log: {}", sqlite3_errstr(code)));
  return ok();
}

}  // namespace

Result<void> mark_words_to_erase(Connection& db) {
  auto statement =
      TRY(db.prepare("INSERT INTO settings(key, value) VALUES (?1, '1') "
                     "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)"));
  TRY(statement.bind(1, kWordsToEraseKey));
  TRY(statement.execute());
  return ok();
}

Result<bool> words_to_erase(Connection& db) {
  return TRY(read_mark(db)).has_value();
}

WordEraser::WordEraser(std::filesystem::path database, TakeTurn take_turn, int pages_per_step)
    : database_(std::move(database)), take_turn_(std::move(take_turn)), pages_per_step_(pages_per_step) {
  thread_ = std::make_unique<base::NamedThread>("erase-words", [this](std::stop_token) { run(); });
}

WordEraser::~WordEraser() {
  base::ignore_failure(turns_.try_with_locked([](Turns& turns) { turns.stopping = true; }),
                       "a poisoned lock ends the eraser's wait by itself");
  turns_.notify_all();
  thread_.reset();
}

void WordEraser::request() {
  base::ignore_failure(turns_.try_with_locked([](Turns& turns) { ++turns.asked; }),
                       "a poisoned lock: the mark stays and the next open erases");
  turns_.notify_all();
}

void WordEraser::wait() {
  auto asked = turns_.try_with_locked([](Turns& turns) { return turns.asked; });
  if (!asked) return;
  base::ignore_failure(
      turns_.wait([&](Turns& turns) { return turns.ended >= *asked || turns.stopping; }, [](Turns&) {}),
      "a poisoned lock ends the wait");
}

void WordEraser::run() {
  while (true) {
    // What was asked when the pass begins: a deletion committed before that is erased by it.
    auto target = turns_.wait([](Turns& turns) { return turns.asked > turns.ended || turns.stopping; },
                              [](Turns& turns) -> std::optional<std::uint64_t> {
                                if (turns.asked == turns.ended) return std::nullopt;
                                return turns.asked;
                              });
    if (!target || !*target) return;
    auto erased = erase();
    bool stopping = false;
    base::ignore_failure(turns_.try_with_locked([&](Turns& turns) {
      turns.ended = std::max(turns.ended, **target);
      stopping = turns.stopping;
    }),
                         "a poisoned lock ends the eraser at its next wait");
    turns_.notify_all();
    if (erased) continue;
    fmt::print(stderr, "[corvalune] erase the words of deleted recordings: {}\n", erased.error().text());
    if (stopping) return;  // the mark stays: the next open erases
    // Tried again later, unless the store closes first (its close then tries once more).
    auto retry = turns_.wait_until([](Turns& turns) { return turns.stopping; },
                                   std::chrono::steady_clock::now() + kRetryAfter,
                                   [](Turns& turns, bool) { ++turns.asked; });
    if (!retry) return;
  }
}

Result<void> WordEraser::erase() {
  auto db = TRY(Connection::open(database_.string()));
  TRY(db.set_busy_timeout(kBusyMs));
  const auto mark = TRY(read_mark(db));
  if (!mark) return ok();
  for (std::string_view index : kIndexesOfWords) {
    for (bool first = true;; first = false) {
      auto turn = TRY(take_turn_());
      if (!TRY(merge_step(db, index, pages_per_step_, first))) break;
    }
  }
  TRY(empty_log(db));
  // The backups taken before an upgrade hold the deleted meetings whole: they go with them.
  TRY(remove_backups(database_.parent_path()));
  // Removed only when no deletion raised it since it was read; one that did is erased by the next pass.
  auto turn = TRY(take_turn_());
  auto remove = TRY(db.prepare("DELETE FROM settings WHERE key = ?1 AND value = ?2"));
  TRY(remove.bind_all(kWordsToEraseKey, *mark));
  TRY(remove.execute());
  return ok();
}

}  // namespace corvalune::store
