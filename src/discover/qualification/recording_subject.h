#pragma once
// Choosing, for a passage branch bound to a frozen subject, the candidate recordings that are about that
// subject. Each recording is decided by literal host checks first (the requested speaker in its rows,
// the subject in its title, the referent in its dialogue), then by the run's cache of earlier decisions,
// and only then by short model stages that judge identity, never the answer. The verdicts stay in the run
// for answer verification and the overview rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// The keys of `keys` the branch may keep, in their order; every other key whose passage the run holds is
// recorded as rejected by subject binding. Errors: the recording note's and the recording profile's.
Result<std::vector<std::string>> select_subject_recordings(RunContext& run, std::uint64_t branch,
                                                           std::span<const std::string> keys);

}  // namespace corvalune::discover
