/*
 * Turns search requests into calls on the search core library and its raw output into checked
 * results. Ranked queries share one path: a zeroed buffer capped at kMaxHits, the library call,
 * then decode_hits, which refuses a malformed reply as a whole. When the library has vector
 * functions, a query that needs a vector is framed into token ids, embedded by the embedder and
 * ranked with the result; otherwise the library gets the text itself. Token ids, analysis and
 * highlighting ask for a size first and fill a buffer second, and the last two keep results in the
 * caller's TermCache.
 */
#include "search/index/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "search/embedding/embed.h"

namespace corvalune::search::index {
namespace {

using search::core::HitRecord;
using search::core::SearchCoreApi;
using search::core::StringView;

constexpr std::chrono::seconds kQueryEmbeddingLimit{10};
// The number of lexical hits at which hybrid_query skips the embedding. It is capped by the
// caller's limit: with a limit of 3, three hits are enough, while with a limit of 20 it takes
// five.
constexpr std::size_t kLexicalSufficiency = 5;

bool blank(std::string_view text) { return base::is_blank(text); }

// A zero-filled hit buffer for `limit`, never larger than kMaxHits.
std::vector<HitRecord> hit_buffer(std::size_t limit) { return std::vector<HitRecord>(std::min(limit, kMaxHits)); }

// Runs one ranked call into a fresh buffer and decodes it; `call` gets the buffer, its capacity and the
// count to fill.
template <class Call>
HitsReply ranked(SearchCoreApi& core, std::size_t limit, std::string_view context, Call&& call) {
  // A limit above kMaxHits is not an error; the caller just gets at most kMaxHits hits.
  std::vector<HitRecord> buffer = hit_buffer(limit);
  std::uint64_t count = 0;
  if (call(buffer.data(), static_cast<std::uint64_t>(buffer.size()), &count) != 0) return fail(uncoded, core.error(context));
  // The capacity is the buffer's real size, not `limit`, so the library's count is checked against
  // memory that exists.
  return decode_hits(buffer, count, buffer.size());
}

// One hit of the wrong kind refuses the whole reply instead of being filtered out. An error passes
// through unchanged and an empty list is accepted.
HitsReply only_kind(HitsReply hits, SearchHit::Kind wanted, std::string_view refusal) {
  if (!hits) return hits;
  for (const SearchHit& hit : *hits) {
    if (hit.kind != wanted) return fail(uncoded, std::string(refusal));
  }
  return hits;
}

// Highlighted ranges as the cache holds them: each start and end as four bytes in the machine's order.
using SpanList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Eight bytes per span with no header: {3,7} and {10,12} become 16 bytes. An empty list becomes an
// empty string, which is how a text without highlights is cached.
std::string encode_spans(const SpanList& spans) {
  std::string bytes(spans.size() * 2 * sizeof(std::uint32_t), '\0');
  char* out = bytes.data();
  for (const auto& [start, end] : spans) {
    std::memcpy(out, &start, sizeof start);
    std::memcpy(out + sizeof start, &end, sizeof end);
    out += 2 * sizeof(std::uint32_t);
  }
  return bytes;
}

// The inverse of encode_spans; the number of spans follows from the length alone, so 16 bytes give
// two.
SpanList decode_spans(std::string_view bytes) {
  SpanList spans(bytes.size() / (2 * sizeof(std::uint32_t)));
  const char* in = bytes.data();
  for (auto& [start, end] : spans) {
    // Copied rather than read through a cast pointer, because the bytes of a string need not be
    // aligned for 32-bit integers.
    std::memcpy(&start, in, sizeof start);
    std::memcpy(&end, in + sizeof start, sizeof end);
    in += 2 * sizeof(std::uint32_t);
  }
  return spans;
}

}  // namespace

// Keeps the library's order and is all or nothing: one bad record fails the reply. `capacity` must
// not exceed the buffer's size, since records are indexed without a bounds check.
HitsReply decode_hits(const std::vector<HitRecord>& buffer, std::uint64_t count, std::uint64_t capacity) {
  if (count > capacity) return fail(uncoded, fmt::format("SearchCore returned {} results into a {}-result buffer", count, capacity));
  std::vector<SearchHit> hits;
  hits.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const HitRecord& record = buffer[i];
    // A null pointer with a length must be stopped before a view is built over it. A null pointer
    // with length zero becomes an empty id and is refused below.
    if (record.chunk_id == nullptr && record.chunk_id_length != 0) return fail(uncoded, "SearchCore returned a null chunk ID");
    const std::string_view id = record.chunk_id == nullptr ? std::string_view()
                                                            : std::string_view(record.chunk_id, record.chunk_id_length);
    if (!base::is_valid_utf8(id)) return fail(uncoded, "SearchCore returned a non-UTF-8 chunk ID: invalid utf-8 sequence");
    if (id.empty() || !std::isfinite(record.score)) return fail(uncoded, "SearchCore returned an invalid ranked chunk");
    if (record.kind != 0 && record.kind != 1) {
      return fail(uncoded, base::sentence("SearchCore returned an unknown match kind: {0}", record.kind));
    }
    // The id is copied, so a hit does not depend on the library's memory after this call.
    hits.push_back({std::string(id), record.score, record.kind == 0 ? SearchHit::Kind::lexical : SearchHit::Kind::semantic});
  }
  return hits;
}

Result<std::vector<std::uint32_t>> query_token_ids(SearchCoreApi& core, std::string_view text, bool is_query) {
  if (core.token_ids == nullptr) return fail(uncoded, "this SearchCore cannot frame token ids");
  std::uint64_t needed = 0;
  // The null buffer with capacity zero only asks for the size; the second call must pass the same
  // text and flag for that size to hold.
  if (core.token_ids(core.index, text.data(), text.size(), is_query, nullptr, 0, &needed) != 0) {
    return fail(uncoded, core.error("frame transcript token ids"));
  }
  if (needed == 0) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> ids(needed);
  std::uint64_t written = 0;
  if (core.token_ids(core.index, text.data(), text.size(), is_query, ids.data(), needed, &written) != 0) {
    return fail(uncoded, core.error("frame transcript token ids"));
  }
  // With 12 promised and 9 written, the last three ids would still be the zeros of the fresh
  // vector and would pass for real tokens.
  if (written != needed) return fail(uncoded, "SearchCore framed an inconsistent number of token ids");
  return ids;
}

// The vector's dimension is asked of the library, not of the embedder. A framing failure returns
// before the embedder is called.
VectorReply query_vector(SearchCoreApi& core, search::embedding::Embedder& embedder, std::string_view text) {
  auto ids = TRY(query_token_ids(core, text, true));
  const std::uint64_t dimension = core.embedding_dimension();
  return embedder.embed({std::move(ids)}, dimension, kQueryEmbeddingLimit);
}

// An empty vector is allowed and goes to the library as null with length zero; hybrid_query uses
// this for its first, lexical pass.
HitsReply query_with_vector(SearchCoreApi& core, std::string_view text, const std::vector<float>& vector,
                            std::size_t limit) {
  if (core.query_with_vector == nullptr) return fail(uncoded, "this SearchCore cannot rank against a supplied query vector");
  if (limit == 0 || blank(text)) return std::vector<SearchHit>{};
  return ranked(core, limit, "query transcript search index", [&](HitRecord* hits, std::uint64_t capacity, std::uint64_t* count) {
    return core.query_with_vector(core.index, text.data(), text.size(), vector.empty() ? nullptr : vector.data(),
                                  vector.size(), hits, capacity, count);
  });
}

// Tries words first and embeds only when they find too little. With a limit of 20, six lexical
// hits are returned as they are, while two lead to an embedding and a second ranking.
HitsReply hybrid_query(SearchCoreApi& core, search::embedding::Embedder& embedder, std::string_view text,
                       std::size_t limit) {
  if (core.has_vector_functions()) {
    auto lexical = TRY(query_with_vector(core, text, {}, limit));
    // Blank text has no lexical hits, which would count as too few, so it is excluded here to
    // avoid embedding it.
    if (!blank(text) && lexical.size() < std::min(limit, kLexicalSufficiency)) {
      // Not wrapped in TRY: the lexical hits are already at hand, so a failed embedding is logged
      // and they are returned instead of an error.
      auto vector = query_vector(core, embedder, text);
      if (!vector) {
        fmt::print(stderr, "[corvalune] search fell back to its lexical arm: {}\n", vector.error().text());
        return lexical;
      }
      // This ranking replaces the lexical hits and is not merged with them; if it fails, the error
      // is returned.
      return query_with_vector(core, text, *vector, limit);
    }
    return lexical;
  }
  if (limit == 0 || blank(text)) return std::vector<SearchHit>{};
  return ranked(core, limit, "query transcript search index", [&](HitRecord* hits, std::uint64_t capacity, std::uint64_t* count) {
    return core.query(core.index, text.data(), text.size(), hits, capacity, count);
  });
}

HitsReply scoped_lexical_query(SearchCoreApi& core, std::string_view text, const std::vector<std::string>& scope,
                               std::size_t limit) {
  if (limit == 0 || blank(text)) return std::vector<SearchHit>{};
  std::vector<StringView> views;
  views.reserve(scope.size());
  // The views point into the strings of `scope`, which must stay unchanged until the library call
  // returns.
  for (const std::string& key : scope) views.push_back({key.data(), key.size()});
  auto hits = ranked(core, limit, "query scoped transcript evidence", [&](HitRecord* out, std::uint64_t capacity, std::uint64_t* count) {
    return core.lexical_scoped(core.index, text.data(), text.size(), views.empty() ? nullptr : views.data(),
                               views.size(), out, capacity, count);
  });
  return only_kind(std::move(hits), SearchHit::Kind::lexical, "SearchCore returned a semantic passage to a lexical query");
}

// Unlike hybrid_query, a failed embedding is returned as an error, because lexical hits may not
// stand in for semantic ones.
HitsReply semantic_query(SearchCoreApi& core, search::embedding::Embedder& embedder, std::string_view text,
                         std::size_t limit) {
  HitsReply hits;
  if (core.has_vector_functions()) {
    const auto vector = TRY(query_vector(core, embedder, text));
    if (vector.empty() || limit == 0) return std::vector<SearchHit>{};
    hits = ranked(core, limit, "query transcript evidence by similarity", [&](HitRecord* out, std::uint64_t capacity, std::uint64_t* count) {
      return core.semantic_with_vector(core.index, vector.data(), vector.size(), out, capacity, count);
    });
  } else {
    if (limit == 0 || blank(text)) return std::vector<SearchHit>{};
    hits = ranked(core, limit, "query transcript evidence by similarity", [&](HitRecord* out, std::uint64_t capacity, std::uint64_t* count) {
      return core.semantic(core.index, text.data(), text.size(), out, capacity, count);
    });
  }
  return only_kind(std::move(hits), SearchHit::Kind::semantic, "SearchCore returned a lexical passage to a semantic query");
}

// Gives one term list per text, in the same order. A failure drops the whole reply, but analyses
// cached before it stay and serve a retry.
TermListsReply analyze_texts(SearchCoreApi& core, TermCache& cache, const std::vector<std::string>& texts) {
  std::vector<std::vector<std::string>> lists;
  lists.reserve(texts.size());
  std::string computed;
  for (const std::string& text : texts) {
    // A held analysis is read where the cache keeps it: nothing is inserted before its terms are taken.
    std::string_view analysed;
    if (const std::string* held = cache.find(text)) {
      analysed = *held;
    } else {
      // The string is reused between texts; without clearing it, a text with no terms would be
      // cached with the terms of the previous one.
      computed.clear();
      std::uint64_t needed = 0;
      if (core.analyze(text.data(), text.size(), nullptr, 0, &needed) != 0) return fail(uncoded, core.error("analyze transcript text"));
      if (needed != 0) {
        computed.assign(needed, '\0');
        std::uint64_t written = 0;
        if (core.analyze(text.data(), text.size(), reinterpret_cast<std::uint8_t*>(computed.data()), needed, &written) != 0) {
          return fail(uncoded, core.error("analyze transcript text"));
        }
        if (written != needed) return fail(uncoded, "SearchCore analyzed text to an inconsistent size");
        if (!base::is_valid_utf8(computed)) return fail(uncoded, "SearchCore returned non-UTF-8 terms: invalid utf-8 sequence");
      }
      cache.insert(text, computed);
      // Views the local string, which stays untouched until the terms below have been copied out.
      analysed = computed;
    }
    std::vector<std::string>& terms = lists.emplace_back();
    terms.reserve(static_cast<std::size_t>(std::count(analysed.begin(), analysed.end(), '\x1f')));
    std::size_t start = 0;
    while (start < analysed.size()) {
      // When no separator is left, find gives npos and the minimum turns it into the end of the
      // text, so a last term without a separator is kept. For "ab", two separators and "cd", the
      // ends are 2, 3 and 6: the empty piece at 3 is skipped and two terms remain.
      const std::size_t end = std::min(analysed.find('\x1f', start), analysed.size());
      if (end > start) terms.emplace_back(analysed.substr(start, end - start));
      start = end + 1;
    }
  }
  return lists;
}

SpanListsReply highlight_texts(SearchCoreApi& core, TermCache& cache, const std::vector<std::string>& texts,
                               std::string_view query) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> lists;
  lists.reserve(texts.size());
  // The query's byte length before it, so no other query and text give the same key.
  const std::string key_prefix = fmt::format("{}:{}", query.size(), query);
  std::string key;
  for (const std::string& text : texts) {
    // For example, query "ab" with text "c" gives "2:abc", and query "a" with text "bc" gives
    // "1:abc".
    key.assign(key_prefix).append(text);
    auto& spans = lists.emplace_back();
    if (const std::string* held = cache.find(key)) {
      spans = decode_spans(*held);
      continue;
    }
    std::uint64_t needed = 0;
    if (core.highlight(text.data(), text.size(), query.data(), query.size(), nullptr, 0, &needed) != 0) {
      return fail(uncoded, core.error("highlight transcript text"));
    }
    if (needed != 0) {
      std::vector<search::core::HighlightSpan> buffer(needed);
      std::uint64_t written = 0;
      if (core.highlight(text.data(), text.size(), query.data(), query.size(), buffer.data(), needed, &written) != 0) {
        return fail(uncoded, core.error("highlight transcript text"));
      }
      // The first call's count holds: the library promised that many spans.
      for (const auto& span : buffer) spans.emplace_back(span.start, span.end);
    }
    // Also reached when nothing was highlighted: find reports a miss as null, so a held empty
    // string still counts as an answer and spares the library call.
    cache.insert(key, encode_spans(spans));
  }
  return lists;
}

// Counts line up with `terms` by position, so a repeated term is looked up and listed again.
// `spoken` chooses the library function for all terms, while the document count is the same either
// way.
WordCounts term_counts(SearchCoreApi& core, const std::vector<std::string>& terms, bool spoken) {
  WordCounts counts{core.document_count(core.index), {}};
  counts.counts.reserve(terms.size());
  for (const std::string& term : terms) {
    counts.counts.push_back(spoken ? core.term_count_spoken(core.index, term.data(), term.size())
                                   : core.term_count(core.index, term.data(), term.size()));
  }
  return counts;
}

}  // namespace corvalune::search::index
