#pragma once
// The word-level steps of the transcript passage search: which words of a query are worth searching, how
// a search that finds nothing is retried with fewer words, how a search over all recordings is narrowed
// to the few in which its rare words meet, which other forms of a long word the transcripts hold, which
// rare words of a similar-wording hit lead back into its recording, and which recording a chunk is in.
//
// Words are judged by how many indexed documents contain them (the worker's word counts). A failed
// word-count request never fails a search: each step that uses one falls back instead. Database steps
// hold the connection lock only for their own statement, never while waiting for the worker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "search/index/worker.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}

namespace corvalune::search::index {

using store::StoreHandle;

inline constexpr std::string_view kNativeSearchUnavailable = "Native transcript search is unavailable.";

// The words a query is searched with.
struct SearchTerms {
  std::string search_text;              // at most four words joined by single spaces; may be empty
  bool unknown_word = false;            // a meaningful word of the query occurs nowhere in the index
  std::vector<std::string> candidates;  // meaningful words found in the index, rarest first

  bool operator==(const SearchTerms&) const = default;
};

// A bridge chunk: the recording it is in and the texts of its rows joined by single spaces.
struct ChunkText {
  std::int64_t recording_id = 0;
  std::string text;

  bool operator==(const ChunkText&) const = default;
};

// The word counts of `words` (spoken flag off). An empty list is answered at once, without a message,
// with a document count of 0.
Result<search::index::WordCounts> term_document_counts(StoreHandle& store,
                                                       const std::vector<std::string>& words);

// The chunks most similar in wording to `text` over the whole index, best first.
Result<std::vector<search::index::SearchHit>> ask_search_worker(StoreHandle& store, std::string_view text,
                                                                std::size_t limit);

// Why transcript search cannot be used: the stored reason, else kNativeSearchUnavailable.
std::string native_search_ready(StoreHandle& store);

// Word counts asked for ahead, for a caller that searches several texts in turn: one request for all
// their words instead of one per text.
struct KnownWordCounts {
  std::uint64_t document_count = 0;
  std::unordered_map<std::string, std::uint64_t> counts;  // by word exactly as asked
};
// The counts of `words` (repeats asked once), or none when the request fails.
std::optional<KnownWordCounts> known_word_counts(StoreHandle& store, std::span<const std::string> words);

// Chooses the search words of a trimmed query. Never fails: without usable word counts the query is
// searched as it is. Counts in `known` are used when it holds every word of the query; else they are
// asked for.
SearchTerms search_query_terms(StoreHandle& store, std::string_view query, const KnownWordCounts* known = nullptr);

// Searches `search_text`; while nothing is found and two or more words are left, drops the most common
// word and searches again. `recording_ids` are decimal ids; none means every recording.
Result<std::vector<search::index::SearchHit>> search_dropping_common_words(
    StoreHandle& store, std::string_view search_text, const std::vector<std::string>& recording_ids,
    std::size_t limit);

// The one to three recordings in which every rare search word is found, or none (no narrowing).
Result<std::vector<std::int64_t>> cooccurring_recordings(StoreHandle& store, const SearchTerms& terms);

// The recordings that have chunks in the index, in ascending order.
Result<std::vector<std::int64_t>> indexed_recording_ids(StoreHandle& store);

// Up to three other forms of a lower-cased word of five or more characters found in the transcripts.
Result<std::vector<std::string>> word_forms(StoreHandle& store, std::string_view word);

// The recording and the row texts of a chunk; none when the chunk has no rows.
Result<std::optional<ChunkText>> bridge_chunk(StoreHandle& store, std::string_view chunk_id);

// Up to three rare words of a chunk's text that are not words of the search. Never fails.
std::vector<std::string> bridge_words(StoreHandle& store, std::string_view chunk_text,
                                      std::string_view search_text);

// Whether a hit whose chunk has no transcript rows belongs to a recording deleted after the index was
// asked (the index drops its chunks only after the rows are gone): such a hit is left out, while a chunk
// of a recording that is still there is a fault of the index. The recording is the one the store's chunk
// map names, else the one in the chunk's id ("v1:<recording>:…"); a chunk naming neither is no deletion.
Result<bool> chunk_of_deleted_recording(store::Connection& db, std::string_view chunk_id);
// What a search says of a chunk the store cannot map while its recording is still there (the chunk's id
// follows).
inline constexpr std::string_view kUnmappedChunk = "Transcript search index returned an unmapped chunk: ";

// The recordings of the chunks; a chunk without rows adds nothing.
Result<std::set<std::int64_t>> hit_recordings(StoreHandle& store, const std::vector<std::string>& chunk_ids);

}  // namespace corvalune::search::index
