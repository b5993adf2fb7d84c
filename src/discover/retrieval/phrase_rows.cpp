/*
 * Answers whether a phrase belongs to a passage by searching the passage's recording for it,
 * collecting the stable ids of the utterances under the hit chunks and testing whether the passage
 * holds one of them. The id set, not the yes or no, goes into run.phrase_rows_cache, so one search
 * serves different passages of the same recording. Apart from that, it pairs turn texts with their
 * positions for a packet.
 */
#include "discover/retrieval/phrase_rows.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/words/words.h"
#include "search/index/worker.h"
#include "store/search_words.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

constexpr int kSearchAttempts = 2;  // a failed search is asked once more

// The utterances of the recording that the hits' chunks cover; none when the store cannot say.
std::optional<std::set<std::string>> chunk_rows(store::StoreHandle& store, std::int64_t recording,
                                                const std::vector<search::index::SearchHit>& hits) {
  // An empty optional means the lookup failed and may be tried again; an empty set is a real
  // answer, and the caller caches it.
  auto db = store.connection();
  if (!db) return std::nullopt;
  auto statement = (*db)->cached("SELECT stable_id FROM index_chunk_rows WHERE chunk_id = ?1 AND session_id = ?2");
  if (!statement) return std::nullopt;
  std::set<std::string> rows;
  for (const auto& hit : hits) {
    (*statement)->reset();
    if (!(*statement)->bind_all(hit.chunk_id, recording)) return std::nullopt;
    for (;;) {
      auto step = (*statement)->step();
      if (!step) return std::nullopt;
      if (!*step) break;
      auto id = (*statement)->column_strict_text(0);
      if (!id) return std::nullopt;
      rows.insert(std::move(*id));
    }
  }
  (*statement)->reset();
  return rows;
}

}  // namespace

bool resolve_passage_utterances(RunContext& run, const EvidencePassage& passage, std::string_view phrase) {
  // The lowered, trimmed phrase is only the cache key, so " Budget" and "budget" share an entry;
  // the search below uses the phrase as given.
  const auto key = std::pair{passage.recording_id, base::lower_case(base::trim(phrase))};
  const auto reaches = [&](const std::set<std::string>& rows) {
    return std::any_of(passage.rows.begin(), passage.rows.end(),
                       [&](const EvidenceRow& row) { return rows.contains(row.stable_id); });
  };
  if (auto cached = run.phrase_rows_cache.find(key); cached != run.phrase_rows_cache.end())
    return reaches(cached->second);
  store::StoreHandle& store = *run.store;
  if (store.search_status().unavailable.load(std::memory_order_acquire)) return false;

  std::vector<std::string> words;
  for (std::string_view word : store::split_white_space(phrase)) words.emplace_back(word);
  words = drop_stop_words(words);
  if (words.empty()) return false;
  const std::string query = store::join_words(std::span<const std::string>(words));

  std::optional<std::set<std::string>> rows;
  // An error in either the search or the row lookup uses up an attempt. A result with no rows ends
  // the loop at once.
  for (int attempt = 0; attempt < kSearchAttempts && !rows; ++attempt) {
    auto hits = search::index::request(search::index::running_worker(store), query,
                                       {std::to_string(passage.recording_id)}, kPhraseSearchLimit);
    if (hits) rows = chunk_rows(store, passage.recording_id, *hits);
  }
  if (!rows) return false;
  // This test must come before the set is moved into the cache.
  const bool found = reaches(*rows);
  run.phrase_rows_cache.emplace(key, std::move(*rows));
  return found;
}

TurnPacket numbered_turn_packet(std::span<const std::string> turns, std::string_view text) {
  TurnPacket packet;
  packet.text = std::string(base::trim(text));
  if (packet.text.empty()) return packet;
  for (std::size_t i = 0; i < turns.size(); ++i) packet.turns.emplace_back(turns[i], i);
  return packet;
}

}  // namespace corvalune::discover
