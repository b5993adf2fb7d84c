/*
 * Keeps the run's passages under stable keys, in memory and in the database together. An offered
 * passage is matched first by chunk, then by its utterances, and otherwise becomes a new entry;
 * the refound helpers decide whether a held passage changes. A change or a new entry is saved
 * before the index is touched, and the recordings map is updated along the way. A resume takes the
 * opposite path, filling the index and the recordings map from saved rows without writing.
 */
#include "discover/run/evidence.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/run/saved_readers.h"
#include "discover/words/texts.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// Row order, word spans, times and scores are not compared, so the same utterances cut at other
// words still count as the same content. The equal row counts keep a passage from matching a
// longer one that merely contains it.
bool same_content(const EvidencePassage& held, const EvidencePassage& offered) {
  if (held.recording_id != offered.recording_id || held.rows.size() != offered.rows.size()) return false;
  return std::all_of(held.rows.begin(), held.rows.end(), [&](const EvidenceRow& row) {
    return std::any_of(offered.rows.begin(), offered.rows.end(), [&](const EvidenceRow& other) {
      return row.stable_id == other.stable_id && row.source == other.source && row.speaker == other.speaker &&
             row.text == other.text;
    });
  });
}

// A passage found again under an interned chunk: the changed passage, or none when nothing changes.
std::optional<EvidencePassage> refound_chunk(const EvidencePassage& held, EvidencePassage offered) {
  const int before = found_by_precedence(held.match_kind);
  const int now = found_by_precedence(offered.match_kind);
  // A better finding replaces the held passage whole, rows and score included: a "similar" passage
  // (1) found again as "lexical" (5) becomes the offered one, even if its score is lower.
  if (now > before) return offered;
  const bool mergeable = offered.match_kind == FoundBy::direct || offered.match_kind == FoundBy::word_form ||
                         offered.match_kind == FoundBy::bridge;
  // At equal rank only the direct, word form and bridge findings merge. A "similar" passage found
  // again as "similar" stays as it is, whatever the new score.
  if (now < before || !mergeable) return std::nullopt;

  EvidencePassage merged = held;
  bool appended = false;
  // A row counts as present only with the same utterance and the same word bounds, so another span
  // of a held utterance is added as a row of its own. The check runs against the growing list,
  // which also stops a row repeated within the offer.
  for (auto& row : offered.rows) {
    const bool present = std::any_of(merged.rows.begin(), merged.rows.end(), [&](const EvidenceRow& have) {
      return have.stable_id == row.stable_id && have.word_start == row.word_start &&
             have.word_end == row.word_end;
    });
    if (!present) {
      merged.rows.push_back(std::move(row));
      appended = true;
    }
  }
  if (merged.rows.size() >= 2) {
    // Appended rows may be earlier than held ones, so time order is restored, then word order
    // within one time. The sort is stable: on a full tie the held row stays ahead of the appended
    // one.
    std::stable_sort(merged.rows.begin(), merged.rows.end(), [](const EvidenceRow& a, const EvidenceRow& b) {
      return std::pair(a.ts, a.word_start) < std::pair(b.ts, b.word_start);
    });
  }
  const bool score_rose = offered.score > merged.score;
  if (score_rose) merged.score = offered.score;
  if (!appended && !score_rose) return std::nullopt;
  return merged;
}

// The same utterances found under another chunk: the held passage with the better finding and wider
// word spans, or none when nothing changes.
std::optional<EvidencePassage> refound_content(const EvidencePassage& held, const EvidencePassage& offered) {
  EvidencePassage widened = held;
  const int before = found_by_precedence(held.match_kind);
  const int now = found_by_precedence(offered.match_kind);
  if (now > before) {
    widened.match_kind = offered.match_kind;
    // The score goes with the finding that won, so it can fall: held "variant" at 0.9 and offered
    // "lexical" at 0.4 gives "lexical" at 0.4. Only at equal rank does the higher score win.
    widened.score = offered.score;
  } else if (now == before) {
    widened.score = std::max(held.score, offered.score);
  }
  for (auto& row : widened.rows) {
    auto other = std::find_if(offered.rows.begin(), offered.rows.end(), [&](const EvidenceRow& candidate) {
      return candidate.stable_id == row.stable_id;
    });
    if (other == offered.rows.end()) continue;
    // The span grows to cover both findings: held 3 to 8 and offered 5 to 12 gives 3 to 12. This
    // happens even when the offered finding ranks lower.
    row.word_start = std::min(row.word_start, other->word_start);
    row.word_end = std::max(row.word_end, other->word_end);
  }
  // An unchanged copy is reported as none, which spares the caller a database write and keeps the
  // caches.
  if (widened == held) return std::nullopt;
  return widened;
}

// The key stays the same while its passage changes, so what was cached under it has to go. The key
// is the second half of the cache's map key; entries are removed whatever the first half is.
void drop_cached(RunContext& ctx, const std::string& key) {
  std::erase_if(ctx.passage_turn_cache, [&](const auto& item) { return item.first.second == key; });
  ctx.exhaustive.drop_passage(key);
}

// "E", an optional "+", then decimal digits; anything else (an overflow included) is 0.
std::uint64_t key_number(std::string_view key) {
  std::uint64_t number = 0;
  if (key.size() < 2 || key[0] != 'E') return 0;
  const std::size_t digits = key[1] == '+' ? 2 : 1;
  if (key.size() <= digits) return 0;
  auto [end, error] = std::from_chars(key.data() + digits, key.data() + key.size(), number);
  // The whole rest of the key must be digits: "E12" and "E+12" give 12, while "E12x" gives 0. No
  // admitted key has the number 0, since numbering starts at 1.
  return error == std::errc() && end == key.data() + key.size() ? number : 0;
}

}  // namespace

// These words are written to the found_by column, so changing one would leave rows already saved
// with a word that found_by_from_word no longer knows.
std::string_view found_by_word(FoundBy kind) {
  switch (kind) {
    case FoundBy::direct:
      return "lexical";
    case FoundBy::word_form:
      return "variant";
    case FoundBy::bridge:
      return "bridged";
    case FoundBy::similar:
      return "similar";
    case FoundBy::recording:
      return "recording";
  }
  return "similar";
}

// Searches through found_by_word, so both directions share one spelling. A new kind has to be
// added to this list too, or its word would read back as none.
std::optional<FoundBy> found_by_from_word(std::string_view word) {
  for (auto kind :
       {FoundBy::direct, FoundBy::word_form, FoundBy::bridge, FoundBy::similar, FoundBy::recording}) {
    if (found_by_word(kind) == word) return kind;
  }
  return std::nullopt;
}

int found_by_precedence(FoundBy kind) {
  switch (kind) {
    case FoundBy::direct:
      return 5;
    case FoundBy::word_form:
      return 4;
    case FoundBy::bridge:
      return 3;
    case FoundBy::recording:
      return 2;
    case FoundBy::similar:
      return 1;
  }
  return 0;
}

// The order of the cases matters: the chunk lookup comes first, the content comparison second, and
// only a passage that fails both can take a new key. A full index is not an error; it gives a
// successful result without a key.
Result<std::optional<std::string>> EvidenceIndex::admit(RunContext& ctx, EvidencePassage passage) {
  EvidenceIndex& index = ctx.evidence;
  auto entry_of = [&](const std::string& key) {
    return std::find_if(index.entries_.begin(), index.entries_.end(),
                        [&](const EvidenceEntry& entry) { return entry.key == key; });
  };
  // Writes the changed passage first and only then changes memory, so a failed write changes nothing.
  auto store_changed = [&](const std::string& key, EvidencePassage changed,
                           const EvidencePassage& offered) -> Result<std::optional<std::string>> {
    TRY(persist_evidence(ctx, key, changed));
    // The offered passage is noted, not the changed one, because a merge may keep the held kind
    // and the route that found it again would be lost from the recording.
    ctx.note_passage_recording(key, offered);
    entry_of(key)->passage = std::move(changed);
    drop_cached(ctx, key);
    return std::optional<std::string>(key);
  };

  // A: the chunk is interned.
  if (auto interned = index.chunk_keys_.find(passage.chunk_id); interned != index.chunk_keys_.end()) {
    const std::string key = interned->second;
    auto entry = entry_of(key);
    // The chunk map and the entries must agree; forget removes a key from both for this reason.
    if (entry == index.entries_.end()) return fail(uncoded, std::string(kLostInternedChunkText));
    auto changed = refound_chunk(entry->passage, passage);
    if (!changed) {
      // Even without a change the route is noted: a "lexical" passage found again as "similar"
      // keeps its content, but its recording gains the word "similar".
      ctx.note_passage_recording(key, passage);
      return std::optional<std::string>(key);
    }
    return store_changed(key, std::move(*changed), passage);
  }

  // B: the same utterances are held under another chunk; this chunk is not interned.
  for (const auto& entry : index.entries_) {
    if (!same_content(entry.passage, passage)) continue;
    const std::string key = entry.key;
    auto changed = refound_content(entry.passage, passage);
    if (!changed) {
      ctx.note_passage_recording(key, passage);
      return std::optional<std::string>(key);
    }
    // The held passage keeps its own chunk id and the offered chunk is not interned, so offering
    // that chunk again comes back through this comparison.
    return store_changed(key, std::move(*changed), passage);
  }

  // C: a new passage takes the next key, once its rows are saved.
  if (index.entries_.size() >= kEvidenceCapacity) return std::optional<std::string>();
  const std::string key = fmt::format("E{}", index.next_number_);
  TRY(persist_evidence(ctx, key, passage));
  // The number advances only after the save, so a failed write leaves it for the next new passage.
  ++index.next_number_;
  index.chunk_keys_.emplace(passage.chunk_id, key);
  // This has to come before the entry is pushed, which moves the passage away.
  ctx.note_passage_recording(key, passage);
  index.entries_.push_back(EvidenceEntry{key, std::move(passage)});
  return std::optional<std::string>(key);
}

void EvidenceIndex::restore(EvidenceEntry entry) {
  // Taking the maximum makes the order of entries irrelevant: E7 sets the next number to 8 and a
  // later E3 leaves it there. A key that can't be read counts as 0 and doesn't raise the number.
  // The capacity is not checked here.
  next_number_ = std::max(next_number_, key_number(entry.key) + 1);
  chunk_keys_[entry.passage.chunk_id] = entry.key;
  entries_.push_back(std::move(entry));
}

// Works on memory only, leaving the saved rows and the recordings map alone. The next number is
// not lowered, so a forgotten key is not given to another passage.
void EvidenceIndex::forget(std::string_view key) {
  std::erase_if(entries_, [&](const EvidenceEntry& entry) { return entry.key == key; });
  std::erase_if(chunk_keys_, [&](const auto& item) { return item.second == key; });
}

Result<void> persist_evidence(RunContext& ctx, std::string_view key, const EvidencePassage& passage) {
  auto db = TRY(ctx.store->connection());
  store::Connection& connection = *db;
  auto failed = [&](std::string_view prefix, const std::string& error) -> Result<void> {
    connection.rollback_quietly();
    return fail(uncoded, std::string(prefix) + error);
  };

  // One transaction per key: a rewrite that fails half-way leaves the rows as they were.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return fail(uncoded, std::string(kReplaceEvidencePrefix) + begun.error().text());
  }
  {
    // The old rows go first because the new passage may be shorter: going from five rows to three,
    // positions 3 and 4 would otherwise remain.
    auto removed = connection.cached("DELETE FROM research_evidence WHERE run_id = ?1 AND evidence_key = ?2");
    if (!removed) return failed(kReplaceEvidencePrefix, removed.error().text());
    if (auto bound = (*removed)->bind_all(ctx.run_id, key); !bound)
      return failed(kReplaceEvidencePrefix, bound.error().text());
    if (auto done = (*removed)->execute(); !done) return failed(kReplaceEvidencePrefix, done.error().text());
  }
  const std::string_view word = found_by_word(passage.match_kind);
  // The position is saved so a resume can restore the row order. Chunk, recording, score and
  // found-by word are repeated on each row; a passage without rows therefore saves nothing.
  for (std::size_t position = 0; position < passage.rows.size(); ++position) {
    const auto& row = passage.rows[position];
    auto insert = connection.cached(
        "INSERT OR REPLACE INTO research_evidence (run_id, evidence_key, chunk_id, row_position, session_id, "
        "stable_id, word_start, word_end, score, found_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!insert) return failed(kRecordEvidencePrefix, insert.error().text());
    auto bound = (*insert)->bind_all(ctx.run_id, key, passage.chunk_id, static_cast<std::int64_t>(position),
                                     passage.recording_id, row.stable_id, row.word_start, row.word_end,
                                     static_cast<double>(passage.score), word);
    if (!bound) return failed(kRecordEvidencePrefix, bound.error().text());
    if (auto done = (*insert)->execute(); !done) return failed(kRecordEvidencePrefix, done.error().text());
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    return failed(kRecordEvidencePrefix, committed.error().text());
  }
  return ok();
}

void restore_saved_evidence(RunContext& ctx, const std::vector<SavedEvidenceRow>& rows) {
  // Rows come in key number order (E2 before E10), each key's rows in their saved positions.
  std::vector<std::string> keys;
  std::vector<EvidencePassage> passages = group_saved_passages(rows, &keys);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    // Noted before the move empties the passage. The first passage of a recording also sets its
    // title and start, so the order of the rows matters.
    ctx.note_passage_recording(keys[i], passages[i]);
    ctx.evidence.restore(EvidenceEntry{keys[i], std::move(passages[i])});
  }
}

void RunContext::note_passage_recording(const std::string& key, const EvidencePassage& passage) {
  auto [it, created] = recordings.try_emplace(passage.recording_id);
  RecordingEvidence& recording = it->second;
  // Later passages of a known recording add only their key and word; title and start stay as first
  // set, and a blank title becomes the untitled text.
  if (created) {
    recording.session_id = passage.recording_id;
    recording.title =
        passage.title && !base::is_blank(*passage.title) ? *passage.title : std::string(kUntitledRecording);
    recording.started_at = passage.started_at;
  }
  recording.keys.insert(key);
  recording.found_by.insert(std::string(found_by_word(passage.match_kind)));
}

// The result follows the order of the keys asked for and skips unknown ones, so it can be shorter
// and must not be paired with the keys by position. The pointers lead into the index's vector and
// may dangle once an entry is admitted, restored or forgotten.
std::vector<const EvidenceEntry*> RunContext::evidence_by_keys(std::span<const std::string> keys) const {
  std::vector<const EvidenceEntry*> found;
  for (const auto& key : keys) {
    const auto& entries = evidence.entries();
    auto entry =
        std::find_if(entries.begin(), entries.end(), [&](const EvidenceEntry& e) { return e.key == key; });
    if (entry != entries.end()) found.push_back(&*entry);
  }
  return found;
}

}  // namespace corvalune::discover
