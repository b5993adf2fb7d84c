// Recording rows: creating a recording when capture begins, storing live and final transcripts,
// finishing (paragraph merge and end time) and reading pages back.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/stop_wakes_waiters.h"
#include "base/text.h"
#include "store/held_rows.h"
#include "store/meeting_link.h"
#include "store/speaker_label.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::store {
namespace {

// Gap up to which consecutive utterances of one source and speaker form one paragraph.
constexpr std::int64_t kParagraphGapMs = 3000;

Result<std::int64_t> insert_recording_row(Connection& db, const std::optional<std::string>& title,
                                          std::int64_t started_at) {
  auto insert = TRY(db.prepare("INSERT INTO sessions(started_at, title) VALUES(?1, ?2)"));
  TRY(insert.bind_all(started_at, title));
  TRY(insert.execute());
  return db.last_insert_rowid();
}

void link_meeting(Connection& db, std::int64_t recording, const std::optional<LinkedMeeting>& meeting) {
  // A failed link leaves an unlinked recording, which is still a good recording.
  if (meeting)
    base::ignore_failure(attach_calendar_event(db, recording, *meeting),
                         "an unlinked recording is still a good recording");
}

// Unix seconds of a Unix-ms instant, rounded towards minus infinity.
std::int64_t seconds_of(std::int64_t unix_ms) {
  return unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
}

// The row of a recording that a split closed; one that had no row yet gets it now, with the title,
// meeting and times it was closed with. Runs inside the caller's transaction; the caller records the
// new id in its entry only once that transaction has committed.
Result<std::int64_t> closed_recording_row(Connection& db, const ClosedRecording& entry) {
  if (entry.recording_id) return *entry.recording_id;
  const std::int64_t now = base::clock().unix_seconds();
  const std::int64_t id = TRY(insert_recording_row(db, entry.title, entry.started_at.value_or(now)));
  link_meeting(db, id, entry.meeting);
  auto close = TRY(db.prepare("UPDATE sessions SET ended_at = MAX(started_at, ?2) WHERE id = ?1"));
  TRY(close.bind_all(id, entry.ended_at.value_or(now)));
  TRY(close.execute());
  return id;
}

// The closed recording whose span holds an utterance starting at `start_ms`; none when the span's
// recording was deleted meanwhile (its entry is gone).
ClosedRecording* closed_span_of(std::vector<ClosedRecording>& closed, std::int64_t start_ms) {
  for (auto& entry : closed) {
    if ((!entry.start_ms || start_ms >= *entry.start_ms) && start_ms < entry.end_ms) return &entry;
  }
  return nullptr;
}

// A rewrite or a merge changes the transcript table in a few statements, whatever the number of rows.
// Each statement that changes the table changes its full-text index through the triggers, and the
// full-text index writes what it holds of the transaction out as a segment of its own at the start of
// every such statement, merging those segments as they pile up: with a statement per row, finishing a
// long recording grew faster than its rows. The rows are gathered in temporary tables, which have no
// triggers, and reach the transcript table in one statement.
constexpr const char* kIncomingRows =
    "CREATE TEMP TABLE IF NOT EXISTS corvalune_incoming_utterances (idx INTEGER NOT NULL, stable_id TEXT NOT NULL, "
    "source TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, ts INTEGER NOT NULL, speaker TEXT, "
    "text TEXT NOT NULL); DELETE FROM temp.corvalune_incoming_utterances;";
constexpr const char* kMergedParagraphs =
    "CREATE TEMP TABLE IF NOT EXISTS corvalune_merged_paragraphs (id INTEGER PRIMARY KEY, text TEXT NOT NULL, "
    "end_ms INTEGER NOT NULL); DELETE FROM temp.corvalune_merged_paragraphs;";

// The page cache while a long recording's rows are rewritten or merged, in KiB (SQLite's negative form).
// The pages a long meeting's rewrite dirties (the transcript table, its indexes and the full-text
// segments) outgrow the default cache of 2 MiB near 16,000 rows; past that they are written out to the
// log and read back within the one transaction, and finishing grows faster than the meeting. Given back
// afterwards, which frees the pages beyond the connection's own size. A shorter recording fits the
// default cache and keeps it, so the memory a finished meeting leaves behind does not grow.
constexpr std::int64_t kRewriteCacheKib = -32768;
constexpr std::int64_t kLongTranscriptRows = 4000;

class ScopedCacheSize {
 public:
  ScopedCacheSize(Connection& db, std::int64_t kib) : db_(db) {
    std::optional<std::int64_t> current;
    if (auto read = db_.prepare("PRAGMA cache_size"); read && read->step().value_or(false)) {
      current = read->column_int64(0);
    }
    if (current && db_.execute_batch(fmt::format("PRAGMA cache_size = {}", kib))) previous_ = current;
  }
  ~ScopedCacheSize() {
    if (previous_)
      base::ignore_failure(db_.execute_batch(fmt::format("PRAGMA cache_size = {}", *previous_)),
                           "the larger cache only holds memory until the next change of its size");
  }
  ScopedCacheSize(const ScopedCacheSize&) = delete;
  ScopedCacheSize& operator=(const ScopedCacheSize&) = delete;

 private:
  Connection& db_;
  std::optional<std::int64_t> previous_;
};

// Writes `rows` as the utterances of `recording`, keeping the `ts` of stable identifiers that were
// stored before. Rows stored under a stable identifier are revised in place; new ones are added. The
// stored rows `rows` does not name are replaced only when `rows` holds at least as many rows: a final
// transcript with fewer rows than were saved (a service that lost part of the recording, a scripted
// short one) must not take the saved speech with it, so then those rows stay. Runs inside the caller's
// transaction.
Result<void> rewrite_utterances(Connection& db, std::int64_t recording,
                                const std::vector<const TranscriptRow*>& rows) {
  std::unordered_map<std::string, std::int64_t> first_stored;
  first_stored.reserve(rows.size());
  {
    auto pairs = TRY(db.prepare("SELECT stable_id, ts FROM utterances WHERE session_id = ?1"));
    TRY(query_rows_with_id(pairs, recording));
    while (TRY(pairs.step())) first_stored.emplace(pairs.column_text(0), pairs.column_int64(1));
  }
  if (rows.size() >= first_stored.size())
    TRY(execute_with_id(db, "DELETE FROM utterances WHERE session_id = ?1", recording));
  const std::int64_t now = base::clock().unix_seconds();
  if (!rows.empty()) {
    TRY(db.execute_batch(kIncomingRows));
    {
      auto stage = TRY(db.prepare(
          "INSERT INTO temp.corvalune_incoming_utterances(idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
      for (const TranscriptRow* row : rows) {
        auto found = first_stored.find(row->stable_id);
        stage.reset();
        TRY(stage.bind_all(row->index, row->stable_id, row->source, row->start_ms, row->end_ms,
                           found != first_stored.end() ? found->second : now, row->speaker, row->text));
        TRY(stage.execute());
      }
    }
    // In the order of `rows`: a stable identifier the list holds twice keeps its last row, as live
    // revisions do.
    auto insert = TRY(db.prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "SELECT ?1, idx, stable_id, source, start_ms, end_ms, ts, speaker, text "
        "FROM temp.corvalune_incoming_utterances WHERE true ORDER BY rowid "
        "ON CONFLICT(session_id, stable_id) DO UPDATE SET idx = excluded.idx, source = excluded.source, "
        "start_ms = excluded.start_ms, end_ms = excluded.end_ms, speaker = excluded.speaker, "
        "text = excluded.text"));
    TRY(insert.bind(1, recording));
    TRY(insert.execute());
    TRY(db.execute_batch("DELETE FROM temp.corvalune_incoming_utterances"));
  }
  auto touch = TRY(db.prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
  TRY(touch.bind_all(recording, now));
  TRY(touch.execute());
  return ok();
}

struct Paragraph {
  std::int64_t id = 0;
  std::string source;
  std::optional<std::string> speaker;
  std::string text;
  std::int64_t end_ms = 0;
  // As the first row was stored: a paragraph that is that row unchanged is not written again.
  std::string stored_text;
  std::int64_t stored_end_ms = 0;

  bool changed() const { return text != stored_text || end_ms != stored_end_ms; }
};

bool joins(const Paragraph& paragraph, const std::string& source, const std::optional<std::string>& speaker,
           std::int64_t start_ms) {
  if (paragraph.source != source || !paragraph.speaker || !speaker || *paragraph.speaker != *speaker)
    return false;
  if (is_paragraph_local_label(*speaker)) return false;
  const std::int64_t gap = start_ms > paragraph.end_ms ? start_ms - paragraph.end_ms : 0;
  return gap <= kParagraphGapMs;
}

// Joins consecutive utterances of one source and speaker into paragraphs. Runs inside the caller's
// transaction and writes only what changes: a row that stays its own paragraph, already trimmed, is
// left alone, so it costs no full-text update. The rows are read first; then the rows joined into an
// earlier one go in one statement and the paragraphs that changed are written in another.
Result<void> merge_paragraphs(Connection& db, std::int64_t recording) {
  std::vector<std::int64_t> joined;  // ids of the rows that became part of an earlier row's paragraph
  std::vector<Paragraph> changed;
  {
    auto rows = TRY(
        db.prepare("SELECT id, source, speaker, text, start_ms, end_ms FROM utterances WHERE session_id = ?1 "
                   "ORDER BY start_ms, idx, id"));
    TRY(query_rows_with_id(rows, recording));
    std::optional<Paragraph> current;
    auto keep = [&](Paragraph& paragraph) {
      if (paragraph.changed()) changed.push_back(std::move(paragraph));
    };
    while (TRY(rows.step())) {
      const std::int64_t id = rows.column_int64(0);
      std::string source = rows.column_text(1);
      std::optional<std::string> speaker = rows.column_optional_text(2);
      std::string stored_text = rows.column_text(3);
      std::string text(base::trim(stored_text));
      const std::int64_t start_ms = rows.column_int64(4);
      const std::int64_t end_ms = rows.column_int64(5);
      if (current && joins(*current, source, speaker, start_ms)) {
        if (!current->text.empty() && !text.empty()) current->text += ' ';
        current->text += text;
        current->end_ms = std::max(current->end_ms, end_ms);
        joined.push_back(id);
        continue;
      }
      if (current) keep(*current);
      current = Paragraph{id, std::move(source), std::move(speaker), std::move(text), end_ms, std::move(stored_text),
                          end_ms};
    }
    if (current) keep(*current);
  }

  if (!joined.empty()) {
    std::string ids = "[";
    for (const std::int64_t id : joined) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += ']';
    auto remove = TRY(db.prepare("DELETE FROM utterances WHERE id IN (SELECT value FROM json_each(?1))"));
    TRY(remove.bind(1, ids));
    TRY(remove.execute());
  }
  if (!changed.empty()) {
    TRY(db.execute_batch(kMergedParagraphs));
    {
      auto stage = TRY(db.prepare("INSERT INTO temp.corvalune_merged_paragraphs(id, text, end_ms) VALUES(?1, ?2, ?3)"));
      for (const Paragraph& paragraph : changed) {
        stage.reset();
        TRY(stage.bind_all(paragraph.id, paragraph.text, paragraph.end_ms));
        TRY(stage.execute());
      }
    }
    TRY(db.execute_batch(
        "UPDATE utterances SET text = p.text, end_ms = p.end_ms FROM temp.corvalune_merged_paragraphs AS p "
        "WHERE utterances.id = p.id; DELETE FROM temp.corvalune_merged_paragraphs;"));
  }
  return ok();
}

// `timeline_start_ms`: where the recording begins on the capture timeline (a split point; 0 for the
// first recording of a listening session), so an end taken from the utterances counts from there.
// `stopped_at`: the moment of the recording's first finish, the end of a recording that ends "now".
Result<void> write_end(Connection& db, std::int64_t recording, const RecordingEnd& end,
                       std::int64_t timeline_start_ms, std::int64_t stopped_at) {
  const std::int64_t now = base::clock().unix_seconds();
  switch (end.kind) {
    case RecordingEnd::Kind::now: {
      auto update = TRY(
          db.prepare("UPDATE sessions SET ended_at = MAX(started_at, ?3), updated_at = ?2 WHERE id = ?1"));
      TRY(update.bind_all(recording, now, stopped_at));
      TRY(update.execute());
      break;
    }
    case RecordingEnd::Kind::from_utterances: {
      auto update = TRY(db.prepare(
          "UPDATE sessions SET ended_at = started_at + COALESCE((SELECT MAX(0, (MAX(end_ms) - ?3 + 999) / 1000) "
          "FROM utterances WHERE session_id = ?1), 0), updated_at = ?2 WHERE id = ?1"));
      TRY(update.bind_all(recording, now, timeline_start_ms));
      TRY(update.execute());
      break;
    }
    case RecordingEnd::Kind::imported: {
      auto update =
          TRY(db.prepare("UPDATE sessions SET ended_at = started_at + (?3 + 999) / 1000, import_digest = ?4, "
                         "updated_at = ?2 "
                         "WHERE id = ?1"));
      TRY(update.bind_all(recording, now, end.duration_ms, end.digest));
      TRY(update.execute());
      break;
    }
  }
  return ok();
}

// Clears an in-progress item; a poisoned item is left as it is.
template <class T>
void clear_item(base::Guarded<T>& item) {
  item.with_locked([](T& value) { value = T{}; });
}

}  // namespace

Result<std::int64_t> StoreHandle::create_session(Connection& db, std::int64_t started_at) {
  // A recording that begins with its first row (an import, a start the capture service did not announce)
  // sets its journal's room aside too.
  reserve_journal_room();
  std::int64_t recording = 0;
  {
    auto title = TRY(in_progress_.pending_title.lock());
    recording = TRY(insert_recording_row(db, *title, started_at));
    title->reset();
  }
  auto meeting = TRY(in_progress_.pending_meeting.lock());
  auto taken = std::exchange(*meeting, std::nullopt);
  link_meeting(db, recording, taken);
  return recording;
}

Result<void> StoreHandle::append_live_utterance(const WriteGateHold& gate, const TranscriptRow& row) {
  // A refusal of an earlier recording's rows does not hold this one back; one of this session's does.
  auto written = save_held_rows(gate);
  if (written || !capture_rows_held()) written = write_live_row(row);
  if (!written) hold_rows([&](HeldRows& held) { hold_live_row(held, row); }, written.error().text());
  return written;
}

Result<void> StoreHandle::replace_session_utterances(const WriteGateHold& gate,
                                                     const std::vector<TranscriptRow>& rows) {
  if (rows.empty()) return ok();
  auto written = save_held_rows(gate);
  if (written || !capture_rows_held()) written = write_final_rows(rows);
  if (!written) hold_rows([&](HeldRows& held) { held.final_transcript = rows; }, written.error().text());
  return written;
}

Result<void> StoreHandle::write_live_row(const TranscriptRow& row) {
  {
    auto excluded = TRY(in_progress_.excluded_stable_ids.lock());
    if (excluded->contains(row.stable_id)) return ok();
  }
  auto db = TRY(connection());
  auto recording = TRY(in_progress_.recording.lock());
  std::optional<std::int64_t> target;
  {
    auto closed = TRY(in_progress_.closed_recordings.lock());
    auto split_at = TRY(in_progress_.switch_point_ms.lock());
    if (*split_at && row.start_ms < **split_at) {
      // Speech from before a split: the recording the split closed takes it.
      ClosedRecording* entry = closed_span_of(*closed, row.start_ms);
      if (!entry) return ok();
      if (!entry->recording_id) {
        std::int64_t id = 0;
        TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
          id = TRY(closed_recording_row(*db, *entry));
          return ok();
        }));
        entry->recording_id = id;
      }
      target = entry->recording_id;
    }
  }
  if (!target) {
    if (!*recording) *recording = TRY(create_session(*db, base::clock().unix_seconds()));
    target = **recording;
  }
  // The capture service revises a live utterance by sending it again under the same stable id: the
  // stored row takes the new words, speaker, times and index, and keeps the `ts` it was first stored
  // with. The schema's update triggers carry the new text into the full-text index.
  auto upsert = TRY(db->cached(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(session_id, stable_id) DO UPDATE SET idx = excluded.idx, start_ms = excluded.start_ms, "
      "end_ms = excluded.end_ms, speaker = excluded.speaker, text = excluded.text"));
  TRY(upsert->bind_all(*target, row.index, row.stable_id, row.source, row.start_ms, row.end_ms,
                       base::clock().unix_seconds(), row.speaker, row.text));
  TRY(upsert->execute());
  return ok();
}

Result<void> StoreHandle::write_final_rows(const std::vector<TranscriptRow>& rows) {
  // In the one lock order (see InProgress): the connection, the recording, the closed recordings, the
  // exclusions. Taken once for the whole replacement.
  auto db = TRY(connection());
  std::optional<ScopedCacheSize> cache;
  if (static_cast<std::int64_t>(rows.size()) > kLongTranscriptRows) cache.emplace(*db, kRewriteCacheKib);
  auto recording = TRY(in_progress_.recording.lock());
  auto closed_list = TRY(in_progress_.closed_recordings.lock());
  auto excluded = TRY(in_progress_.excluded_stable_ids.lock());
  auto kept = [&](const TranscriptRow& row) { return !excluded->contains(row.stable_id); };
  // Worked on as a copy: the list changes only once the transaction has committed.
  std::vector<ClosedRecording> closed = *closed_list;

  // The recordings that meeting switches closed during this listening session take their spans.
  {
    TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
      for (auto& entry : closed) {
        std::vector<const TranscriptRow*> span;
        for (const auto& row : rows) {
          if (entry.start_ms && row.start_ms < *entry.start_ms) continue;
          if (row.start_ms >= entry.end_ms || !kept(row)) continue;
          span.push_back(&row);
        }
        if (span.empty()) continue;
        // Deleted meanwhile: it stays deleted and its utterances are dropped.
        if (entry.recording_id && !TRY(recording_exists(*db, *entry.recording_id))) continue;
        entry.recording_id = TRY(closed_recording_row(*db, entry));
        TRY(rewrite_utterances(*db, *entry.recording_id, span));
      }
      return ok();
    }));
  }
  *closed_list = closed;

  // The recording in progress takes what starts at or after the switch point.
  auto switch_point =
      in_progress_.switch_point_ms.with_locked([](std::optional<std::int64_t>& point) { return point; });
  std::vector<const TranscriptRow*> current;
  for (const auto& row : rows) {
    if (kept(row) && (!switch_point || row.start_ms >= *switch_point)) current.push_back(&row);
  }
  if (current.empty()) return ok();

  if (!*recording) *recording = TRY(create_session(*db, base::clock().unix_seconds()));
  TRY(in_immediate_transaction(*db, [&] { return rewrite_utterances(*db, **recording, current); }));
  return ok();
}

Result<void> StoreHandle::finish_recording(const WriteGateHold& gate, const RecordingEnd& end) {
  if (capture_rows_held()) {
    // Rows of this recording wait for room: it ends once they are written, still at this Stop.
    if (const auto open = recording_in_progress()) {
      in_progress_.stopped_at.with_locked([&](std::optional<std::pair<std::int64_t, std::int64_t>>& at) {
        if (!at || at->first != *open) at = std::pair{*open, base::clock().unix_seconds()};
      });
    }
    finish_pending_.store(true, std::memory_order_release);
    in_progress_.stopped_at.notify_all();
    if (auto saved = save_held_rows(gate); !saved && capture_rows_held()) return saved;
  }
  auto db = TRY(connection());
  auto recording = TRY(in_progress_.recording.lock());
  auto closed = TRY(in_progress_.closed_recordings.lock());
  const std::optional<std::int64_t> split_at =
      in_progress_.switch_point_ms.with_locked([](std::optional<std::int64_t>& point) { return point; });

  auto clear_in_progress_state = [&] {
    closed->clear();
    clear_item(in_progress_.excluded_stable_ids);
    clear_item(in_progress_.switch_point_ms);
    clear_item(in_progress_.pending_meeting);
    clear_item(in_progress_.pending_title);
    clear_item(in_progress_.stopped_at);
  };
  if (!*recording) {
    clear_in_progress_state();
    finish_pending_.store(false, std::memory_order_release);
    return ok();
  }
  const std::int64_t id = **recording;
  std::optional<ScopedCacheSize> cache;
  {
    auto rows = TRY(db->prepare("SELECT COUNT(*) FROM utterances WHERE session_id = ?1"));
    TRY(rows.bind(1, id));
    if (TRY(rows.step()) && rows.column_int64(0) > kLongTranscriptRows) cache.emplace(*db, kRewriteCacheKib);
  }
  // The first finish is the Stop; a retry after a failed write keeps its moment.
  bool retried = false;
  const std::int64_t stopped_at =
      in_progress_.stopped_at.with_locked([&](std::optional<std::pair<std::int64_t, std::int64_t>>& at) {
        retried = at && at->first == id;
        if (!retried) at = std::pair{id, base::clock().unix_seconds()};
        return at->second;
      });
  in_progress_.stopped_at.notify_all();  // the watch for an unwritten end looks from now on
  // A retried live finish ends at the Stop too: the rows the store refused then (a full disk) are not
  // there to say where the recording ended.
  const RecordingEnd written =
      retried && end.kind == RecordingEnd::Kind::from_utterances ? RecordingEnd::at_now() : end;

  // The merges and the end are one transaction, so the full-text index takes their changes in one
  // commit. A failed merge leaves its recording's rows as they were and the recording is still finished:
  // the transaction is rolled back and run again without that merge. (A savepoint around each merge would
  // do the same, but it journals every page the merge touches, which costs about as much as the merge.)
  // The merges are a function of the stored rows, so a run again repeats the others exactly; each run
  // again leaves out one more recording, so there are at most as many as there are recordings.
  std::vector<std::int64_t> finished_closed;
  std::set<std::int64_t> unmerged;
  for (;;) {
    std::optional<std::int64_t> failed_merge;
    auto merge = [&](std::int64_t merged_id) -> Result<void> {
      if (unmerged.contains(merged_id)) return ok();
      auto merged = merge_paragraphs(*db, merged_id);
      if (!merged) failed_merge = merged_id;
      return merged;
    };
    auto finished = in_immediate_transaction(*db, [&]() -> Result<void> {
      finished_closed.clear();
      for (const auto& entry : *closed) {
        if (entry.recording_id && TRY(recording_exists(*db, *entry.recording_id))) {
          TRY(merge(*entry.recording_id));
          finished_closed.push_back(*entry.recording_id);
        }
      }
      TRY(merge(id));
      return write_end(*db, id, written, split_at.value_or(0), stopped_at);
    });
    if (finished) break;
    if (!failed_merge) return finished;
    base::ignore_failure(finished, "unmerged rows stay as they were; the recording still finishes");
    unmerged.insert(*failed_merge);
  }

  // Only now that the end is written: clearing earlier would lose the split across meetings (and the
  // exclusions) if the write failed and a later finish had to retry.
  clear_in_progress_state();
  recording->reset();
  finish_pending_.store(false, std::memory_order_release);
  in_progress_.last_finished.with_locked([&](std::optional<std::int64_t>& last) { last = id; });
  in_progress_.finished_closed.with_locked([&](std::vector<std::int64_t>& ids) {
                         ids.insert(ids.end(), finished_closed.begin(), finished_closed.end());
                       });
  return ok();
}

Result<void> StoreHandle::split_recording(const WriteGateHold& gate, const SplitPoint& at,
                                          const std::optional<LinkedMeeting>& next) {
  // Rows held for the recording in progress belong before the split.
  if (auto saved = save_held_rows(gate); !saved && capture_rows_held()) return saved;
  // In the one lock order (see InProgress), held until the in-progress state reflects the split.
  auto db = TRY(connection());
  auto recording = TRY(in_progress_.recording.lock());
  auto closed = TRY(in_progress_.closed_recordings.lock());
  auto split_at = TRY(in_progress_.switch_point_ms.lock());
  auto title = TRY(in_progress_.pending_title.lock());
  auto meeting = TRY(in_progress_.pending_meeting.lock());

  const std::int64_t cut = seconds_of(at.unix_ms);
  ClosedRecording entry;
  entry.start_ms = *split_at;
  entry.end_ms = at.timeline_ms;
  entry.recording_id = *recording;
  if (!*recording) {
    // Nothing was stored yet: the row is made if the final transcript brings speech for this span, with
    // the title and meeting meant for it.
    entry.meeting = *meeting;
    entry.title = *title;
    entry.started_at = seconds_of(at.unix_ms - (at.timeline_ms - split_at->value_or(0)));
    entry.ended_at = cut;
  }
  std::int64_t next_recording = 0;
  TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
    if (*recording) {
      auto end = TRY(
          db->prepare("UPDATE sessions SET ended_at = MAX(started_at, ?2), updated_at = ?3 WHERE id = ?1"));
      TRY(end.bind_all(**recording, cut, base::clock().unix_seconds()));
      TRY(end.execute());
    }
    next_recording = TRY(insert_recording_row(*db, std::nullopt, cut));
    // The new recording exists for its meeting: a link that cannot be written fails the split.
    if (next) TRY(attach_calendar_event(*db, next_recording, *next));
    return ok();
  }));

  closed->push_back(std::move(entry));
  *split_at = at.timeline_ms;
  *recording = next_recording;
  title->reset();
  meeting->reset();
  return ok();
}

Result<bool> StoreHandle::forget_deleted_recording(const WriteGateHold&, std::int64_t recording_id,
                                                   const std::set<std::string>& stable_ids) {
  auto recording = TRY(in_progress_.recording.lock());
  auto closed = TRY(in_progress_.closed_recordings.lock());
  // A closed recording of this listening session: drop its entry, so the final transcript never
  // looks for it again (its id may meanwhile belong to a new recording).
  // Held rows of the deleted recording are never written: they would bring its speech back.
  held_.with_locked([&](HeldRows& held) {
    std::erase_if(held.restored, [&](const HeldGroup& group) { return group.recording == recording_id; });
    if (held.recording == recording_id) {
      held.live.clear();
      held.final_transcript.reset();
    }
    keep_journal(held);
    rows_held_.store(!held.empty(), std::memory_order_release);
  });
  const auto before = closed->size();
  std::erase_if(*closed, [&](const ClosedRecording& entry) { return entry.recording_id == recording_id; });
  if (closed->size() != before) return true;
  if (*recording != recording_id) return false;
  in_progress_.excluded_stable_ids.with_locked(
      [&](std::set<std::string>& excluded) { excluded.insert(stable_ids.begin(), stable_ids.end()); });
  recording->reset();
  return true;
}

Result<void> StoreHandle::save_held_rows(const WriteGateHold&) {
  if (!rows_held_.load(std::memory_order_acquire)) return ok();
  // Worked on as a copy: what is written leaves it, and what is left is kept again.
  HeldRows held = held_.with_locked([](HeldRows& kept) { return kept; });
  std::optional<std::string> refusal;
  // This listening session's rows first, in the order they came: its recording waits for them.
  while (!held.live.empty()) {
    if (auto written = write_live_row(held.live.front()); !written) {
      refusal = written.error().text();
      break;
    }
    if (held.recording) held.on_page[*held.recording].insert(held.live.front().stable_id);
    held.live.erase(held.live.begin());
  }
  if (!refusal && held.final_transcript) {
    if (auto written = write_final_rows(*held.final_transcript); !written) {
      refusal = written.error().text();
    } else {
      held.final_transcript.reset();
    }
  }
  // Then what earlier recordings left; one that cannot be written does not keep the others back.
  for (auto group = held.restored.begin(); group != held.restored.end();) {
    auto written = [&]() -> Result<void> {
      auto db = TRY(connection());
      return write_held_group(*db, *group);
    }();
    if (written) {
      group = held.restored.erase(group);
    } else {
      if (!refusal) refusal = written.error().text();
      ++group;
    }
  }
  held.reason = refusal.value_or("");
  const bool any_left = !held.empty();
  held_.with_locked([&](HeldRows& kept) {
    kept = std::move(held);
    keep_journal(kept);
  });
  rows_held_.store(any_left, std::memory_order_release);
  if (!refusal) store_unstored_losses();
  if (refusal) return fail(uncoded, std::move(*refusal));
  return ok();
}

bool StoreHandle::capture_rows_held() {
  if (!rows_held_.load(std::memory_order_acquire)) return false;
  return held_.with_locked([](HeldRows& held) { return !held.live.empty() || held.final_transcript.has_value(); });
}

bool StoreHandle::holds_rows_of(std::int64_t recording) {
  if (!rows_held_.load(std::memory_order_acquire)) return false;
  return held_.with_locked([&](HeldRows& held) {
    if ((!held.live.empty() || held.final_transcript) && held.recording == recording) return true;
    return std::any_of(held.restored.begin(), held.restored.end(),
                       [&](const HeldGroup& group) { return group.recording == recording; });
  });
}

void StoreHandle::set_aside_held_rows() {
  const auto recording = recording_in_progress();
  held_.with_locked([&](HeldRows& held) {
    if (held.live.empty() && !held.final_transcript) return;
    held.restored.push_back(
        HeldGroup{.recording = held.recording ? held.recording : recording, .started_at = held.held_at,
                  .rows = captured_rows(held)});
    held.live.clear();
    held.final_transcript.reset();
    held.recording.reset();
    keep_journal(held);
  });
}

std::optional<std::string> StoreHandle::unsaved_rows_reason() {
  if (!rows_held_.load(std::memory_order_acquire)) return std::nullopt;
  return held_.with_locked([](HeldRows& held) { return held.empty() ? std::nullopt : std::optional(held.reason); });
}

void StoreHandle::hold_rows(const std::function<void(HeldRows&)>& add, const std::string& reason) {
  const auto recording = recording_in_progress();
  // What its page shows, read before the lock: a full disk refuses writes, not reads.
  std::optional<std::set<std::string>> shown;
  if (recording) {
    auto read = [&]() -> Result<std::set<std::string>> {
      auto lease = TRY(reader());
      return lines_on_page(*lease, *recording);
    }();
    if (read) shown = std::move(*read);
  }
  held_.with_locked([&](HeldRows& held) {
    if (shown) held.on_page[*recording] = std::move(*shown);
    if (held.live.empty() && !held.final_transcript) {
      held.recording = recording;
      held.held_at = base::clock().unix_seconds();
    }
    add(held);
    held.reason = reason;
    keep_journal(held);
  });
  rows_held_.store(true, std::memory_order_release);
  in_progress_.stopped_at.notify_all();  // the watch for unwritten rows looks from now on
}

void StoreHandle::keep_journal(HeldRows& held) {
  // On a disk that even the reserved room cannot help the rows stay in memory, and the next change or
  // retry writes the journal again.
  auto written = write_journal(database_path_.parent_path(), held);
  if (!written && journal_kept_) {
    fmt::print(stderr, "[corvalune] unsaved transcript rows cannot be kept in {}: {}\n",
               (database_path_.parent_path() / kHeldRowsJournal).string(), written.error().text());
  }
  journal_kept_ = static_cast<bool>(written);
  const auto entries = ledger_of(held, journal_kept_, unstored_losses_);
  std::string ledger = ledger_text(entries);
  if (ledger == ledger_written_) return;
  // Without a reserve (none could be set aside) there is no ledger: rows lost then go unnoticed.
  if (write_ledger(database_path_.parent_path(), entries)) ledger_written_ = std::move(ledger);
}

void StoreHandle::store_unstored_losses() {
  const auto losses = held_.with_locked([&](HeldRows&) { return unstored_losses_; });
  if (losses.empty()) return;
  auto stored = [&]() -> Result<void> {
    auto db = TRY(connection());
    return store_losses(*db, losses);
  }();
  if (!stored) return;  // still in the ledger, for the next try or the next start
  held_.with_locked([&](HeldRows& held) {
    std::erase_if(unstored_losses_, [&](const LedgerEntry& entry) {
      return std::any_of(losses.begin(), losses.end(), [&](const LedgerEntry& taken) {
        return taken.recording == entry.recording && taken.started_at == entry.started_at &&
               taken.lines == entry.lines;
      });
    });
    keep_journal(held);
  });
}

void StoreHandle::reserve_journal_room() {
  if (auto reserved = store::reserve_journal_room(database_path_.parent_path()); !reserved)
    fmt::print(stderr, "[corvalune] no room set aside for unsaved transcript rows: {}\n",
               reserved.error().text());
}

std::optional<StoreHandle::UnsavedRows> StoreHandle::keep_unsaved_rows() {
  if (!rows_held_.load(std::memory_order_acquire)) return std::nullopt;
  return held_.with_locked([&](HeldRows& held) -> std::optional<UnsavedRows> {
    if (held.empty()) return std::nullopt;
    keep_journal(held);
    UnsavedRows unsaved{.rows = held_row_count(held), .reason = held.reason, .journal = std::nullopt};
    if (journal_kept_) unsaved.journal = database_path_.parent_path() / kHeldRowsJournal;
    return unsaved;
  });
}

void StoreHandle::restore_journal(Connection& db) {
  const std::filesystem::path folder = database_path_.parent_path();
  const std::filesystem::path path = folder / kHeldRowsJournal;
  const auto ledger = read_ledger(folder);
  std::optional<std::vector<HeldGroup>> journal;
  std::string damaged;
  if (auto groups = read_journal(path)) {
    journal = std::move(*groups);
  } else {
    // Moved aside for a person to look at: its rows cannot be told apart from damage, and the next start
    // must not count them lost again.
    std::ifstream file(path, std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const std::filesystem::path aside =
        folder / fmt::format("{}.{}", kDamagedJournal, base::clock().unix_seconds());
    std::error_code moved;
    std::filesystem::rename(path, aside, moved);
    fmt::print(stderr, "[corvalune] unsaved transcript rows left by the last run cannot be read: {}; {}\n",
               groups.error().text(),
               moved ? "the file is left as it is" : "the file is kept as " + aside.string());
  }
  // The lines each journaled recording shows, before its rows are written: the ledger counted against them.
  HeldRows left;
  for (const auto& group : journal.value_or(std::vector<HeldGroup>{})) {
    if (!group.recording || left.on_page.contains(*group.recording)) continue;
    if (auto shown = lines_on_page(db, *group.recording)) left.on_page[*group.recording] = std::move(*shown);
  }
  const auto losses = losses_at_start(ledger, journal, damaged, left.on_page);
  for (auto& group : journal.value_or(std::vector<HeldGroup>{})) {
    if (auto written = write_held_group(db, group); !written) {
      if (left.reason.empty()) left.reason = written.error().text();
      left.restored.push_back(std::move(group));
    }
  }
  std::vector<LedgerEntry> unstored;
  if (!losses.empty()) {
    if (auto stored = store_losses(db, losses); !stored) {
      unstored = losses;  // kept in the ledger until the database takes them
      fmt::print(stderr, "[corvalune] transcript lines lost by the last run cannot be noted yet: {}\n",
                 stored.error().text());
    }
    for (const auto& loss : losses) {
      fmt::print(stderr, "[corvalune] {} transcript lines of {} were lost before they could be saved\n",
                 loss.lines ? std::to_string(*loss.lines) : std::string("some"),
                 loss.recording ? fmt::format("recording {}", *loss.recording)
                                : fmt::format("the recording started at {}", loss.started_at));
    }
  }
  const bool any_left = !left.empty();
  held_.with_locked([&](HeldRows& kept) {
    kept = std::move(left);
    unstored_losses_ = std::move(unstored);
    keep_journal(kept);
  });
  rows_held_.store(any_left, std::memory_order_release);
}

std::optional<std::int64_t> StoreHandle::recording_in_progress() {
  return in_progress_.recording.with_locked([](const std::optional<std::int64_t>& id) { return id; });
}

bool StoreHandle::stop_unwritten() {
  if (finish_pending_.load(std::memory_order_acquire)) return true;
  const auto recording = recording_in_progress();
  if (!recording) return false;
  return in_progress_.stopped_at
      .with_locked([&](const std::optional<std::pair<std::int64_t, std::int64_t>>& at) {
        return at && at->first == *recording;
      });
}

void StoreHandle::wait_for_stop_moment(std::stop_token stop) {
  const base::StopWakesWaiters wakes(in_progress_.stopped_at, stop);
  base::ignore_failure(
      in_progress_.stopped_at.wait(
          [&](const std::optional<std::pair<std::int64_t, std::int64_t>>& at) {
            return at.has_value() || rows_held_.load(std::memory_order_acquire) || stop.stop_requested();
          },
          [](std::optional<std::pair<std::int64_t, std::int64_t>>&) {}),
      "a poisoned mark ends the wait; the caller looks at the store itself");
}

std::vector<std::int64_t> StoreHandle::take_finished_closed_recordings() {
  return in_progress_.finished_closed.with_locked([](std::vector<std::int64_t>& ids) { return std::exchange(ids, {}); });
}

std::optional<std::int64_t> StoreHandle::last_finished_recording() {
  return in_progress_.last_finished.with_locked([](const std::optional<std::int64_t>& id) { return id; });
}

Result<std::vector<UtteranceRow>> StoreHandle::session_utterances_page(std::int64_t recording,
                                                                       std::uint32_t limit,
                                                                       std::uint32_t offset) {
  auto db = TRY(connection());
  auto page = TRY(
      db->prepare("SELECT session_id, ts, source, start_ms, end_ms, speaker, text, stable_id FROM utterances "
                  "WHERE session_id = ?1 ORDER BY start_ms, idx, id LIMIT ?2 OFFSET ?3"));
  TRY(page.bind_all(recording, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)));
  std::vector<UtteranceRow> rows;
  while (TRY(page.step())) {
    rows.push_back({{page.column_int64(0), page.column_int64(1), page.column_text(2), page.column_int64(3),
                     page.column_int64(4), page.column_optional_text(5), page.column_text(6)},
                    page.column_text(7)});
  }
  return rows;
}

Result<std::optional<LinkedMeeting>> StoreHandle::session_meeting(std::int64_t recording) {
  auto db = TRY(connection());
  auto read = [&]() -> Result<std::optional<LinkedMeeting>> {
    auto query = TRY(db->prepare(
        "SELECT calendar_key, calendar_title, calendar_agenda, calendar_participants FROM sessions "
        "WHERE id = ?1 AND calendar_key IS NOT NULL"));
    TRY(query_rows_with_id(query, recording));
    if (!TRY(query.step())) return std::optional<LinkedMeeting>();
    LinkedMeeting meeting{
        query.column_text(0), query.column_optional_text(1).value_or(""), query.column_optional_text(2), {}};
    // Participants that are not a JSON array of texts read as none.
    if (auto stored = query.column_optional_text(3)) {
      if (auto parsed = base::json::parse(*stored); parsed && parsed->is_array()) {
        std::vector<std::string> names;
        bool all_texts = true;
        for (const auto& name : *parsed) {
          if (!name.is_string()) {
            all_texts = false;
            break;
          }
          names.push_back(name.get<std::string>());
        }
        if (all_texts) meeting.participants = std::move(names);
      }
    }
    return std::optional<LinkedMeeting>(std::move(meeting));
  };
  auto meeting = read();
  if (!meeting) return fail(uncoded, "read the meeting for this recording: " + meeting.error().text());
  return meeting;
}

}  // namespace corvalune::store
