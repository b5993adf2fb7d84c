/*
 * Builds the ranked recording cards of a run and reads the card rows behind them. recording_cards
 * first merges the recordings that gave evidence with those of the scope or the newest ones, then
 * loads each one's summary and profile, scores it against the words of the question and branches,
 * sorts, cuts and numbers. Short ids exist only after that last step. next_visible_candidate is
 * separate: it walks a caller's list of evidence keys and uses it up as it goes.
 */
#include "discover/retrieval/recording_cards.h"

#include <algorithm>
#include <map>
#include <set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "discover/words/content_words.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/search_words.h"
#include "store/speaker_label.h"
#include "store/store_handle.h"
#include "summary/final_text.h"
#include "summary/store.h"

namespace corvalune::discover {
namespace {

// Splits on the character 31 that the card query puts between grouped values. An empty piece in
// front or between is kept, one after a final separator is not: "a", separator, "b", separator
// gives a and b. Callers drop the empty ones.
std::vector<std::string> split_unit_separated(std::string_view joined) {
  std::vector<std::string> pieces;
  while (!joined.empty()) {
    const auto cut = joined.find('\x1f');
    pieces.emplace_back(joined.substr(0, cut));
    if (cut == std::string_view::npos) break;
    joined.remove_prefix(cut + 1);
  }
  return pieces;
}

// All or nothing: absent text, unparsable JSON, a value that is no array or a single item that is
// no string gives an empty list, never a partial one and never an error.
std::vector<std::string> string_array(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = base::json::parse(*text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Reads by position, so the numbers here must follow the SELECT list in read_recording_cards. A
// column added in the middle there shifts the ones after it here.
Result<RecordingCardRow> read_card_row(store::Statement& s) {
  RecordingCardRow row;
  row.id = TRY(s.column_strict_int64(0));
  row.started_at = TRY(s.column_strict_int64(1));
  if (!s.column_is_null(2)) row.ended_at = TRY(s.column_strict_int64(2));
  row.title = TRY(s.column_strict_optional_text(3));
  row.utterance_count = TRY(s.column_strict_int64(4));
  row.first_line = TRY(s.column_strict_text(5));
  row.calendar_participants = string_array(TRY(s.column_strict_optional_text(6)));
  row.calendar_agenda = TRY(s.column_strict_optional_text(7));
  for (auto& piece : split_unit_separated(TRY(s.column_strict_text(8)))) {
    const std::string_view trimmed = base::trim(piece);
    // Blank and generic labels are left out, so a row can have utterances and still no speakers.
    if (trimmed.empty() || store::is_generic_speaker_label(trimmed)) continue;
    row.speakers.emplace_back(trimmed);
  }
  row.origin = TRY(s.column_strict_optional_text(9));
  for (auto& piece : split_unit_separated(TRY(s.column_strict_text(10)))) {
    if (!piece.empty()) row.labels.push_back(std::move(piece));
  }
  return row;
}

// What is known of a recording before its card is built. The sets supply the ascending order that
// the card's retrieved and found_by lists promise.
struct CardEntry {
  std::string title;
  std::int64_t started_at = 0;
  std::set<std::string> keys, found_by;
};


std::vector<std::string> card_question_words(const RunContext& run) {
  // The resolved question replaces the original when there is one. Branch labels, requirements and
  // queries are added, so a card can also score on words that only the planning brought in.
  std::string text = run.resolved_question.value_or(run.question);
  for (const auto& branch : run.branches) {
    text += " " + branch.label;
    if (branch.requirement) text += " " + *branch.requirement;
    for (const auto& query : branch.queries) text += " " + query;
  }
  return distinct_content_words(text);
}

Result<RecordingCard> build_recording_card(RunContext& run, std::int64_t id, const CardEntry& entry) {
  RecordingCard card;
  card.title = entry.title;
  card.session_id = id;
  card.started_at = entry.started_at;
  card.retrieved.assign(entry.keys.begin(), entry.keys.end());
  card.found_by.assign(entry.found_by.begin(), entry.found_by.end());
  const auto summary = TRY(summary::load_summary(*run.store, id));
  // A blank summary counts as none, so the card's field stays empty instead of holding an empty
  // string.
  if (summary && !base::is_blank(*summary))
    card.summary = collapse_whitespace(summary::summary_lines(*summary), kCardSummaryWords);
  // A missing profile is no error: the card then keeps its title and keys, with no voices,
  // invitees or origin.
  if (const auto profile = TRY(read_recording_profile(*run.store, id))) {
    card.voices = profile->speakers;
    card.invited = profile->calendar_participants;
    card.origin = profile->origin;
  }
  return card;
}

}  // namespace

std::string recording_card_title(const std::optional<std::string>& title) {
  if (!title || base::is_blank(*title)) return "Untitled recording";
  return *title;
}

Result<std::vector<RecordingCardRow>> read_recording_cards(store::StoreHandle& store, std::int64_t limit,
                                                           const std::optional<std::string>& label,
                                                           std::optional<std::int64_t> before,
                                                           std::optional<std::int64_t> from,
                                                           std::optional<std::int64_t> until) {
  auto db = TRY(store.connection());
  auto statement = TRY(db->prepare(
      // Newest first through the sessions' start index, stopping at `limit`: the per-card columns are read
      // for the recordings kept only, and a line count comes from the recordings' line counts, so the cost
      // follows the cards asked for, not the history's size. Recordings of equal start keep id order.
      "SELECT s.id, s.started_at, s.ended_at, s.title,"
      " (SELECT COALESCE(SUM(lines), 0) FROM recording_line_counts WHERE session_id = s.id),"
      " COALESCE((SELECT text FROM utterances WHERE session_id = s.id ORDER BY start_ms, idx, id LIMIT 1), ''),"
      " s.calendar_participants, s.calendar_agenda,"
      " COALESCE((SELECT group_concat(speaker, char(31)) FROM (SELECT speaker FROM recording_line_counts"
      " WHERE session_id = s.id AND speaker <> '' ORDER BY speaker)), ''),"
      " s.origin,"
      " COALESCE((SELECT group_concat(label, char(31)) FROM (SELECT label FROM session_labels"
      " WHERE session_id = s.id ORDER BY created_at, rowid)), '')"
      " FROM sessions s"
      " WHERE EXISTS (SELECT 1 FROM utterances WHERE session_id = s.id)"
      " AND (?2 IS NULL OR EXISTS (SELECT 1 FROM session_labels l WHERE l.session_id = s.id AND l.label = ?2))"
      " AND (?3 IS NULL OR s.started_at < ?3) AND (?4 IS NULL OR s.started_at >= ?4)"
      " AND (?5 IS NULL OR s.started_at < ?5)"
      " ORDER BY s.started_at DESC, s.id LIMIT ?1"));
  // The order must match ?1 to ?5. The label and time conditions are written so that a NULL turns
  // them off, and the lower time bound is inclusive while both upper ones are exclusive.
  TRY(statement.bind_all(limit, label, before, from, until));
  std::vector<RecordingCardRow> rows;
  while (TRY(statement.step())) rows.push_back(TRY(read_card_row(statement)));
  return rows;
}

// Counts question words, not occurrences: for budget, hiring and launch, a card whose words
// include budget and hiring scores 2, however often they appear in it.
std::size_t card_relevance(const RecordingCard& card, std::span<const std::string> card_question_words) {
  std::string text = card.title;
  if (card.summary) text += " " + *card.summary;
  for (const auto& voice : card.voices) text += " " + voice;
  for (const auto& name : card.invited) text += " " + name;
  const auto words = distinct_content_words(text);
  return static_cast<std::size_t>(std::count_if(card_question_words.begin(), card_question_words.end(), [&](const auto& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  }));
}

Result<std::vector<RecordingCard>> recording_cards(RunContext& run) {
  // The recordings that gave evidence, then the scope's or the newest ones.
  std::map<std::int64_t, CardEntry> entries;
  for (const auto& [id, recording] : run.recordings)
    entries[id] = CardEntry{recording.title, recording.started_at, recording.keys, recording.found_by};
  if (run.scope.kind != RecordingScope::Kind::all) {
    const auto& scoped = run.scope.recording_ids;
    // Under a narrower scope, evidence from recordings outside it must not produce a card, so
    // those entries go before the scope's own are filled in.
    std::erase_if(entries, [&](const auto& entry) {
      return std::find(scoped.begin(), scoped.end(), entry.first) == scoped.end();
    });
    for (std::int64_t id : scoped) {
      if (entries.contains(id)) continue;
      const auto profile = TRY(read_recording_profile(*run.store, id));
      // A scoped id without a stored profile gets no card and does not stop the others.
      if (!profile) continue;
      entries[id] = CardEntry{recording_card_title(profile->title), profile->started_at, {}, {}};
    }
  } else {
    for (const auto& row : TRY(read_recording_cards(*run.store, kMostRecordingCards, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt))) {
      // An entry that came from evidence is not overwritten, as that would lose its keys. The map
      // can therefore exceed the limit: 5 older recordings with evidence plus the 12 newest make
      // 17 entries, which are cut after ranking.
      if (!entries.contains(row.id)) entries[row.id] = CardEntry{recording_card_title(row.title), row.started_at, {}, {}};
    }
  }

  const std::vector<std::string> words = card_question_words(run);
  std::vector<std::pair<std::size_t, RecordingCard>> ranked;
  for (const auto& [id, entry] : entries) {
    // Cards are built in full even for entries that will be cut, because the score needs the
    // summary, voices and invitees.
    RecordingCard card = TRY(build_recording_card(run, id, entry));
    const std::size_t relevance = card_relevance(card, words);
    ranked.emplace_back(relevance, std::move(card));
  }
  // Higher relevance comes first, then cards with retrieved evidence, then the later start, then
  // the lower session id. Session ids are distinct here, so the order is fully determined and the
  // same data gives the same numbering.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.retrieved.empty() != b.second.retrieved.empty()) return !a.second.retrieved.empty();
    if (a.second.started_at != b.second.started_at) return a.second.started_at > b.second.started_at;
    return a.second.session_id < b.second.session_id;
  });
  std::vector<RecordingCard> cards;
  for (auto& entry : ranked) {
    if (cards.size() == kMostRecordingCards) break;
    // Numbered after sorting, so ids run from R1 without gaps and say only where a card stands in
    // this list. A later call with other evidence can give the same recording another id.
    entry.second.id = fmt::format("R{}", cards.size() + 1);
    cards.push_back(std::move(entry.second));
  }
  return cards;
}

std::optional<std::string> next_visible_candidate(const ResearchBranch& branch, const RunContext& run,
                                                  std::vector<std::string>& cursor) {
  const auto& entries = run.evidence.entries();
  if (entries.empty()) {
    // With no evidence admitted, none of the waiting keys can name a passage, so the whole cursor
    // is used up.
    cursor.clear();
    return std::nullopt;
  }
  while (!cursor.empty()) {
    // Keys that are passed over are removed for good, like the one returned. From [a, b, c] with a
    // already accepted and b admitted, the call returns b and leaves [c].
    std::string key = std::move(cursor.front());
    cursor.erase(cursor.begin());
    const bool accepted =
        std::find(branch.evidence_keys.begin(), branch.evidence_keys.end(), key) != branch.evidence_keys.end();
    const bool admitted =
        std::any_of(entries.begin(), entries.end(), [&](const EvidenceEntry& e) { return e.key == key; });
    if (!accepted && admitted) return key;
  }
  return std::nullopt;
}

}  // namespace corvalune::discover
