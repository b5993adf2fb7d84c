#include "search/transcripts/transcript_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "search/index/search_query.h"
#include "search/ranking/ranking.h"
#include "store/recording_types.h"
#include "store/search_words.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::search::transcripts {
namespace {

using search::index::SearchHit;
using search::ranking::format_sql_error;

constexpr std::size_t kScopedLexicalLimit = 500;
constexpr std::size_t kFallbackWhenLexicalAtMost = 4;
constexpr std::size_t kSemanticCandidates = 1000;
constexpr std::size_t kSemanticAppendedAtMost = 10;
constexpr std::size_t kExcerptMinWords = 42;
constexpr std::size_t kWordsBeforeMatch = 20;
constexpr std::size_t kWordsAfterMatch = 20;
constexpr float kNearTie = 0.05f;
constexpr float kMostRelevant = 0.27f;
// Word forms a semantic passage's terms are matched to the query's with (same_word_form).
constexpr std::size_t kShortestFormCharacters = 4;
constexpr std::size_t kLongestFormEnding = 2;
constexpr std::string_view kTermSeparator = "\x1f";
constexpr std::uint64_t kRankCount = std::uint64_t{1} << 32;  // ranks are held in 32 bits
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kPassageSql =
    "SELECT u.session_id, u.stable_id, u.ts, u.source, u.start_ms, u.end_ms, u.speaker, u.text "
    "FROM index_chunk_rows c JOIN utterances u ON u.session_id = c.session_id AND u.stable_id = c.stable_id "
    "WHERE c.chunk_id = ?1 ORDER BY c.row_position";
constexpr std::string_view kCandidateSql =
    "SELECT session_id FROM index_chunk_rows WHERE chunk_id = ?1 LIMIT 1";
constexpr std::string_view kVectorSql =
    "SELECT vector FROM utterance_vectors WHERE session_id = ?1 AND stable_id = ?2";

// An utterance row behind a chunk.
using ChunkRow = store::UtteranceRow;

// An utterance is accepted once per search, whichever chunk reaches it first.
using PassageKey = std::pair<std::int64_t, std::string>;

bool native_search_unavailable(store::StoreHandle& store) {
  return store.search_status().unavailable.load(std::memory_order_acquire);
}

std::string_view match_kind_name(SearchHit::Kind kind) {
  return kind == SearchHit::Kind::semantic ? "semantic" : "lexical";
}

Result<ChunkRow> read_chunk_row(const store::Statement& rows) {
  ChunkRow row;
  row.session_id = TRY(rows.column_strict_int64(0));
  row.stable_id = TRY(rows.column_strict_text(1));
  row.ts = TRY(rows.column_strict_int64(2));
  row.source = TRY(rows.column_strict_text(3));
  row.start_ms = TRY(rows.column_strict_int64(4));
  row.end_ms = TRY(rows.column_strict_int64(5));
  row.speaker = TRY(rows.column_strict_optional_text(6));
  row.text = TRY(rows.column_strict_text(7));
  return row;
}

// The utterance rows of each chunk in the chunk's order, or none for a chunk of a recording deleted since
// the index answered; all read in one snapshot.
Result<std::vector<std::optional<std::vector<ChunkRow>>>> chunk_rows(store::StoreHandle& store,
                                                                     std::span<const SearchHit> hits) {
  auto db = TRY(store.reader());
  auto rows = db->cached(kPassageSql);
  if (!rows) return fail(uncoded, format_sql_error("prepare indexed transcript results", rows.error().text()));
  return store::in_read_transaction(*db, [&]() -> Result<std::vector<std::optional<std::vector<ChunkRow>>>> {
    std::vector<std::optional<std::vector<ChunkRow>>> all;
    all.reserve(hits.size());
    for (const SearchHit& hit : hits) {
      (*rows)->reset();
      if (auto bound = (*rows)->bind(1, hit.chunk_id); !bound) {
        return fail(uncoded, format_sql_error("read indexed transcript result", bound.error().text()));
      }
      std::vector<ChunkRow>& found = all.emplace_back().emplace();
      while (true) {
        auto stepped = (*rows)->step();
        if (!stepped)
          return fail(uncoded, format_sql_error("collect indexed transcript result", stepped.error().text()));
        if (!*stepped) break;
        auto row = read_chunk_row(**rows);
        if (!row) return fail(uncoded, format_sql_error("collect indexed transcript result", row.error().text()));
        found.push_back(std::move(*row));
      }
      if (!found.empty()) continue;
      auto gone = search::index::chunk_of_deleted_recording(*db, hit.chunk_id);
      if (!gone) return fail(uncoded, format_sql_error("collect indexed transcript result", gone.error().text()));
      if (*gone) all.back().reset();
    }
    (*rows)->reset();
    return all;
  });
}

// The rows of a hit that become passages: every row of a semantic chunk; of a lexical chunk the rows
// whose analysed terms (`term_lists`, one list per row) meet the query's, or all of them when none does.
std::vector<const ChunkRow*> candidate_rows(const SearchHit& hit, const std::vector<ChunkRow>& rows,
                                            std::span<const std::vector<std::string>* const> term_lists,
                                            const std::set<std::string>& query_terms) {
  std::vector<const ChunkRow*> all;
  for (const ChunkRow& row : rows) all.push_back(&row);
  if (hit.kind == SearchHit::Kind::semantic) return all;
  std::vector<const ChunkRow*> carrying;
  for (std::size_t i = 0; i < rows.size() && i < term_lists.size(); ++i) {
    const auto& terms = *term_lists[i];
    if (std::any_of(terms.begin(), terms.end(),
                    [&](const std::string& term) { return query_terms.contains(term); })) {
      carrying.push_back(&rows[i]);
    }
  }
  return carrying.empty() ? all : carrying;
}

// A long utterance cut down to the stretches of 20 words on either side of each query word, joined by
// ellipses; shorter ones, and those without a query word, stay whole.
std::string excerpt(std::string_view text, const std::vector<std::string>& query_words) {
  const auto words = search::ranking::query_terms(text);
  const std::size_t count = words.size();
  if (count < kExcerptMinWords || query_words.empty()) return std::string(text);

  std::vector<std::pair<std::size_t, std::size_t>> windows;  // [first word, end word)
  for (std::size_t p = 0; p < count; ++p) {
    const std::string word = base::lower_case(text.substr(words[p].start, words[p].end - words[p].start));
    if (std::find(query_words.begin(), query_words.end(), word) == query_words.end()) continue;
    const std::size_t start = p > kWordsBeforeMatch ? p - kWordsBeforeMatch : 0;
    const std::size_t end = std::min(p + kWordsAfterMatch + 1, count);
    if (!windows.empty() && start <= windows.back().second) {
      windows.back().second = std::max(windows.back().second, end);
    } else {
      windows.emplace_back(start, end);
    }
  }
  if (windows.empty()) return std::string(text);
  if (windows.size() == 1 && windows.front() == std::pair<std::size_t, std::size_t>(0, count)) {
    return std::string(text);
  }

  std::string cut;
  if (windows.front().first > 0) cut.append(kEllipsis).append(" ");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i > 0) cut.append(" ").append(kEllipsis).append(" ");
    const std::size_t from = words[windows[i].first].start;
    const std::size_t to = words[windows[i].second - 1].end;
    cut.append(base::trim(text.substr(from, to - from)));
  }
  if (windows.back().second < count) cut.append(" ").append(kEllipsis);
  return cut;
}

// The dot product of a stored vector (little-endian 32-bit floats) with the query's, summed in order in
// 32-bit floats; none for another dimension or a value that is not finite.
std::optional<float> similarity(const std::vector<std::uint8_t>& stored, const std::vector<float>& query) {
  if (stored.size() != query.size() * 4) return std::nullopt;
  float sum = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(stored[i * 4 + b]) << (8 * b);
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return std::nullopt;
    sum += value * query[i];
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

// The similarity of each semantic passage to the query (none without a usable stored vector).
Result<std::vector<std::optional<float>>> semantic_scores(store::StoreHandle& store,
                                                          const std::vector<TranscriptPassage>& passages,
                                                          const std::vector<PassageKey>& keys,
                                                          const std::vector<float>& query_vector) {
  std::vector<std::optional<float>> scores(passages.size());
  auto db = TRY(store.reader());
  auto lookup = db->prepare(kVectorSql);
  if (!lookup) return fail(uncoded, format_sql_error("prepare utterance vector lookup", lookup.error().text()));
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (passages[i].match_kind != "semantic") continue;
    lookup->reset();
    auto read = [&]() -> Result<std::optional<std::vector<std::uint8_t>>> {
      TRY(lookup->bind_all(keys[i].first, keys[i].second));
      if (!TRY(lookup->step())) return std::optional<std::vector<std::uint8_t>>();
      return lookup->column_strict_optional_blob(0);
    };
    auto stored = read();
    if (!stored) return fail(uncoded, format_sql_error("read utterance vector", stored.error().text()));
    if (*stored) scores[i] = similarity(**stored, query_vector);
  }
  return scores;
}

// Whether a term of a text is a query term or another form of it: the same term, or, for terms of at
// least four characters, one the other with an ending of at most two characters ("take" and "takes",
// "screenshot" and "screenshots"), the forms an index that does not reduce words keeps apart.
bool same_word_form(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // One must begin the other; most pairs differ at once, before their characters need counting.
  if (!a.starts_with(b) && !b.starts_with(a)) return false;
  const std::size_t shorter = std::min(base::scalar_count(a), base::scalar_count(b));
  const std::size_t longer = std::max(base::scalar_count(a), base::scalar_count(b));
  return shorter >= kShortestFormCharacters && longer - shorter <= kLongestFormEnding;
}

// How many of the query's terms a text's terms say, each counted once.
std::size_t terms_said(const std::vector<std::string>& text_terms, const std::set<std::string>& query_terms) {
  return static_cast<std::size_t>(
      std::count_if(query_terms.begin(), query_terms.end(), [&](const std::string& term) {
        return std::any_of(text_terms.begin(), text_terms.end(),
                           [&](const std::string& said) { return same_word_form(said, term); });
      }));
}

// Keeps, of each semantic chunk, the utterance closest to the query and a runner-up within the near-tie
// margin, and marks those that are close enough to stand out; an utterance that says one of the query's
// terms stays too, as it would in a lexical hit. The closest is the one that says the most of the query's
// terms, and among those the nearest by vector: nearness alone favours a neighbour that repeats the
// query's small words ("the", "who") while the answer says its terms once, or in another form. A chunk
// without scored utterances keeps them all; lexical passages are untouched.
Result<void> narrow_semantic(store::StoreHandle& store, search::index::SearchWorker* worker,
                             std::string_view query, const std::set<std::string>& query_terms,
                             std::vector<TranscriptPassage>& passages, std::vector<PassageKey>& keys) {
  const std::vector<float> query_vector = TRY(search::index::embed_query(worker, query));
  if (query_vector.empty()) return ok();
  const auto scores = TRY(semantic_scores(store, passages, keys, query_vector));
  std::vector<std::size_t> said(passages.size(), 0);
  if (!query_terms.empty()) {
    std::vector<std::size_t> semantic;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      if (passages[i].match_kind != "semantic") continue;
      semantic.push_back(i);
      texts.push_back(passages[i].text);
    }
    const auto term_lists = TRY(analyze_texts(worker, std::move(texts)));
    for (std::size_t j = 0; j < semantic.size() && j < term_lists.size(); ++j) {
      said[semantic[j]] = terms_said(term_lists[j], query_terms);
      passages[semantic[j]].query_terms_said = static_cast<std::uint32_t>(said[semantic[j]]);
      passages[semantic[j]].query_terms_asked = static_cast<std::uint32_t>(query_terms.size());
    }
  }

  std::map<std::uint32_t, std::vector<std::size_t>> groups;  // chunk rank -> passage positions
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (passages[i].match_kind == "semantic")
      groups[passages[i].search_passage_rank.value_or(0)].push_back(i);
  }
  std::vector<bool> keep(passages.size(), true);
  std::vector<bool> closest(passages.size(), false);  // the closest of its chunk, or its near-tie runner-up
  for (const auto& [rank, members] : groups) {
    std::vector<std::size_t> scored;
    for (std::size_t i : members) {
      if (scores[i]) scored.push_back(i);
    }
    if (scored.empty()) continue;
    std::stable_sort(scored.begin(), scored.end(), [&](std::size_t a, std::size_t b) {
      return said[a] != said[b] ? said[a] > said[b] : *scores[a] > *scores[b];
    });
    for (std::size_t i : members) keep[i] = said[i] > 0;
    const std::size_t best = scored[0];
    keep[best] = true;
    closest[best] = true;
    passages[best].most_relevant = *scores[best] >= kMostRelevant;
    if (scored.size() >= 2 && said[scored[1]] == said[best] &&
        *scores[best] - *scores[scored[1]] < kNearTie) {
      const std::size_t second = scored[1];
      keep[second] = true;
      closest[second] = true;
      passages[second].most_relevant = *scores[best] >= kMostRelevant && *scores[second] >= kMostRelevant;
    }
  }

  // A chunk's closest passages come first, in chunk order, then those kept for a term they say: the
  // answer leads its neighbours.
  std::vector<std::size_t> order;
  std::set<std::uint32_t> placed;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (passages[i].match_kind != "semantic") {
      order.push_back(i);
      continue;
    }
    const std::uint32_t rank = passages[i].search_passage_rank.value_or(0);
    if (!placed.insert(rank).second) continue;
    const std::vector<std::size_t>& members = groups[rank];
    for (const bool first : {true, false}) {
      for (std::size_t member : members)
        if (closest[member] == first) order.push_back(member);
    }
  }
  std::vector<TranscriptPassage> kept_passages;
  std::vector<PassageKey> kept_keys;
  for (const std::size_t i : order) {
    if (!keep[i]) continue;
    kept_passages.push_back(std::move(passages[i]));
    kept_keys.push_back(std::move(keys[i]));
  }
  passages = std::move(kept_passages);
  keys = std::move(kept_keys);
  return ok();
}

// Lexical passages that say more of the query's words come first, in chunk order among equals; the
// chunk's rank alone can put a line that says one of the words first when the recording's title holds
// the rest ("launch budget" in "Launch budget planning"). Semantic passages keep their places.
void rank_lexical_by_terms_said(std::vector<TranscriptPassage>& passages) {
  std::vector<std::size_t> places;
  std::vector<TranscriptPassage> lexical;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (passages[i].match_kind == "semantic") continue;
    places.push_back(i);
    lexical.push_back(std::move(passages[i]));
  }
  std::stable_sort(lexical.begin(), lexical.end(), [](const TranscriptPassage& a, const TranscriptPassage& b) {
    return a.query_terms_said > b.query_terms_said;
  });
  for (std::size_t j = 0; j < places.size(); ++j) passages[places[j]] = std::move(lexical[j]);
}

bool on_character_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// UTF-16 code units of the text as the frontend receives it (ill-formed bytes arrive as U+FFFD).
std::uint32_t utf16_length(std::string_view text) {
  std::string valid;
  if (!base::is_valid_utf8(text)) {
    valid = base::to_valid_utf8(text);
    text = valid;
  }
  std::uint32_t units = 0;
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value & 0xC0) != 0x80) ++units;  // a scalar starts here
    if (value >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}

// The query terms that decide which rows of a chunk become passages and what is marked in them: a
// search for "the screenshots for Friday" is about "screenshots" and "friday", and every row saying
// "the" or "for" is not a match of it. A query of stop words alone keeps them all.
std::set<std::string> meaningful_terms(std::set<std::string> terms) {
  std::set<std::string> meaningful;
  for (const std::string& term : terms) {
    if (!store::is_stop_word(term)) meaningful.insert(term);
  }
  return meaningful.empty() ? terms : meaningful;
}

// Marks the stretches of each passage that match the query terms, as UTF-16 code unit ranges.
Result<void> highlight(search::index::SearchWorker* worker, const std::set<std::string>& query_terms,
                       std::vector<TranscriptPassage>& passages) {
  std::string terms;
  for (const std::string& term : query_terms) {
    if (!terms.empty()) terms.append(kTermSeparator);
    terms.append(term);
  }
  std::vector<std::string> texts;
  texts.reserve(passages.size());
  for (const TranscriptPassage& passage : passages) texts.push_back(passage.text);
  const auto span_lists = TRY(highlight_texts(worker, std::move(texts), terms));
  for (std::size_t i = 0; i < passages.size() && i < span_lists.size(); ++i) {
    const std::string_view text = passages[i].text;
    for (const auto& [start, end] : span_lists[i]) {
      if (start > end || end > text.size()) continue;
      if (!on_character_boundary(text, start) || !on_character_boundary(text, end)) continue;
      const std::uint32_t before = utf16_length(text.substr(0, start));
      const std::uint32_t inside = utf16_length(text.substr(start, end - start));
      passages[i].highlights.emplace_back(before, before + inside);
    }
  }
  return ok();
}

// The semantic candidates that lie in the requested recordings, in order. Every candidate is looked up,
// so a chunk the store does not know fails the search even when it would not have been appended (unless
// its recording was deleted meanwhile).
Result<std::vector<SearchHit>> candidates_in(store::StoreHandle& store,
                                             const std::vector<SearchHit>& candidates,
                                             const std::set<std::int64_t>& recordings) {
  std::vector<SearchHit> kept;
  auto db = TRY(store.reader());
  auto lookup = db->prepare(kCandidateSql);
  if (!lookup) return fail(uncoded, format_sql_error("prepare scoped search candidate lookup", lookup.error().text()));
  for (const SearchHit& candidate : candidates) {
    lookup->reset();
    auto read = [&]() -> Result<std::optional<std::int64_t>> {
      TRY(lookup->bind(1, candidate.chunk_id));
      if (!TRY(lookup->step())) return std::optional<std::int64_t>();
      return std::optional<std::int64_t>(TRY(lookup->column_strict_int64(0)));
    };
    auto recording = read();
    if (!recording) return fail(uncoded, format_sql_error("read scoped search candidate", recording.error().text()));
    if (!*recording) {
      auto gone = search::index::chunk_of_deleted_recording(*db, candidate.chunk_id);
      if (!gone) return fail(uncoded, format_sql_error("read scoped search candidate", gone.error().text()));
      if (*gone) continue;  // its recording was deleted meanwhile
      return fail(uncoded, std::string(kUnmappedChunk) + candidate.chunk_id);
    }
    if (recordings.contains(**recording)) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace

Result<std::vector<std::vector<std::string>>> analyze_texts(search::index::SearchWorker* worker,
                                                            std::vector<std::string> texts) {
  using namespace search::index;
  if (texts.empty()) return std::vector<std::vector<std::string>>{};
  return ask<TermListsReply>(worker, [&](ReplySender<TermListsReply> reply) -> SearchWorkerMessage {
    return Analyze{std::move(reply), std::move(texts)};
  });
}

Result<std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>> highlight_texts(
    search::index::SearchWorker* worker, std::vector<std::string> texts, std::string_view terms) {
  using namespace search::index;
  using SpanLists = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
  if (texts.empty()) return SpanLists{};
  if (terms.empty()) return SpanLists(texts.size());
  return ask<SpanListsReply>(worker, [&](ReplySender<SpanListsReply> reply) -> SearchWorkerMessage {
    return Highlight{std::move(reply), std::move(texts), std::string(terms)};
  });
}

Result<std::vector<TranscriptPassage>> indexed_transcript_search(store::StoreHandle& store,
                                                                 search::index::SearchWorker* worker,
                                                                 std::string_view query, std::size_t limit,
                                                                 const std::vector<SearchHit>& hits) {
  if (hits.empty() || limit == 0) return std::vector<TranscriptPassage>{};

  // The query's own words (for excerpts); its index terms (for candidate rows and highlights) come with
  // the first window's analysis.
  const std::vector<std::string> query_words = search::ranking::distinct_query_terms(query);
  std::set<std::string> query_terms;
  bool query_analysed = false;

  // One passage per new utterance of each hit, in hit order, until the limit. Hits are taken in
  // windows: the rows of a window are read under one hold of the connection lock and the texts that
  // decide which rows of its lexical hits become passages are analysed in one request, instead of one
  // database step and one worker exchange per hit. A window holds about as many hits as the passages
  // still missing need at the rate seen so far, so rows of hits past the last shown one are rarely read
  // or analysed. The rows of a lexical hit, unless all of them were shown already, are analysed: their
  // terms decide which rows become passages and how much of the query each says; each distinct text is
  // analysed once.
  std::vector<TranscriptPassage> passages;
  std::vector<PassageKey> keys;  // beside each passage
  std::set<PassageKey> accepted;
  // The rows of every window read so far stay where they are read: `analysed` names their texts.
  std::deque<std::vector<std::optional<std::vector<ChunkRow>>>> read_windows;
  std::unordered_map<std::string_view, std::vector<std::string>> analysed;  // text -> its terms
  std::size_t next = 0;
  while (next < hits.size() && passages.size() < limit) {
    const std::size_t missing = limit - passages.size();
    // Passages per hit so far, at least one; the first window counts on two.
    const std::size_t per_hit = next == 0 ? 2 : std::max<std::size_t>(1, passages.size() / next);
    const std::size_t window_size = std::max<std::size_t>(1, (missing + per_hit - 1) / per_hit);
    const std::size_t window_end = std::min(hits.size(), next + window_size);
    const std::span<const SearchHit> window(hits.begin() + next, hits.begin() + window_end);
    const auto& window_rows = read_windows.emplace_back(TRY(chunk_rows(store, window)));

    std::vector<std::string_view> texts;
    if (!query_analysed) texts.emplace_back(query);
    std::unordered_set<std::string_view> asked;
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (!window_rows[i] || window[i].kind == SearchHit::Kind::semantic) continue;
      const auto& rows = *window_rows[i];
      if (std::all_of(rows.begin(), rows.end(), [&](const ChunkRow& row) {
            return accepted.contains(PassageKey{row.session_id, row.stable_id});
          })) {
        continue;
      }
      for (const ChunkRow& row : rows) {
        if (!analysed.contains(row.text) && asked.insert(row.text).second) texts.push_back(row.text);
      }
    }
    auto term_lists = TRY(analyze_texts(worker, std::vector<std::string>(texts.begin(), texts.end())));
    std::size_t first = 0;
    if (!query_analysed) {
      if (!term_lists.empty()) {
        query_terms = meaningful_terms({term_lists.front().begin(), term_lists.front().end()});
      }
      query_analysed = true;
      first = 1;
    }
    for (std::size_t t = first; t < texts.size() && t < term_lists.size(); ++t) {
      analysed.emplace(texts[t], std::move(term_lists[t]));
    }

    for (std::size_t i = 0; i < window.size() && passages.size() < limit; ++i) {
      const std::uint64_t rank = next + i;
      if (rank >= kRankCount) return fail(uncoded, std::string(kTooManyPassages));
      const SearchHit& hit = window[i];
      if (!window_rows[i]) continue;  // its recording was deleted meanwhile
      const std::vector<ChunkRow>& rows = *window_rows[i];
      if (rows.empty()) return fail(uncoded, std::string(kUnmappedChunk) + hit.chunk_id);
      std::vector<const std::vector<std::string>*> terms;
      if (hit.kind != SearchHit::Kind::semantic && rows.size() >= 2) {
        for (const ChunkRow& row : rows) {
          const auto found = analysed.find(row.text);
          if (found == analysed.end()) break;  // every row was shown already: nothing new comes of it
          terms.push_back(&found->second);
        }
      }
      for (const ChunkRow* row : candidate_rows(hit, rows, terms, query_terms)) {
        PassageKey key{row->session_id, row->stable_id};
        if (accepted.contains(key)) continue;
        TranscriptPassage passage;
        passage.source = row->source;
        passage.text = excerpt(row->text, query_words);
        passage.speaker = row->speaker;
        passage.search_passage_rank = static_cast<std::uint32_t>(rank);
        passage.session_id = row->session_id;
        passage.ts = row->ts;
        passage.start_ms = row->start_ms;
        passage.end_ms = row->end_ms;
        passage.match_kind = std::string(match_kind_name(hit.kind));
        if (hit.kind != SearchHit::Kind::semantic) {
          passage.query_terms_asked = static_cast<std::uint32_t>(query_terms.size());
          if (const auto found = analysed.find(row->text); found != analysed.end()) {
            passage.query_terms_said = static_cast<std::uint32_t>(terms_said(found->second, query_terms));
          }
        }
        passages.push_back(std::move(passage));
        accepted.insert(key);
        keys.push_back(std::move(key));
        if (passages.size() == limit) break;
      }
    }
    next = window_end;
  }

  // Narrow semantic chunks to their closest utterances, then mark the matches.
  if (std::any_of(passages.begin(), passages.end(),
                  [](const auto& p) { return p.match_kind == "semantic"; })) {
    TRY(narrow_semantic(store, worker, query, query_terms, passages, keys));
  }
  TRY(highlight(worker, query_terms, passages));
  rank_lexical_by_terms_said(passages);
  return passages;
}

Result<std::vector<TranscriptPassage>> search_worker_request(store::StoreHandle& store,
                                                             std::string_view query, std::size_t limit) {
  using namespace search::index;
  if (base::is_blank(query) || limit == 0) return std::vector<TranscriptPassage>{};
  if (native_search_unavailable(store)) return fail(uncoded, search::index::native_search_ready(store));
  SearchWorker* worker = search::index::running_worker(store);
  const auto hits = TRY(ask<HitsReply>(worker, [&](ReplySender<HitsReply> reply) -> SearchWorkerMessage {
    return HybridSearch{std::move(reply), std::string(query), limit};
  }));
  return indexed_transcript_search(store, worker, query, limit, hits);
}

Result<std::vector<TranscriptPassage>> scoped_transcript_search(
    store::StoreHandle& store, std::string_view query, const std::vector<std::int64_t>& recording_ids,
    bool semantic_fallback) {
  if (base::is_blank(query) || recording_ids.empty()) return std::vector<TranscriptPassage>{};
  if (native_search_unavailable(store)) return fail(uncoded, search::index::native_search_ready(store));
  std::vector<std::string> scope;
  for (std::int64_t id : recording_ids) scope.push_back(std::to_string(id));
  std::vector<SearchHit> hits = TRY(search::index::request(search::index::running_worker(store), query,
                                                           std::move(scope), kScopedLexicalLimit));

  // Few lexical hits: semantically close chunks of the same recordings follow them.
  if (semantic_fallback && hits.size() <= kFallbackWhenLexicalAtMost) {
    const auto candidates = TRY(search::index::ask_search_worker(store, query, kSemanticCandidates));
    const std::set<std::int64_t> recordings(recording_ids.begin(), recording_ids.end());
    std::set<std::string> present;
    for (const SearchHit& hit : hits) present.insert(hit.chunk_id);
    std::size_t appended = 0;
    for (const SearchHit& candidate : TRY(candidates_in(store, candidates, recordings))) {
      if (appended == kSemanticAppendedAtMost) break;
      if (!present.insert(candidate.chunk_id).second) continue;
      hits.push_back(candidate);
      ++appended;
    }
  }
  return indexed_transcript_search(store, search::index::running_worker(store), query, kScopedLexicalLimit,
                                   hits);
}

}  // namespace corvalune::search::transcripts
