/*
 * Turns stored utterances into reply rows and writes reply rows as one JSON array. The query term
 * counts of a row are not written.
 */
#include "store/passage_rows.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::store {

TranscriptReplyRow TranscriptReplyRow::from_utterance(const UtteranceRow& row) {
  TranscriptReplyRow passage;
  // Assigns only the UtteranceLine part, so the search annotations keep their defaults and their
  // keys stay out of the JSON.
  static_cast<UtteranceLine&>(passage) = row;
  passage.stable_id = row.stable_id;
  return passage;
}

std::string passage_rows_json(std::span<const TranscriptReplyRow> rows) {
  // ordered_json keeps insertion order, so the assignments below fix the key order.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json object;
    object["session_id"] = row.session_id;
    object["ts"] = row.ts;
    object["source"] = row.source;
    object["start_ms"] = row.start_ms;
    object["end_ms"] = row.end_ms;
    object["speaker"] = row.speaker ? nlohmann::ordered_json(*row.speaker) : nlohmann::ordered_json(nullptr);
    object["text"] = row.text;
    if (row.stable_id) object["stable_id"] = *row.stable_id;
    if (row.search_passage_rank) object["search_passage_rank"] = *row.search_passage_rank;
    if (row.match_kind) object["match_kind"] = *row.match_kind;
    if (row.most_relevant) object["most_relevant"] = true;
    if (!row.highlights.empty()) {
      // The reference points into the object's own storage, so add no further key while it is in
      // use. A highlight from 3 to 8 is written as [3,8].
      auto& spans = object["highlights"] = nlohmann::ordered_json::array();
      for (const auto& [start, end] : row.highlights) spans.push_back({start, end});
    }
    array.push_back(std::move(object));
  }
  // Stored text may hold bytes that are not UTF-8; they are replaced rather than failing the reply.
  return base::json::to_compact_string(array);
}

}  // namespace corvalune::store
