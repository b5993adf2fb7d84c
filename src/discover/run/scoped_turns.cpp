/*
 * Loads the utterances of a set of recordings and wraps each in a passage with a single row. The
 * ids are sorted, freed of repeats and cut into groups, and one statement per group appends its
 * rows to a shared vector. A failure in one group ends the read, and the passages gathered so far
 * are not returned.
 */
#include "discover/run/scoped_turns.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "store/search_words.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {

namespace {

// One statement over a chunk of ids; its rows are appended to `passages`.
Result<void> read_scoped_chunk(store::Connection& db, std::span<const std::int64_t> ids,
                               std::vector<discover::TranscriptPassage>& passages) {
  std::string placeholders;
  // Three ids give "?,?,?". Only the placeholders go into the SQL text; the values are bound
  // below.
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  const std::string sql = fmt::format(
      "SELECT u.session_id, s.title, s.started_at, u.stable_id, u.source, u.speaker, u.start_ms, u.end_ms, "
      "u.ts, u.text FROM utterances u JOIN sessions s ON s.id = u.session_id "
      "WHERE u.session_id IN ({}) AND TRIM(u.text) <> '' ORDER BY u.session_id, u.start_ms, u.idx, u.id",
      placeholders);
  auto statement = db.prepare(sql);
  if (!statement) return fail(uncoded, "prepare a scoped read: " + statement.error().text());
  // SQLite numbers its parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), ids[i]); !bound) {
      return fail(uncoded, "read a scoped recording: " + bound.error().text());
    }
  }
  while (true) {
    auto row = statement->step();
    if (!row) return fail(uncoded, "collect a scoped recording: " + row.error().text());
    if (!*row) break;
    discover::PassageRow turn;
    turn.stable_id = statement->column_text(3);
    turn.source = statement->column_text(4);
    turn.speaker = statement->column_optional_text(5);
    turn.start_ms = statement->column_int64(6);
    turn.end_ms = statement->column_int64(7);
    turn.ts = statement->column_int64(8);
    turn.text = statement->column_text(9);
    turn.word_start = 0;
    // The end is exclusive: a text of three words spans 0 to 3.
    turn.word_end = static_cast<std::int64_t>(store::split_white_space(turn.text).size());

    discover::TranscriptPassage passage;
    passage.recording_id = statement->column_int64(0);
    passage.title = statement->column_optional_text(1);
    passage.started_at = statement->column_int64(2);
    passage.chunk_id = fmt::format("recording:{}:{}", passage.recording_id, turn.stable_id);
    passage.score = 0.0f;
    passage.match_kind = discover::MatchKind::recording;
    passage.rows.push_back(std::move(turn));
    passages.push_back(std::move(passage));
  }
  return {};
}

}  // namespace

Result<std::vector<discover::TranscriptPassage>> read_scoped_recording_turns(
    store::StoreHandle& store, std::span<const std::int64_t> recording_ids) {
  std::vector<discover::TranscriptPassage> passages;
  if (recording_ids.empty()) return passages;

  // The IN list is bounded: the ids go in ascending order (the order the rows come back in), at most
  // kScopedReadChunk to a statement, so the chunks' rows joined are the rows of one statement over all.
  std::vector<std::int64_t> ids(recording_ids.begin(), recording_ids.end());
  // unique removes only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7.
  // A repeat left in and split across two groups would be read twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  auto db = TRY(store.connection());
  for (std::size_t first = 0; first < ids.size(); first += kScopedReadChunk) {
    // The last group takes what is left: 20 ids are read as 16 and then 4. The count is at least
    // 1, so the IN list is not empty.
    const std::size_t count = std::min(kScopedReadChunk, ids.size() - first);
    TRY(read_scoped_chunk(*db, std::span<const std::int64_t>(ids).subspan(first, count), passages));
  }
  return passages;
}

}  // namespace corvalune::discover
