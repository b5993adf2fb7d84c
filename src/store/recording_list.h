#pragma once
// The saved-recordings list: one card per recording that holds at least one utterance, newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {

class StoreHandle;

struct RecordingCard {
  std::int64_t id = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;  // none while the recording is being captured
  std::optional<std::string> title;
  std::int64_t utterances = 0;
  std::string preview;  // the first utterance's text, empty when none
  std::vector<std::string> participants;
  std::optional<std::string> agenda;
  // Distinct named speakers, trimmed, in ascending order; generic labels ("Speaker 2", "S3") are left out.
  std::vector<std::string> speakers;
  std::optional<std::string> origin;
  std::vector<std::string> labels;  // in the order they were set
};

struct RecordingCardQuery {
  std::int64_t limit = 30;
  std::optional<std::string> label;  // exact label, compared ASCII-case-insensitively
  std::optional<std::int64_t> before;
  // With `before`, the page cursor is the pair (before, before_id): rows that started in that same second
  // are kept when their id is lower, so recordings sharing the last row's second are not skipped.
  std::optional<std::int64_t> before_id;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> until;
};

// Recordings that have at least one utterance, carry the label, started before `before` (or, with
// `before_id`, come after the cursor (before, before_id)) and `until` and at or after `from` (each when
// given), newest first with the higher id first within one second, at most `limit`.
Result<std::vector<RecordingCard>> recent_recording_cards(StoreHandle& store,
                                                          const RecordingCardQuery& query);

// The cards as the JSON array the frontend lists.
std::string recording_cards_json(const std::vector<RecordingCard>& cards);

}  // namespace corvalune::store
