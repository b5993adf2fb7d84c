#pragma once
// A meeting-continuity dialogue excerpt as the evidence passage a Discover review reads beside short
// passages.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "discover/run/evidence.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_continuity {

// The excerpt around `stable_id` as one passage: its rows cover each whole utterance, and it was read
// from the recording, not found by a search; none when the utterance is not stored.
Result<std::optional<discover::EvidencePassage>> dialogue_passage(store::StoreHandle& store,
                                                                  std::int64_t recording,
                                                                  std::string_view stable_id);

}  // namespace corvalune::meeting_continuity
