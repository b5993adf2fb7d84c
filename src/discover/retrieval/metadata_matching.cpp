#include "discover/retrieval/metadata_matching.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "discover/words/planning_words.h"
#include "discover/words/words.h"
#include "search/index/worker.h"
#include "store/search_words.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

constexpr std::size_t kMostScoredMatches = 5;
constexpr std::size_t kFewestTextsForCommonTerms = 4;

constexpr std::array<std::string_view, 25> kGenericNames{
    "you",   "the",     "and",     "all",     "any",      "our",    "your",    "who",     "team",
    "group", "everyone", "guest",  "guests",  "room",     "rooms",  "info",    "hello",   "office",
    "admin", "support", "contact", "calendar", "invite", "meeting", "noreply",
};

struct StageTexts {
  std::string_view prepare, read, collect;
};
constexpr StageTexts kTitleStage{"prepare recording name lookup: {}", "read recording names: {}",
                                 "collect recording names: {}"};
constexpr StageTexts kSummaryStage{"prepare summary lookup: {}", "read recording summaries: {}",
                                   "collect recording summaries: {}"};
constexpr StageTexts kAttendeeStage{"prepare attendee lookup: {}", "read meeting attendees: {}",
                                    "collect meeting attendees: {}"};
constexpr StageTexts kEntityStage{"prepare entity metadata lookup: {}", "read entity metadata: {}",
                                  "collect entity metadata: {}"};

std::string stage_error(std::string_view format, std::string_view error) {
  return fmt::format(fmt::runtime(format), error);
}

// Runs one statement under the store lock and hands every row to `on_row`; the stage's texts name a
// failure to prepare, to step and to read a column.
template <class OnRow>
Result<void> each_metadata_row(store::StoreHandle& store, std::string_view sql, const StageTexts& texts,
                               OnRow&& on_row) {
  auto db = TRY(store.connection());
  auto statement = db->prepare(sql);
  if (!statement) return fail(uncoded, stage_error(texts.prepare, statement.error().text()));
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(uncoded, stage_error(texts.read, row.error().text()));
    if (!*row) return ok();
    if (auto taken = on_row(*statement); !taken)
      return fail(uncoded, stage_error(texts.collect, taken.error().text()));
  }
}

// Later duplicates removed, then each word trimmed and fully lower-cased.
std::vector<std::string> normalised_words(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (const auto& word : unique_strings(words)) out.push_back(base::lower_case(base::trim(word)));
  return out;
}

void append_recording(std::vector<std::int64_t>& list, std::int64_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Scores each text by the terms it contains (terms found in more than half of four or more texts are
// dropped first); the best `kMostScoredMatches` ids, by score then id.
std::vector<std::int64_t> best_scored(const std::vector<std::pair<std::int64_t, std::string>>& texts,
                                      std::vector<std::string> terms) {
  if (texts.size() >= kFewestTextsForCommonTerms) {
    std::erase_if(terms, [&](const std::string& term) {
      const auto count = std::count_if(texts.begin(), texts.end(), [&](const auto& text) {
        return text.second.find(term) != std::string::npos;
      });
      return static_cast<std::size_t>(count) * 2 > texts.size();
    });
  }
  std::vector<std::pair<std::size_t, std::int64_t>> scored;
  for (const auto& entry : texts) {
    const std::string& text = entry.second;
    const auto score = static_cast<std::size_t>(std::count_if(
        terms.begin(), terms.end(), [&](const std::string& term) { return text.find(term) != std::string::npos; }));
    if (score > 0) scored.emplace_back(score, entry.first);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < scored.size() && i < kMostScoredMatches; ++i) ids.push_back(scored[i].second);
  return ids;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> lowered_column(store::StoreHandle& store,
                                                                         std::string_view sql,
                                                                         const StageTexts& texts) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  TRY(each_metadata_row(store, sql, texts, [&](store::Statement& row) -> Result<void> {
    const auto id = TRY(row.column_strict_int64(0));
    const auto text = TRY(row.column_strict_text(1));
    rows.emplace_back(id, base::lower_case(text));
    return ok();
  }));
  return rows;
}

void insert_tokens(TokenSet& set, std::string_view text) {
  for (auto& token : word_tokens(text)) set.insert(std::move(token));
}

}  // namespace

std::vector<std::string> name_terms(std::span<const std::string> words) {
  std::vector<std::string> names;
  for (const auto& word : words) {
    std::string name = base::lower_case(base::trim(word));
    if (base::scalar_count(name) <= 2) continue;
    if (std::find(kGenericNames.begin(), kGenericNames.end(), name) != kGenericNames.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

TokenSet participant_name_tokens(std::string_view calendar_participants) {
  TokenSet tokens;
  auto list = base::json::parse(calendar_participants);
  if (!list || !list->is_array()) return tokens;
  for (const auto& entry : *list) {
    if (!entry.is_string()) return {};
  }
  for (const auto& entry : *list) {
    for (std::string_view piece : store::split_white_space(entry.get_ref<const std::string&>())) {
      insert_tokens(tokens, piece.substr(0, piece.find('@')));
    }
  }
  return tokens;
}

bool entity_terms_matched(std::span<const std::string> terms, const TokenSet& tokens, bool subject_fixation) {
  if (tokens.empty()) return false;
  if (std::all_of(terms.begin(), terms.end(), [&](const std::string& term) { return tokens.contains(term); }))
    return true;
  if (!subject_fixation) return false;
  const std::vector<std::string> originals(tokens.begin(), tokens.end());
  const auto latin = transliterate_tokens(originals);
  const TokenSet spelled(latin.begin(), latin.end());
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
    if (tokens.contains(term)) return true;
    const std::array<std::string, 1> one{term};
    const auto written = transliterate_tokens(one);
    return !written.empty() && !written.front().empty() && spelled.contains(written.front());
  });
}

std::string entity_read_error(std::string_view error) {
  return fmt::format("read entity candidate transcript: {}", error);
}
std::string entity_collect_error(std::string_view error) {
  return fmt::format("collect entity candidate transcript: {}", error);
}

Result<std::vector<std::int64_t>> match_recording_titles(store::StoreHandle& store,
                                                         std::span<const std::string> words) {
  const std::vector<std::string> normal = normalised_words(words);
  std::vector<std::int64_t> matched;

  // Titles: substring scores over lower-cased titles.
  std::vector<std::string> title_terms;
  for (const auto& word : normal) {
    if (word.size() > 1) title_terms.push_back(word);
  }
  if (!title_terms.empty()) {
    const auto titles =
        TRY(lowered_column(store, "SELECT id, title FROM sessions WHERE title IS NOT NULL", kTitleStage));
    for (std::int64_t id : best_scored(titles, title_terms)) append_recording(matched, id);
  }

  // Saved summaries, the same way with longer terms.
  std::vector<std::string> summary_terms;
  for (const auto& word : normal) {
    if (base::scalar_count(word) > 2) summary_terms.push_back(word);
  }
  if (!summary_terms.empty()) {
    const auto summaries =
        TRY(lowered_column(store, "SELECT id, summary FROM sessions WHERE summary IS NOT NULL", kSummaryStage));
    for (std::int64_t id : best_scored(summaries, summary_terms)) append_recording(matched, id);
  }

  // Invited attendees: a name word equal to one of a recording's participant tokens.
  const std::vector<std::string> names = name_terms(normal);
  if (!names.empty()) {
    TRY(each_metadata_row(
        store,
        "SELECT id, calendar_participants\n                   FROM sessions WHERE calendar_participants IS NOT NULL",
        kAttendeeStage, [&](store::Statement& row) -> Result<void> {
          const auto id = TRY(row.column_strict_int64(0));
          const auto participants = TRY(row.column_strict_text(1));
          const TokenSet tokens = participant_name_tokens(participants);
          if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return tokens.contains(n); }))
            append_recording(matched, id);
          return ok();
        }));
  }
  return matched;
}

Result<std::vector<std::int64_t>> entity_matches_for_question(store::StoreHandle& store,
                                                              std::span<const std::string> words) {
  const std::vector<std::string> unique = unique_strings(words);
  // Only words transcript search never heard are metadata words; while search is unavailable or still
  // indexing, none is.
  if (store.search_status().unavailable.load(std::memory_order_acquire)) return std::vector<std::int64_t>{};
  const std::vector<std::string> unspoken =
      search::index::search_worker_filter_terms(search::index::running_worker(store), unique);
  if (unspoken.empty()) return std::vector<std::int64_t>{};
  return match_recording_titles(store, unspoken);
}

Result<std::vector<std::int64_t>> entity_recordings(store::StoreHandle& store, std::span<const std::string> words,
                                                    bool subject_fixation) {
  std::vector<std::string> terms;
  for (auto& word : normalised_words(words)) {
    if (base::scalar_count(word) >= 2) terms.push_back(std::move(word));
  }
  if (terms.empty()) return std::vector<std::int64_t>{};
  std::vector<std::int64_t> kept;
  // A recording's speakers are its distinct named ones from the line counts: the same tokens as every
  // transcript row's name, without reading the transcript.
  TRY(each_metadata_row(store,
                        "SELECT s.id, COALESCE(s.title, ''), COALESCE(s.summary, ''),"
                        " COALESCE(s.calendar_participants, ''),"
                        " COALESCE((SELECT GROUP_CONCAT(c.speaker, char(31)) FROM recording_line_counts c"
                        " WHERE c.session_id = s.id AND c.speaker <> ''), '')"
                        " FROM sessions s ORDER BY s.id",
                        kEntityStage, [&](store::Statement& row) -> Result<void> {
                          const auto id = TRY(row.column_strict_int64(0));
                          TokenSet tokens = participant_name_tokens(TRY(row.column_strict_text(3)));
                          insert_tokens(tokens, TRY(row.column_strict_text(1)));
                          insert_tokens(tokens, TRY(row.column_strict_text(2)));
                          insert_tokens(tokens, TRY(row.column_strict_text(4)));  // U+001F separates too
                          if (entity_terms_matched(terms, tokens, subject_fixation)) kept.push_back(id);
                          return ok();
                        }));
  return kept;
}

}  // namespace corvalune::discover
