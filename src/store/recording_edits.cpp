#include "store/recording_edits.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "store/word_erasure.h"

namespace corvalune::store {
namespace {

// The forms a page may have been shown of stored bytes that are not UTF-8: each ill-formed run as one
// U+FFFD (the store's own repair) or as the JSON writer replaces them.
bool speaker_shown_as(std::string_view stored, std::string_view shown) {
  if (base::trim(base::to_valid_utf8(stored)) == shown) return true;
  const auto written = nlohmann::json::parse(
      base::json::to_compact_string(nlohmann::json(std::string(stored))), nullptr, false);
  return written.is_string() && base::trim(written.get_ref<const std::string&>()) == shown;
}

// The meeting-side rows of the recording whose speaker is stored with bytes that are not UTF-8 and reads
// as `shown` once repaired: the page names them by what it was shown.
Result<std::vector<std::int64_t>> rows_of_unreadable_speaker(Connection& db, std::int64_t recording,
                                                             std::string_view shown) {
  auto read =
      TRY(db.prepare("SELECT id, typeof(speaker), CAST(speaker AS BLOB) FROM utterances "
                     "WHERE session_id = ?1 AND source = 'system' AND speaker IS NOT NULL"));
  TRY(read.bind(1, recording));
  std::vector<std::int64_t> rows;
  while (TRY(read.step())) {
    const auto bytes = read.column_blob(2);
    const std::string_view stored(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (read.column_text(1) == "text" && base::is_valid_utf8(stored)) continue;
    if (speaker_shown_as(stored, shown)) rows.push_back(read.column_int64(0));
  }
  return rows;
}

// `find` without carriage returns and line feeds at either end (other white space stays).
std::string_view strip_line_breaks(std::string_view find) {
  const auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  while (!find.empty() && is_break(find.front())) find.remove_prefix(1);
  while (!find.empty() && is_break(find.back())) find.remove_suffix(1);
  return find;
}

// The largest end of the paragraph's utterances; none when none of them exists.
Result<std::optional<std::int64_t>> paragraph_end(Connection& db, std::int64_t recording,
                                                  const std::vector<std::string>& stable_ids) {
  auto query = TRY(db.prepare("SELECT MAX(end_ms) FROM utterances WHERE session_id = ?1 AND stable_id = ?2"));
  std::optional<std::int64_t> end;
  for (const auto& stable_id : stable_ids) {
    query.reset();
    TRY(query.bind_all(recording, stable_id));
    if (!TRY(query.step())) continue;
    if (auto value = query.column_optional_int64(0)) end = std::max(end.value_or(*value), *value);
  }
  return end;
}

// What Discover and the briefings wrote from the recording's words. Runs inside the deletion's
// transaction, before the recording's rows go (its evidence rows name the keys its answers cite).
// A run's line that cites the recording, or any line of a run asked of this recording alone, keeps its
// place as a line no longer backed: its words are replaced, its citations and support dropped, and the
// run's answer text is written again from its lines. The branches that weighed its evidence lose their
// quotes and assessments, and that evidence goes. A run answered from this recording alone also loses
// the search terms and readings its plan and steps built from it; its question, the user's own, stays.
Result<void> forget_derived_text(Connection& db, std::int64_t recording) {
  TRY(db.execute_batch(
      "CREATE TEMP TABLE IF NOT EXISTS forgotten_evidence(run_id INTEGER NOT NULL, evidence_key TEXT NOT NULL, "
      "PRIMARY KEY (run_id, evidence_key));\n"
      "CREATE TEMP TABLE IF NOT EXISTS forgotten_runs(run_id INTEGER PRIMARY KEY, whole INTEGER NOT NULL);\n"
      "DELETE FROM temp.forgotten_evidence;\n"
      "DELETE FROM temp.forgotten_runs;"));
  TRY(execute_with_id(db,
                      "INSERT OR IGNORE INTO temp.forgotten_evidence(run_id, evidence_key) "
                      "SELECT run_id, evidence_key FROM research_evidence WHERE session_id = ?1",
                      recording));
  TRY(execute_with_id(
      db,
      "INSERT OR IGNORE INTO temp.forgotten_runs(run_id, whole) "
      "SELECT id, 1 FROM research_runs WHERE scope_kind = 'selected' AND json_valid(scope_sessions) "
      "AND json_array_length(scope_sessions) = 1 AND json_extract(scope_sessions, '$[0]') = ?1",
      recording));
  // A run whose every passage came from this recording was answered from its words alone, whatever
  // its scope.
  TRY(execute_with_id(db,
                      "INSERT OR REPLACE INTO temp.forgotten_runs(run_id, whole) "
                      "SELECT DISTINCT gone.run_id, 1 FROM temp.forgotten_evidence AS gone "
                      "WHERE NOT EXISTS (SELECT 1 FROM research_evidence AS other "
                      "WHERE other.run_id = gone.run_id AND other.session_id <> ?1)",
                      recording));
  TRY(db.execute_batch(
      "INSERT OR IGNORE INTO temp.forgotten_runs(run_id, whole) "
      "SELECT DISTINCT run_id, 0 FROM temp.forgotten_evidence;"));
  auto lines = TRY(db.prepare(
      "UPDATE research_answer_sentences SET text = ?1, evidence_keys = '[]', supported = 0, reason = NULL, "
      "reason_sentence = NULL, rewrites = NULL "
      "WHERE run_id IN (SELECT run_id FROM temp.forgotten_runs WHERE whole = 1) "
      "OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(evidence_keys) THEN evidence_keys ELSE '[]' END) "
      "AS cited JOIN temp.forgotten_evidence AS gone ON gone.run_id = research_answer_sentences.run_id "
      "AND gone.evidence_key = cited.value)"));
  TRY(lines.bind(1, recording_edits_text::kLineOfDeletedRecording));
  TRY(lines.execute());
  TRY(db.execute_batch(R"sql(
UPDATE research_runs SET answer = (
  SELECT group_concat(line, char(10)) FROM (
    SELECT CASE WHEN bullet THEN '- ' ELSE '' END || text AS line FROM research_answer_sentences
    WHERE run_id = research_runs.id ORDER BY position))
WHERE answer IS NOT NULL AND id IN (SELECT run_id FROM temp.forgotten_runs);
UPDATE research_branches SET verified_quote = NULL, claim_relations = '[]', evidence_assessment = '{}'
WHERE run_id IN (SELECT run_id FROM temp.forgotten_runs WHERE whole = 1)
   OR EXISTS (SELECT 1 FROM research_branch_evidence AS weighed JOIN temp.forgotten_evidence AS gone
              ON gone.run_id = weighed.run_id AND gone.evidence_key = weighed.evidence_key
              WHERE weighed.run_id = research_branches.run_id
                AND weighed.branch_index = research_branches.branch_index);
UPDATE research_branches SET queries = '[]', requirement = NULL, status_reason = NULL, subject_anchor = NULL,
                             speaker_anchor = NULL, timeframe = NULL
WHERE run_id IN (SELECT run_id FROM temp.forgotten_runs WHERE whole = 1);
UPDATE research_controller_steps SET query = NULL, need = NULL
WHERE run_id IN (SELECT run_id FROM temp.forgotten_runs WHERE whole = 1);
DELETE FROM research_branch_evidence
WHERE EXISTS (SELECT 1 FROM temp.forgotten_evidence AS gone
              WHERE gone.run_id = research_branch_evidence.run_id
                AND gone.evidence_key = research_branch_evidence.evidence_key);
DELETE FROM temp.forgotten_evidence;
DELETE FROM temp.forgotten_runs;
)sql"));
  TRY(execute_with_id(db, "DELETE FROM research_evidence WHERE session_id = ?1", recording));
  // A briefing that drew on the recording (its earlier meeting or a point's source) is made afresh.
  TRY(execute_with_id(db,
                      "DELETE FROM meeting_briefings WHERE json_valid(result) AND EXISTS ("
                      "SELECT 1 FROM json_tree(meeting_briefings.result) AS part WHERE part.atom = ?1 "
                      "AND part.type = 'integer' AND (part.key = 'session_id' OR part.path LIKE '%.session_ids'))",
                      recording));
  return ok();
}

}  // namespace

// What Discover answered from words about to change: each answer line citing one of the recording's
// utterances that `edited` (an SQL condition over the utterance `u`, with ?1 the recording and ?2 its
// one argument) picks is shown unverified from now on, as a line its checks never saw, giving that as its
// reason (a line already unverified keeps its own), and its run says why unless it already gives another. Runs inside the edit's transaction, before the words change.
Result<void> demote_lines_citing(Connection& db, std::int64_t recording, std::string_view edited,
                                 std::string_view argument) {
  const std::string cites = fmt::format(
      "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(line.evidence_keys) THEN line.evidence_keys ELSE "
      "'[]' END) AS cited JOIN research_evidence AS e ON e.run_id = line.run_id AND e.evidence_key = cited.value "
      "JOIN utterances AS u ON u.session_id = e.session_id AND u.stable_id = e.stable_id "
      "WHERE u.session_id = ?1 AND ({}))",
      edited);
  auto note = TRY(db.prepare(fmt::format(
      "UPDATE research_runs SET detail = ?3 WHERE detail IS NULL AND state = 'answered' AND EXISTS ("
      "SELECT 1 FROM research_answer_sentences AS line WHERE line.run_id = research_runs.id AND line.supported = 1 "
      "AND {})",
      cites)));
  TRY(note.bind_all(recording, argument, recording_edits_text::kEditedPassageNote));
  TRY(note.execute());
  auto lines = TRY(db.prepare(fmt::format(
      "UPDATE research_answer_sentences AS line SET supported = 0, reason = ?3 WHERE line.supported = 1 AND {}",
      cites)));
  TRY(lines.bind_all(recording, argument, recording_edits_text::kEditedPassageNote));
  TRY(lines.execute());
  return ok();
}

Result<void> check_recording_editable(Connection& db, std::int64_t recording) {
  auto query = TRY(db.prepare("SELECT ended_at FROM sessions WHERE id = ?1"));
  TRY(query_rows_with_id(query, recording));
  if (!TRY(query.step())) return fail(uncoded, std::string(recording_edits_text::kRecordingNotFound));
  if (query.column_is_null(0)) return fail(uncoded, std::string(recording_edits_text::kStillRecording));
  return ok();
}

Result<void> mark_recording_edited(Connection& db, std::int64_t recording) {
  auto update = TRY(db.prepare("UPDATE sessions SET updated_at = ?2, summary_version = 0 WHERE id = ?1"));
  TRY(update.bind_all(recording, base::clock().unix_seconds()));
  TRY(update.execute());
  return ok();
}

Result<void> rename_session_speaker(StoreHandle& store, std::int64_t recording, std::string_view label,
                                    std::string_view name) {
  const std::string_view speaker = base::trim(label);
  const std::string_view new_name = base::trim(name);
  if (speaker.empty()) return fail(uncoded, std::string(recording_edits_text::kLabelRequired));
  if (is_paragraph_local_label(speaker)) return fail(uncoded, std::string(recording_edits_text::kParagraphLocalLabel));
  if (new_name.empty()) return fail(uncoded, std::string(recording_edits_text::kSpeakerNameEmpty));
  if (base::scalar_count(new_name) > kMaxSpeakerNameChars) {
    return fail(uncoded, std::string(recording_edits_text::kSpeakerNameTooLong));
  }

  auto db = TRY(store.connection());
  TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
    auto rename = TRY(db->prepare(
        "UPDATE utterances SET speaker = ?3 WHERE session_id = ?1 AND source = 'system' AND speaker = ?2"));
    TRY(rename.bind_all(recording, speaker, new_name));
    if (TRY(rename.execute()) == 0) {
      // A name stored with bytes that are not UTF-8 reached the page repaired: renaming it mends it.
      const auto unreadable = TRY(rows_of_unreadable_speaker(*db, recording, speaker));
      if (unreadable.empty()) return fail(uncoded, std::string(recording_edits_text::kSpeakerNotFound));
      auto mend = TRY(db->prepare("UPDATE utterances SET speaker = ?2 WHERE id = ?1"));
      for (const std::int64_t row : unreadable) {
        mend.reset();
        TRY(mend.bind_all(row, new_name));
        TRY(mend.execute());
      }
      fmt::print(stderr,
                 "[corvalune] recording {}: a speaker name held bytes that were not valid UTF-8 on {} "
                 "transcript lines; renaming it replaced them, so search takes the recording again\n",
                 recording, unreadable.size());
    }
    auto touch = TRY(db->prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
    TRY(touch.bind_all(recording, base::clock().unix_seconds()));
    TRY(touch.execute());
    return ok();
  }));
  return ok();
}

Result<void> rename_live_speaker(StoreHandle& store, const std::vector<std::string>& stable_ids,
                                 std::string_view name) {
  const std::string_view new_name = base::trim(name);
  if (new_name.empty()) return fail(uncoded, std::string(recording_edits_text::kSpeakerNameEmpty));
  if (base::scalar_count(new_name) > kMaxSpeakerNameChars)
    return fail(uncoded, std::string(recording_edits_text::kSpeakerNameTooLong));
  std::set<std::string> ids;
  for (const auto& id : stable_ids) {
    if (!base::is_blank(id)) ids.insert(id);
  }
  if (ids.empty()) return fail(uncoded, std::string(recording_edits_text::kLiveRowRequired));

  std::int64_t changed = 0;
  {
    auto gate = TRY(store.write_gate());
    auto db = TRY(store.connection());
    auto open = TRY(store.in_progress().recording.lock());
    std::optional<std::int64_t> recording = *open;
    if (!recording) {
      recording = store.in_progress().last_finished.with_locked(
          [](std::optional<std::int64_t>& finished) { return finished; });
    }
    if (!recording) return ok();
    TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
      auto rename =
          TRY(db->prepare("UPDATE utterances SET speaker = ?1 WHERE session_id = ?2 AND source = 'system' "
                          "AND stable_id = ?3"));
      for (const auto& id : ids) {
        rename.reset();
        TRY(rename.bind_all(new_name, *recording, id));
        changed += TRY(rename.execute());
      }
      if (changed == 0) return ok();
      auto touch = TRY(db->prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1"));
      TRY(touch.bind_all(*recording, base::clock().unix_seconds()));
      TRY(touch.execute());
      return ok();
    }));
  }
  if (changed == 0) return fail(uncoded, std::string(recording_edits_text::kLiveRowsGone));
  return ok();
}

Result<void> edit_session_utterance(StoreHandle& store, std::int64_t recording,
                                    const std::vector<std::string>& stable_ids, std::string_view new_text) {
  const std::string_view edited = base::trim(new_text);
  if (edited.empty()) return fail(uncoded, std::string(recording_edits_text::kEditedTextEmpty));
  if (base::scalar_count(edited) > kMaxEditedTextChars) return fail(uncoded, std::string(recording_edits_text::kEditedTextTooLong));
  if (stable_ids.empty()) return fail(uncoded, std::string(recording_edits_text::kParagraphNotFound));

  {
    auto gate = TRY(store.write_gate());
    TRY(store.finish_full_text(gate));
    auto db = TRY(store.connection());
    TRY(check_recording_editable(*db, recording));
    TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
      const std::optional<std::int64_t> end = TRY(paragraph_end(*db, recording, stable_ids));
      for (const auto& stable_id : stable_ids) TRY(demote_lines_citing(*db, recording, "u.stable_id = ?2", stable_id));
      const std::string& first = stable_ids.front();
      auto update =
          TRY(db->prepare("UPDATE utterances SET text = ?3, end_ms = COALESCE(?4, end_ms) "
                          "WHERE session_id = ?1 AND stable_id = ?2"));
      TRY(update.bind_all(recording, first, edited, end));
      if (TRY(update.execute()) == 0) return fail(uncoded, std::string(recording_edits_text::kParagraphNotFound));
      auto remove = TRY(db->prepare("DELETE FROM utterances WHERE session_id = ?1 AND stable_id = ?2"));
      for (std::size_t i = 1; i < stable_ids.size(); ++i) {
        // The edited utterance itself stays, even when the page names it twice.
        if (stable_ids[i] == first) continue;
        remove.reset();
        TRY(remove.bind_all(recording, stable_ids[i]));
        TRY(remove.execute());
      }
      return mark_recording_edited(*db, recording);
    }));
  }
  return ok();
}

Result<std::int64_t> replace_session_text(StoreHandle& store, std::int64_t recording, std::string_view find,
                                          std::string_view replace) {
  const std::string_view needle = strip_line_breaks(find);
  if (base::is_blank(needle)) return fail(uncoded, std::string(recording_edits_text::kFindEmpty));
  if (base::is_blank(replace)) return fail(uncoded, std::string(recording_edits_text::kReplacementEmpty));
  if (base::scalar_count(needle) > kMaxFindReplaceChars ||
      base::scalar_count(replace) > kMaxFindReplaceChars) {
    return fail(uncoded, std::string(recording_edits_text::kFindReplaceTooLong));
  }

  std::int64_t changed = 0;
  {
    auto gate = TRY(store.write_gate());
    TRY(store.finish_full_text(gate));
    auto db = TRY(store.connection());
    TRY(check_recording_editable(*db, recording));
    TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
      TRY(demote_lines_citing(*db, recording, "instr(u.text, ?2) > 0", needle));
      // instr() and replace() compare bytes: the match is exact and case-sensitive.
      auto update =
          TRY(db->prepare("UPDATE utterances SET text = replace(text, ?2, ?3) WHERE session_id = ?1 AND "
                          "instr(text, ?2) > 0"));
      TRY(update.bind_all(recording, needle, replace));
      changed = TRY(update.execute());
      if (changed == 0) return fail(uncoded, std::string(recording_edits_text::kNothingReplaced));
      return mark_recording_edited(*db, recording);
    }));
  }
  return changed;
}

Result<void> delete_saved_recording(StoreHandle& store, std::int64_t recording,
                                    const BookkeepingPurge& purge_bookkeeping) {
  auto gate = TRY(store.write_gate());
  TRY(store.finish_full_text(gate));
  auto db = TRY(store.connection());
  TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
    // Read before the row goes: deleting it removes the utterances with it.
    auto utterances = TRY(db->prepare("SELECT stable_id FROM utterances WHERE session_id = ?1"));
    TRY(query_rows_with_id(utterances, recording));
    const std::set<std::string> stable_ids = TRY(collect_text_set(utterances));

    auto bookkeeping = TRY(db->prepare("SELECT value FROM settings WHERE key = 'workflows.v1'"));
    if (TRY(bookkeeping.step())) {
      if (auto stored = bookkeeping.column_optional_text(0)) {
        const std::string purged = TRY(purge_bookkeeping(*stored, recording));
        auto write_back = TRY(db->prepare("UPDATE settings SET value = ?1 WHERE key = 'workflows.v1'"));
        TRY(write_back.bind(1, purged));
        TRY(write_back.execute());
      }
    }

    TRY(forget_derived_text(*db, recording));
    if (TRY(execute_with_id(*db, "DELETE FROM sessions WHERE id = ?1", recording)) == 0) {
      return fail(uncoded, std::string(recording_edits_text::kSessionNotFound));
    }
    // The full-text index and the log keep the recording's words after its rows are gone: the mark has
    // them erased once this commits, off the caller's path (word_erasure.h).
    TRY(mark_words_to_erase(*db));
    // Only once the row is gone within this transaction, so a refused or failed deletion leaves the
    // listening session's state as it was.
    TRY(store.forget_deleted_recording(gate, recording, stable_ids));
    return ok();
  }));
  store.erase_deleted_words();
  return ok();
}

}  // namespace corvalune::store
