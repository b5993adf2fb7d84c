#pragma once
// The queries the index worker answers, run against its search core, and the checks on everything the
// library hands back before a hit leaves the worker. The ranking itself is the library's; the worker
// decides only when a query vector is supplied, caps every answer at kMaxHits, and validates the records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "search/core/binding.h"
#include "search/index/term_cache.h"
#include "search/index/worker.h"

namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::search::index {

inline constexpr std::size_t kMaxHits = 1000;

// Lexical ranking first; when it finds fewer than min(limit, 5) hits, the library's combined ranking with
// a query vector (or, when the vector cannot be computed, the lexical hits).
HitsReply hybrid_query(search::core::SearchCoreApi& core, search::embedding::Embedder& embedder,
                       std::string_view text, std::size_t limit);
HitsReply query_with_vector(search::core::SearchCoreApi& core, std::string_view text,
                            const std::vector<float>& vector, std::size_t limit);
// Lexical hits restricted to the recording keys of `scope`; a semantic hit fails the whole answer.
HitsReply scoped_lexical_query(search::core::SearchCoreApi& core, std::string_view text,
                               const std::vector<std::string>& scope, std::size_t limit);
// Semantic hits only; a lexical hit fails the whole answer. No fallback.
HitsReply semantic_query(search::core::SearchCoreApi& core, search::embedding::Embedder& embedder,
                         std::string_view text, std::size_t limit);

// The embedding of one query: framed with the query flag and embedded within 10 seconds.
VectorReply query_vector(search::core::SearchCoreApi& core, search::embedding::Embedder& embedder,
                         std::string_view text);
Result<std::vector<std::uint32_t>> query_token_ids(search::core::SearchCoreApi& core, std::string_view text,
                                                   bool is_query);

// The terms of each text, from the cache where it holds them; what the library analyses is kept there.
TermListsReply analyze_texts(search::core::SearchCoreApi& core, TermCache& cache,
                             const std::vector<std::string>& texts);
// The highlighted ranges of each text for the query's terms, from the cache where it holds them (keyed by
// both); what the library marks is kept there.
SpanListsReply highlight_texts(search::core::SearchCoreApi& core, TermCache& cache,
                               const std::vector<std::string>& texts, std::string_view query);
// The document count and one count per term (spoken text only when `spoken`).
WordCounts term_counts(search::core::SearchCoreApi& core, const std::vector<std::string>& terms, bool spoken);

// Copies and checks `count` records of a buffer of `capacity`.
HitsReply decode_hits(const std::vector<search::core::HitRecord>& buffer, std::uint64_t count,
                      std::uint64_t capacity);

}  // namespace corvalune::search::index
