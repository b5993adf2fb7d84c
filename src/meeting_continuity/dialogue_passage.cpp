/*
 * Turns a stored dialogue excerpt into an evidence passage, moving its strings across and copying
 * its times, so that a review can read it in the same form as other evidence.
 */
#include "meeting_continuity/dialogue_passage.h"

#include <utility>

#include "base/text.h"
#include "meeting_continuity/record.h"

namespace corvalune::meeting_continuity {

Result<std::optional<discover::EvidencePassage>> dialogue_passage(store::StoreHandle& store,
                                                                  std::int64_t recording,
                                                                  std::string_view stable_id) {
  auto excerpt = TRY(load_dialogue_excerpt(store, recording, stable_id));
  // An utterance that is not stored is an empty answer and not an error; only a failed load is
  // returned as one.
  if (!excerpt) return std::optional<discover::EvidencePassage>();
  discover::EvidencePassage passage;
  passage.chunk_id = std::move(excerpt->key);
  passage.title = std::move(excerpt->title);
  passage.recording_id = recording;
  passage.started_at = excerpt->started_at;
  passage.match_kind = discover::FoundBy::recording;
  for (auto& row : excerpt->rows) {
    // Counted before the text is moved into the new row, since a moved-from string no longer has
    // dependable content.
    const auto words = static_cast<std::int64_t>(base::count_words(row.text));
    // The word range spans the whole utterance: a text of 12 words gets word_start 0 and word_end
    // 12, one past the index of its last word.
    passage.rows.push_back(discover::EvidenceRow{.stable_id = std::move(row.stable_id),
                                                 .source = std::move(row.source),
                                                 .speaker = std::move(row.speaker),
                                                 .start_ms = row.start_ms,
                                                 .end_ms = row.end_ms,
                                                 .ts = row.ts,
                                                 .text = std::move(row.text),
                                                 .word_start = 0,
                                                 .word_end = words});
  }
  return std::optional(std::move(passage));
}

}  // namespace corvalune::meeting_continuity
