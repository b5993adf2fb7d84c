#pragma once
// Transcript search over the local index: a free-text query becomes an ordered list of passages, one
// utterance each, for the application's transcript search command and for MCP clients.
//
// The worker ranks index chunks; this module reads the utterances behind each chunk hit, keeps those that
// carry the query (by the worker's own analysis of the texts), accepts each utterance once, cuts long
// ones down to the stretches around the query words, keeps only the one or two utterances of a semantic
// chunk that are closest to the query by their stored vectors, and marks the matched stretches.
//
// Every worker exchange waits on its own reply channel, so concurrent searches never mix replies. The
// store's connection lock is taken for each database step and never held while waiting for the worker.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "search/index/search_query.h"
#include "search/index/worker.h"
#include "store/passage_rows.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::search::transcripts {

// One utterance found by a search, in the form the frontend and the MCP tools read: search_passage_rank is
// the position of the producing chunk hit, match_kind "lexical" or "semantic", highlights in UTF-16 code
// units of `text`; stable_id stays absent.
using TranscriptPassage = store::TranscriptReplyRow;

using index::kUnmappedChunk;
inline constexpr std::string_view kTooManyPassages = "Transcript search returned too many passages.";

// Searches the whole history (hybrid search in the worker), best first, at most `limit` passages. A blank
// query or a limit of 0 gives an empty list without asking the worker.
Result<std::vector<TranscriptPassage>> search_worker_request(store::StoreHandle& store,
                                                             std::string_view query, std::size_t limit);

// Lexical search restricted to the recordings; with the semantic fallback, when the lexical search found
// at most 4 chunks, up to 10 semantically close chunks of those recordings follow them.
Result<std::vector<TranscriptPassage>> scoped_transcript_search(
    store::StoreHandle& store, std::string_view query, const std::vector<std::int64_t>& recording_ids,
    bool semantic_fallback);

// Builds the passages of `hits` (best first), at most `limit`.
Result<std::vector<TranscriptPassage>> indexed_transcript_search(
    store::StoreHandle& store, search::index::SearchWorker* worker, std::string_view query, std::size_t limit,
    const std::vector<search::index::SearchHit>& hits);

// The index terms of each text, in order. No texts: no request.
Result<std::vector<std::vector<std::string>>> analyze_texts(search::index::SearchWorker* worker,
                                                            std::vector<std::string> texts);

// The matching [start, end) byte ranges of each text for the terms (joined with U+001F). No texts, or no
// terms (one empty list per text): no request.
Result<std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>> highlight_texts(
    search::index::SearchWorker* worker, std::vector<std::string> texts, std::string_view terms);

}  // namespace corvalune::search::transcripts
