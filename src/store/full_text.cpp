#include "store/full_text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "store/sqlite.h"

namespace corvalune::store {
namespace {

constexpr std::string_view kRebuild = "rebuild";

struct PendingRange {
  std::int64_t after = 0;
  std::int64_t through = 0;
};

// The mark's text, when there is one.
Result<std::optional<std::string>> read_mark(Connection& db) {
  auto statement = TRY(db.prepare("SELECT value FROM settings WHERE key = ?1"));
  TRY(statement.bind(1, kFullTextPendingKey));
  if (!TRY(statement.step())) return std::optional<std::string>();
  return std::optional<std::string>(statement.column_text(0));
}

// The range of a mark; none for "rebuild" or a text that is not two integers.
std::optional<PendingRange> parse_range(std::string_view text) {
  PendingRange range;
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto first = text.substr(0, space);
  const auto second = text.substr(space + 1);
  auto [end1, error1] = std::from_chars(first.data(), first.data() + first.size(), range.after);
  auto [end2, error2] = std::from_chars(second.data(), second.data() + second.size(), range.through);
  if (error1 != std::errc() || error2 != std::errc() || end1 != first.data() + first.size() ||
      end2 != second.data() + second.size()) {
    return std::nullopt;
  }
  return range;
}

Result<void> write_mark(Connection& db, std::string_view value) {
  auto statement = TRY(db.prepare("INSERT INTO settings(key, value) VALUES (?1, ?2) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TRY(statement.bind_all(kFullTextPendingKey, value));
  TRY(statement.execute());
  return ok();
}

Result<void> remove_mark(Connection& db) {
  auto statement = TRY(db.prepare("DELETE FROM settings WHERE key = ?1"));
  TRY(statement.bind(1, kFullTextPendingKey));
  TRY(statement.execute());
  return ok();
}

Result<void> rebuild_index(Connection& db) {
  TRY(db.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES ('rebuild')"));
  return remove_mark(db);
}

template <class F>
Result<void> in_transaction(Connection& db, F&& body) {
  TRY(db.execute_batch("BEGIN IMMEDIATE"));
  auto done = body();
  if (done) done = db.execute_batch("COMMIT");
  if (!done) db.rollback_quietly();
  return done;
}

// FTS5 merges the index's segments a little each time it writes one (automerge), and a build that
// writes a million rows pays for merging them level by level, the store's older segments included: about
// a fifth of its time in an empty store, nearly half in a large one. For the build's own statement only,
// that merging is held back; the segments it writes are still merged sixteen at a time when a level fills
// (crisismerge), and every later write merges as before. The setting is the index's own stored
// configuration, so it is put back in the same transaction, exactly as it was (no row when it was the
// default).
class MergesHeldBack {
 public:
  static Result<MergesHeldBack> start(Connection& db) {
    auto stored = TRY(db.prepare("SELECT v FROM utterances_fts_config WHERE k = 'automerge'"));
    std::optional<std::int64_t> before;
    if (TRY(stored.step())) before = stored.column_int64(0);
    TRY(set_automerge(db, 0));
    return MergesHeldBack(db, before);
  }

  // Puts the setting back; until then the connection writes without merging.
  Result<void> restore() const {
    TRY(set_automerge(*db_, before_.value_or(kDefaultAutomerge)));
    if (!before_) TRY(db_->execute_batch("DELETE FROM utterances_fts_config WHERE k = 'automerge'"));
    return ok();
  }

 private:
  // FTS5's own default, which it uses while no row is stored.
  static constexpr std::int64_t kDefaultAutomerge = 4;

  MergesHeldBack(Connection& db, std::optional<std::int64_t> before) : db_(&db), before_(before) {}

  // The command also tells every other connection to read the index's configuration again.
  static Result<void> set_automerge(Connection& db, std::int64_t value) {
    auto statement =
        TRY(db.prepare("INSERT INTO utterances_fts(utterances_fts, rank) VALUES ('automerge', ?1)"));
    TRY(statement.bind(1, value));
    TRY(statement.execute());
    return ok();
  }

  Connection* db_;
  std::optional<std::int64_t> before_;
};

}  // namespace

Result<void> mark_full_text_pending(Connection& db, std::int64_t after, std::int64_t through) {
  if (through <= after) return ok();
  // A range still marked is one whose build has not run: the rows of both are then indexed by a rebuild.
  if (TRY(read_mark(db))) return write_mark(db, kRebuild);
  return write_mark(db, std::to_string(after) + " " + std::to_string(through));
}

Result<bool> full_text_pending(Connection& db) {
  return TRY(read_mark(db)).has_value();
}

Result<bool> build_pending_full_text_batch(Connection& db, std::int64_t rows_per_batch) {
  bool left = false;
  TRY(in_transaction(db, [&]() -> Result<void> {
    const auto mark = TRY(read_mark(db));
    if (!mark) return ok();
    const auto range = parse_range(*mark);
    if (!range) return rebuild_index(db);
    const std::int64_t until =
        std::min(range->through, range->after + std::max<std::int64_t>(rows_per_batch, 1));
    {
      const MergesHeldBack held_back = TRY(MergesHeldBack::start(db));
      auto insert =
          TRY(db.prepare("INSERT INTO utterances_fts(rowid, text) SELECT id, text FROM utterances "
                         "WHERE id > ?1 AND id <= ?2 ORDER BY id"));
      TRY(insert.bind_all(range->after, until));
      TRY(insert.execute());
      TRY(held_back.restore());
    }
    if (until >= range->through) return remove_mark(db);
    left = true;
    return write_mark(db, std::to_string(until) + " " + std::to_string(range->through));
  }));
  return left;
}

Result<void> build_pending_full_text(Connection& db, std::stop_token stop, std::int64_t rows_per_batch) {
  while (!stop.stop_requested()) {
    if (!TRY(build_pending_full_text_batch(db, rows_per_batch))) return ok();
  }
  return ok();
}

Result<void> rebuild_full_text_if_marked(Connection& db) {
  auto rebuilt = [&]() -> Result<void> {
    if (!TRY(read_mark(db))) return ok();
    return in_transaction(db, [&] { return rebuild_index(db); });
  }();
  if (!rebuilt) return fail(uncoded, "rebuild the transcript full-text index: " + rebuilt.error().text());
  return ok();
}

}  // namespace corvalune::store
