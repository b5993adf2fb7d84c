#pragma once
// Whole recordings as Discover reads them: every non-blank utterance of a set of recordings, each as a
// passage of its own.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "discover/run/passages.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

inline constexpr std::size_t kScopedReadChunk = 16;

// One passage per non-blank utterance of the recordings, ordered by recording id, start, stored position
// and row id. Each carries the chunk id "recording:{recording id}:{stable id}", score 0, match kind
// `recording`, and its one row spans the utterance's words (0 to its white-space word count). An empty
// list reads nothing. An id given twice is read once; the ids are bound at most kScopedReadChunk to a
// statement.
Result<std::vector<discover::TranscriptPassage>> read_scoped_recording_turns(
    store::StoreHandle& store, std::span<const std::int64_t> recording_ids);

}  // namespace corvalune::discover
