#pragma once
// Qualifying a branch answered by recordings rather than by a quoted fact ("which meetings did Ana
// attend", "where did the budget come up"): every candidate recording is shown to the model as a
// numbered candidate and must get one KEEP or DROP citing evidence only from itself. Also the finder of
// evidence references in model text, and the per-recording answer review of a single-fact branch whose
// recordings each state their own value.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/qualification/per_recording.h"

namespace corvalune::discover {

struct RunContext;

// For a branch with answer source recording and coverage all; `keys` is not empty. Sets the branch's
// status, reason and kept keys, records every dropped key and saves the branch. Errors: the recording
// note's, the roster's and the save's.
Result<void> qualify_recording_coverage(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);

// Reviews the answer span of each recording group (at most three) on its own: one verified recording
// becomes the branch's answer, two or more become its per-recording values. Only the run is changed; the
// caller saves the branch. Errors: the answer-span review's.
Result<void> review_values_per_recording(RunContext& run, std::uint64_t branch,
                                         std::span<const RecordingGroup> groups);

}  // namespace corvalune::discover
