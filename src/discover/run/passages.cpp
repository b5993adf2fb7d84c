// Transcript passages for Discover.
//
// A passage search runs in stages, each adding hits the earlier ones did not find:
//   1. direct: the query's chosen search words (narrowed to the recordings where its rare words meet when
//      the scope is every recording), dropping common words while nothing is found;
//   2. word forms: the search again with one long word replaced by another form of it that the
//      transcripts contain (at most three such searches);
//   3. similarity, only with a similarity text: similar-wording chunks, and "bridge" searches through the
//      rare words of the best two of them, inside their own recordings.
// The hits are then ordered (by kind, then score; or by reciprocal rank under the rrf experiment arm)
// and read back from the database as passages: rows of an utterance span already used are left out, and
// the first passage of each recording comes before a second passage of any recording.
//
// The store lock is held only while a step reads the database, never while waiting for the worker.

#include "discover/run/passages.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/text.h"
#include "discover/run/scoped_turns.h"
#include "search/index/search_query.h"
#include "store/search_words.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using search::index::ask_search_worker;
using search::index::bridge_chunk;
using search::index::bridge_words;
using search::index::cooccurring_recordings;
using search::index::hit_recordings;
using search::index::native_search_ready;
using search::index::search_dropping_common_words;
using search::index::search_query_terms;
using search::index::SearchTerms;
using search::index::word_forms;
using store::join_words;
using base::lower_case;
using store::split_white_space;

using search::index::SearchHit;

constexpr std::size_t kMaxVariantSearches = 3;
constexpr std::size_t kMinVariantWordCharacters = 5;
constexpr std::size_t kFewHits = 5;  // below this many hits, similar-wording hits are always added
constexpr std::size_t kBridgedSimilarHits = 2;
constexpr std::size_t kMinBridgeWords = 2;
constexpr std::size_t kBridgeSearchLimit = 3;
constexpr std::size_t kMaxReservedSimilar = 2;
constexpr double kRankOffset = 60.0;


struct ChunkHit {
  std::string chunk_id;
  float score = 0.0f;
  MatchKind kind = MatchKind::direct;
};

// The hits found so far, with the chunk ids they hold.
class HitList {
 public:
  void append(const SearchHit& hit, MatchKind kind) {
    hits_.push_back({hit.chunk_id, hit.score, kind});
    ids_.insert(hit.chunk_id);
  }
  void append_new(const std::vector<SearchHit>& hits, MatchKind kind) {
    for (const SearchHit& hit : hits) {
      if (!contains(hit.chunk_id)) append(hit, kind);
    }
  }
  bool contains(const std::string& chunk_id) const { return ids_.contains(chunk_id); }
  std::size_t size() const { return hits_.size(); }
  std::vector<std::string> chunk_ids() const {
    std::vector<std::string> ids;
    for (const ChunkHit& hit : hits_) ids.push_back(hit.chunk_id);
    return ids;
  }
  std::vector<ChunkHit>& hits() { return hits_; }

 private:
  std::vector<ChunkHit> hits_;
  std::unordered_set<std::string> ids_;
};

std::vector<std::string> decimal_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> texts;
  for (std::int64_t id : ids) texts.push_back(std::to_string(id));
  return texts;
}

std::vector<std::string> chunk_ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const SearchHit& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

// Restricted searches ask for more similar chunks, since those outside the scope are dropped later.
std::size_t similarity_request_size(const RecordingScope& scope) {
  return scope.restricts_search() ? 18 : 3;
}

// Step: other forms of each long search word, searched as variants of the search text.
Result<void> add_word_form_hits(StoreHandle& store, const std::string& search_text,
                                const RecordingScope& scope, std::size_t limit, HitList& hits) {
  const std::vector<std::string_view> words = split_white_space(search_text);
  std::size_t searches = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (searches == kMaxVariantSearches) return ok();
    const std::string word = lower_case(words[i]);
    if (base::scalar_count(word) < kMinVariantWordCharacters) continue;
    const std::vector<std::string> forms = TRY(word_forms(store, word));
    for (const std::string& form : forms) {
      if (searches == kMaxVariantSearches) return ok();
      std::vector<std::string_view> variant = words;
      variant[i] = form;
      auto found = TRY(search::index::request(search::index::running_worker(store), join_words(variant),
                                              scope.search_ids(), limit));
      ++searches;
      hits.append_new(found, MatchKind::word_form);
    }
  }
  return ok();
}

// Step: searches for rare words of the best remaining similar hits inside their own recordings.
Result<std::vector<SearchHit>> bridge_hits(StoreHandle& store, const std::vector<SearchHit>& similar,
                                           const std::string& search_text, const RecordingScope& scope,
                                           const HitList& hits) {
  std::vector<SearchHit> collected;
  std::unordered_set<std::string> collected_ids;
  for (std::size_t i = 0; i < std::min(similar.size(), kBridgedSimilarHits); ++i) {
    const SearchHit& source = similar[i];
    auto chunk = TRY(bridge_chunk(store, source.chunk_id));
    if (!chunk || scope.excludes(chunk->recording_id)) continue;
    const std::vector<std::string> words = bridge_words(store, chunk->text, search_text);
    if (words.size() < kMinBridgeWords) continue;
    auto found = TRY(search::index::request(search::index::running_worker(store), join_words(words),
                                            {std::to_string(chunk->recording_id)}, kBridgeSearchLimit));
    for (SearchHit& hit : found) {
      if (hits.contains(hit.chunk_id) || collected_ids.contains(hit.chunk_id) ||
          hit.chunk_id == source.chunk_id) {
        continue;
      }
      collected_ids.insert(hit.chunk_id);
      collected.push_back(std::move(hit));
    }
  }
  return collected;
}

// Step: similar-wording hits, and whether to bridge through them and to add them.
Result<void> add_similarity_hits(StoreHandle& store, std::string_view similarity_text,
                                 const SearchTerms& terms, const RecordingScope& scope,
                                 discover::RetrievalArm arm, HitList& hits) {
  auto similar = TRY(ask_search_worker(store, similarity_text, similarity_request_size(scope)));
  const std::set<std::int64_t> hit_recordings_so_far = TRY(hit_recordings(store, hits.chunk_ids()));
  std::set<std::int64_t> similar_recordings = TRY(hit_recordings(store, chunk_ids_of(similar)));
  std::erase_if(similar_recordings, [&](std::int64_t id) { return scope.excludes(id); });

  bool append_similar = false;
  if (hits.size() < kFewHits || terms.unknown_word || arm == discover::RetrievalArm::rrf) {
    append_similar = true;
  } else {
    // Bridge only when the similar hits reach recordings the search words did not.
    const bool reaches_new_recording =
        !hit_recordings_so_far.empty() &&
        std::any_of(similar_recordings.begin(), similar_recordings.end(),
                    [&](std::int64_t id) { return !hit_recordings_so_far.contains(id); });
    if (!reaches_new_recording) return ok();
  }

  std::erase_if(similar, [&](const SearchHit& hit) { return hits.contains(hit.chunk_id); });
  const auto bridged = TRY(bridge_hits(store, similar, terms.search_text, scope, hits));
  for (const SearchHit& hit : bridged) hits.append(hit, MatchKind::bridge);
  if (append_similar) {
    for (const SearchHit& hit : similar) hits.append(hit, MatchKind::similar);
  }
  return ok();
}

// Reciprocal-rank order: a hit's weight is 1 / (rank + 60), ranked separately among the similar hits and
// among all others.
void order_by_reciprocal_rank(std::vector<ChunkHit>& hits) {
  std::vector<std::pair<double, ChunkHit>> weighted;
  std::size_t similar_rank = 0;
  std::size_t other_rank = 0;
  for (ChunkHit& hit : hits) {
    const std::size_t rank = hit.kind == MatchKind::similar ? ++similar_rank : ++other_rank;
    weighted.emplace_back(1.0 / (static_cast<double>(rank) + kRankOffset), std::move(hit));
  }
  std::stable_sort(weighted.begin(), weighted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  hits.clear();
  for (auto& [weight, hit] : weighted) hits.push_back(std::move(hit));
}

// Kind order, best score first within a kind. When the query has a word the index does not know, a few
// places are kept for similar hits, which may be all that matches its meaning.
void order_by_kind(std::vector<ChunkHit>& hits, bool unknown_word, std::size_t limit) {
  std::stable_sort(hits.begin(), hits.end(), [](const ChunkHit& a, const ChunkHit& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.score > b.score;
  });
  if (!unknown_word) return;
  const auto similar_count = static_cast<std::size_t>(std::count_if(
      hits.begin(), hits.end(), [](const ChunkHit& hit) { return hit.kind == MatchKind::similar; }));
  const std::size_t reserved = std::min({similar_count, limit / 2, kMaxReservedSimilar});
  if (reserved == 0) return;
  std::size_t others_kept = 0;
  std::erase_if(hits, [&](const ChunkHit& hit) {
    if (hit.kind == MatchKind::similar) return false;
    return ++others_kept > limit - reserved;
  });
}

using Span = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>;

// Reads the passages behind the ordered hits, at most `limit`, in one pass under the store lock.
// `filled`, when given, tells whether the limit was reached by first passages of recordings alone: hits
// after the ones read could then not have changed the answer.
Result<std::vector<TranscriptPassage>> assemble_passages(StoreHandle& store,
                                                         const std::vector<ChunkHit>& hits,
                                                         const RecordingScope& scope, std::size_t limit,
                                                         bool* filled = nullptr) {
  auto db = TRY(store.connection());
  auto statement = db->cached(
      "SELECT r.session_id, u.stable_id, u.source, u.speaker, u.start_ms, u.end_ms, u.ts, u.text, "
      "r.word_start, r.word_end, s.title, s.started_at "
      "FROM index_chunk_rows r "
      "JOIN utterances u ON u.session_id = r.session_id AND u.stable_id = r.stable_id "
      "JOIN sessions s ON s.id = r.session_id "
      "WHERE r.chunk_id = ?1 ORDER BY r.row_position");
  if (!statement) return fail(uncoded, "prepare evidence passage lookup: " + statement.error().text());
  store::Statement& lookup = **statement;

  std::vector<TranscriptPassage> result;
  std::vector<TranscriptPassage> waiting;  // second and later passages of a recording
  std::set<std::int64_t> recordings_in_result;
  std::set<Span> taken;
  for (const ChunkHit& hit : hits) {
    if (result.size() >= limit) break;
    lookup.reset();
    if (auto bound = lookup.bind(1, hit.chunk_id); !bound)
      return fail(uncoded, "read evidence passage: " + bound.error().text());

    TranscriptPassage passage;
    std::optional<std::int64_t> first_recording;
    std::vector<Span> spans;
    while (true) {
      auto row = lookup.step();
      if (!row) return fail(uncoded, "collect evidence passage: " + row.error().text());
      if (!*row) break;
      const std::int64_t recording = lookup.column_int64(0);
      if (!first_recording) first_recording = recording;
      PassageRow passage_row{
          lookup.column_text(1),  lookup.column_text(2),  lookup.column_optional_text(3),
          lookup.column_int64(4), lookup.column_int64(5), lookup.column_int64(6),
          lookup.column_text(7),  lookup.column_int64(8), lookup.column_int64(9)};
      Span span{recording, passage_row.stable_id, passage_row.word_start, passage_row.word_end};
      if (taken.contains(span) || std::find(spans.begin(), spans.end(), span) != spans.end()) continue;
      if (passage.rows.empty()) {
        passage.recording_id = recording;
        passage.title = lookup.column_optional_text(10);
        passage.started_at = lookup.column_int64(11);
      }
      spans.push_back(std::move(span));
      passage.rows.push_back(std::move(passage_row));
    }
    if (!first_recording) {
      auto gone = search::index::chunk_of_deleted_recording(*db, hit.chunk_id);
      if (!gone) return fail(uncoded, "collect evidence passage: " + gone.error().text());
      if (*gone) continue;  // its recording was deleted meanwhile
      return fail(uncoded, std::string(search::index::kUnmappedChunk) + hit.chunk_id);
    }
    if (scope.excludes(*first_recording) || passage.rows.empty()) continue;
    taken.insert(spans.begin(), spans.end());
    passage.chunk_id = hit.chunk_id;
    passage.score = hit.score;
    passage.match_kind = hit.kind;
    if (recordings_in_result.insert(passage.recording_id).second) {
      result.push_back(std::move(passage));
    } else {
      waiting.push_back(std::move(passage));
    }
  }
  if (filled != nullptr) *filled = result.size() >= limit;
  for (TranscriptPassage& passage : waiting) {
    if (result.size() >= limit) break;
    result.push_back(std::move(passage));
  }
  return result;
}

void order_hits(std::vector<ChunkHit>& hits, discover::RetrievalArm arm, bool unknown_word, std::size_t limit) {
  if (arm == discover::RetrievalArm::rrf) {
    order_by_reciprocal_rank(hits);
  } else {
    order_by_kind(hits, unknown_word, limit);
  }
}

std::size_t word_count(const TranscriptPassage& passage) {
  std::size_t words = 0;
  for (const PassageRow& row : passage.rows) words += split_white_space(row.text).size();
  return words;
}

}  // namespace

bool RecordingScope::excludes(std::int64_t recording) const {
  return restricts_search() &&
         std::find(recording_ids.begin(), recording_ids.end(), recording) == recording_ids.end();
}

std::vector<std::string> RecordingScope::search_ids() const {
  return restricts_search() ? decimal_ids(recording_ids) : std::vector<std::string>{};
}

Result<std::vector<TranscriptPassage>> discover_passages(StoreHandle& store, std::string_view query,
                                                         std::optional<std::string_view> similarity_text,
                                                         const RecordingScope& scope, std::size_t limit,
                                                         discover::RetrievalArm arm,
                                                         const search::index::KnownWordCounts* known) {
  // An empty restricted scope, or nothing to search for, finds nothing.
  if (scope.restricts_search() && scope.recording_ids.empty()) return std::vector<TranscriptPassage>{};
  const std::string_view trimmed_query = base::trim(query);
  const std::string_view similarity = similarity_text ? base::trim(*similarity_text) : std::string_view();
  if (trimmed_query.empty() && similarity.empty()) return std::vector<TranscriptPassage>{};
  if (store.search_status().unavailable.load(std::memory_order_acquire))
    return fail(uncoded, native_search_ready(store));

  // Choose the search words.
  const SearchTerms terms = search_query_terms(store, trimmed_query, known);

  // Over every recording, narrow to the few where the rare search words meet.
  std::vector<std::int64_t> narrowed;
  if (scope.kind == RecordingScope::Kind::all && !terms.search_text.empty()) {
    narrowed = TRY(cooccurring_recordings(store, terms));
  }

  // Direct hits.
  HitList hits;
  const std::vector<std::string> direct_ids = !narrowed.empty() ? decimal_ids(narrowed) : scope.search_ids();
  const auto direct = TRY(search_dropping_common_words(store, terms.search_text, direct_ids, limit));
  for (const SearchHit& hit : direct) hits.append(hit, MatchKind::direct);

  // Without a similarity text every later hit is ordered behind the direct ones, so when the direct hits
  // alone fill the limit with first passages of their recordings, the answer is already known.
  if (similarity.empty() && hits.size() >= limit) {
    std::vector<ChunkHit> ordered = hits.hits();
    order_hits(ordered, arm, terms.unknown_word, limit);
    bool filled = false;
    auto passages = TRY(assemble_passages(store, ordered, scope, limit, &filled));
    if (filled) return passages;
  }

  // Other forms of the long search words.
  if (!terms.search_text.empty()) TRY(add_word_form_hits(store, terms.search_text, scope, limit, hits));

  // Similar wording, and bridges from it back into its recordings.
  if (!similarity.empty()) TRY(add_similarity_hits(store, similarity, terms, scope, arm, hits));

  // Order the hits and read their passages.
  order_hits(hits.hits(), arm, terms.unknown_word, limit);
  return assemble_passages(store, hits.hits(), scope, limit);
}

std::vector<TranscriptPassage> spread_over_budget(std::vector<TranscriptPassage> passages,
                                                  std::size_t budget) {
  if (passages.size() <= budget) return passages;
  // Runs of consecutive passages of one recording: [begin, end).
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (groups.empty() || passages[i].recording_id != passages[groups.back().first].recording_id) {
      groups.emplace_back(i, i);
    }
    groups.back().second = i + 1;
  }
  const std::size_t slots_each = budget / groups.size();
  const std::size_t extra = budget % groups.size();

  std::vector<TranscriptPassage> chosen;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto [begin, end] = groups[g];
    const std::size_t count = end - begin;
    const std::size_t slots = slots_each + (g < extra ? 1 : 0);
    if (slots >= count) {
      for (std::size_t i = begin; i < end; ++i) chosen.push_back(std::move(passages[i]));
      continue;
    }
    // One passage from each of `slots` even stretches: the wordiest, the earlier on a tie.
    for (std::size_t k = 0; k < slots; ++k) {
      const std::size_t from = count * k / slots;
      const std::size_t to = std::min(count, std::max(count * (k + 1) / slots, from + 1));
      std::size_t best = from;
      std::size_t best_words = word_count(passages[begin + from]);
      for (std::size_t i = from + 1; i < to; ++i) {
        const std::size_t words = word_count(passages[begin + i]);
        if (words > best_words) {
          best = i;
          best_words = words;
        }
      }
      chosen.push_back(std::move(passages[begin + best]));
    }
  }
  return chosen;
}

Result<std::vector<TranscriptPassage>> chunk_passages(store::StoreHandle& store, const RecordingScope& scope,
                                                      std::size_t budget) {
  if (scope.kind == RecordingScope::Kind::all || scope.recording_ids.empty())
    return std::vector<TranscriptPassage>{};
  auto passages = TRY(read_scoped_recording_turns(store, scope.recording_ids));
  return spread_over_budget(std::move(passages), budget);
}

}  // namespace corvalune::discover
