#pragma once
// Removing every reference to one recording from the workflow bookkeeping ("workflows.v1"), so a deleted
// recording leaves no suggestion, seen mark, follow-up fingerprint or last detection behind.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflows/settings.h"

namespace corvalune::workflows {

// The bookkeeping JSON without any reference to `session_id`: its suggestions, the `seen` keys and the
// `handled` and `drafted` entries that begin with "<id>:", its `followups_seen` entry, and
// `last_detection` when it concerns the recording. Every other member passes through unchanged and in
// its order. A text that is not such a document fails with "workflow_storage_unavailable".
Result<std::string> forget_recording(std::string_view bookkeeping, std::int64_t session_id);

}  // namespace corvalune::workflows
