#pragma once
// Transcript rows as the frontend receives them: a saved recording's transcript page and the hits of
// a transcript search share one JSON form. Search annotations are written only when a search set them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/recording_types.h"

namespace corvalune::store {

struct TranscriptReplyRow : UtteranceLine {
  // Set on a recording's pages; a search hit goes without it.
  std::optional<std::string> stable_id;
  std::optional<std::uint32_t> search_passage_rank;
  std::optional<std::string> match_kind;
  bool most_relevant = false;
  // A lexical hit's match: how many of the query's meaningful terms the utterance itself says, of how
  // many (a chunk can match by its title or speakers while an utterance says fewer of the words).
  std::uint32_t query_terms_said = 0;
  std::uint32_t query_terms_asked = 0;
  // Bounds of highlighted spans of `text`, in the units the search reported them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> highlights;

  static TranscriptReplyRow from_utterance(const UtteranceRow& row);
  bool operator==(const TranscriptReplyRow&) const = default;
};

// A JSON array of the rows in order, without spaces; "[]" for none. Keys: session_id, ts, source,
// start_ms, end_ms, speaker (null when absent), text, then only when set: stable_id,
// search_passage_rank, match_kind, most_relevant (only when true), highlights (only when not empty).
std::string passage_rows_json(std::span<const TranscriptReplyRow> rows);

}  // namespace corvalune::store
