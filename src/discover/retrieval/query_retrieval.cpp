/*
 * Gathers evidence keys for a run from query searches, from the scope's recordings and from
 * recordings nominated by their words, and filters a branch's keys by its period. Several of the
 * steps take a key list by value and return it extended or reduced, so they can be chained.
 * Passages become keys through EvidenceIndex::admit, which may yield none, and append_query_key
 * keeps the first-seen order without repeats.
 */
#include "discover/retrieval/query_retrieval.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "discover/retrieval/briefing_gathering.h"
#include "discover/retrieval/briefing_packets.h"
#include "discover/retrieval/metadata_matching.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/planning/timeframe.h"
#include "search/index/search_query.h"
#include "store/search_words.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

constexpr std::size_t kScopeBriefingPassages = 6;

void append_query_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// Terms build up over several calls, so a word found in both the question and an extra text is
// kept once, at its first place.
void append_terms(std::vector<std::string>& terms, std::string_view text) {
  const std::string content = question_content_terms(text);
  for (std::string_view word : store::split_white_space(content)) {
    if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.emplace_back(word);
  }
}

}  // namespace

std::string prepare_search_query(store::StoreHandle& store, std::string_view query) {
  const std::string_view trimmed = base::trim(query);
  // With search marked unavailable the rewriting step is skipped and the trimmed words are
  // returned as they are.
  if (store.search_status().unavailable.load(std::memory_order_acquire)) return std::string(trimmed);
  return search::index::search_query_terms(store, trimmed).search_text;
}

Result<std::vector<std::string>> interleave_query_passages(RunContext& run, std::span<const std::string> queries,
                                                           const PassageSearch& search, std::size_t maximum) {
  // All searches finish before the first passage is admitted, because taking turns needs every
  // list at hand. A cancel seen during this phase gives an empty list, while one seen in the
  // rounds below returns the keys taken so far.
  std::vector<std::vector<TranscriptPassage>> lists;
  for (const auto& query : queries) {
    if (run.cancelled()) return std::vector<std::string>{};
    std::optional<std::string_view> similarity;
    if (search.similarity_text) similarity = *search.similarity_text;
    lists.push_back(
        TRY(discover_passages(*run.store, query, similarity, run.scope, search.limit, run.retrieval_arm)));
  }
  std::vector<std::string> keys;
  // Each round takes the passage at the same rank from every list. With lists [a1, a2, a3] and
  // [b1], the order is a1, b1, a2, a3, and the fourth round finds nothing and ends the loop.
  for (std::size_t round = 0;; ++round) {
    bool took = false;
    for (auto& list : lists) {
      if (run.cancelled() || keys.size() >= maximum) return keys;
      if (round >= list.size()) continue;
      // Set before admission, so a round whose passages are all refused or repeated still leads to
      // the next one.
      took = true;
      const auto key = TRY(EvidenceIndex::admit(run, std::move(list[round])));
      if (key) append_query_key(keys, *key);
    }
    if (!took) return keys;
  }
}

Result<std::vector<std::string>> fill_from_scope(RunContext& run, std::vector<std::string> keys, std::size_t wanted) {
  if (!run.scope.names_chosen_recordings()) return keys;
  return admit_branch_passages(run, run.scope, std::move(keys), wanted);
}

Result<std::vector<std::string>> nominate_entity_passages(RunContext& run, std::string_view question,
                                                          std::span<const std::string> extras,
                                                          std::vector<std::string> keys, std::size_t maximum,
                                                          bool skip_question, bool whole_question) {
  if (run.scope.restricts_search()) return keys;
  std::vector<std::string> terms;
  if (!skip_question) append_terms(terms, question);
  for (const auto& extra : extras) append_terms(terms, extra);
  if (terms.empty()) return keys;

  std::vector<std::int64_t> recordings;
  // With skip_question the terms come from the extras alone, and whole_question has no effect.
  if (skip_question) {
    recordings = TRY(entity_recordings(*run.store, terms, run.switches.subject_fixation_enabled()));
  } else if (whole_question) {
    recordings = TRY(entity_matches_for_question(*run.store, terms));
  } else {
    recordings = TRY(match_recording_titles(*run.store, terms));
  }
  if (recordings.empty()) return keys;

  auto passages =
      TRY(chunk_passages(*run.store, RecordingScope{RecordingScope::Kind::selected, recordings}, maximum));
  // Keys passed in count towards the maximum: with 4 given and a maximum of 6, at most 2 are
  // added. A refused or repeated passage uses up no place.
  for (auto& passage : passages) {
    if (keys.size() >= maximum) break;
    // The match kind has to be set before admission, which takes the passage over.
    passage.match_kind = FoundBy::recording;
    const auto key = TRY(EvidenceIndex::admit(run, std::move(passage)));
    if (key) append_query_key(keys, *key);
  }
  return keys;
}

Result<std::vector<std::string>> scope_briefing_passages(RunContext& run) {
  if (run.scope.kind != RecordingScope::Kind::about && run.scope.kind != RecordingScope::Kind::selected)
    return std::vector<std::string>{};
  const std::vector<std::int64_t> recordings = run.scope.recording_ids;
  return gather_briefing_passages(run, recordings, kScopeBriefingPassages, {});
}

Result<std::vector<std::string>> enforce_branch_timeframe(RunContext& run, std::uint64_t branch,
                                                          std::vector<std::string> keys, const DropPassage& drop) {
  if (keys.empty() || !run.contracts.branch_timeframes.contains(branch)) return keys;

  // Candidates: the keys that name a passage, with their recording's start.
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  std::set<std::int64_t> starts;
  for (const auto& key : keys) {
    const auto entries = run.evidence_by_keys(std::span<const std::string>(&key, 1));
    // A key that resolves to no passage has no start to compare, so it is left out of the result
    // once a window applies. Without a window the original list is returned, such keys included.
    if (entries.empty()) continue;
    candidates.emplace_back(key, entries.front()->passage.started_at);
    starts.insert(entries.front()->passage.started_at);
  }
  // The set has already sorted the starts and removed repeats, which gives branch_time_window
  // distinct values in ascending order.
  const std::vector<std::int64_t> ascending(starts.begin(), starts.end());
  const auto window = branch_time_window(run, branch, ascending);
  if (!window) return keys;

  std::vector<std::string> kept;
  for (const auto& [key, started_at] : candidates) {
    // The window is half open: for 100 to 200, a start of 100 is kept and a start of 200 is
    // dropped.
    if (started_at >= window->first && started_at < window->second) {
      kept.push_back(key);
      continue;
    }
    TRY(drop(run, branch, key, kOutsideTimeframe));
  }
  // The notice needs at least one real candidate, so a list of unresolved keys alone does not
  // claim that the period is empty. An earlier notice for the branch stays, since try_emplace does
  // not overwrite.
  if (window->second != kOpenEnd && !candidates.empty() && kept.empty()) {
    run.scope_notices.try_emplace(
        branch, "No recording " + describe_window(run, window->first, window->second) + " covers this subject.");
  }
  return kept;
}

}  // namespace corvalune::discover
