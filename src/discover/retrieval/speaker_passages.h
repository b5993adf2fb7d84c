#pragma once
// A branch bound to one speaker ("what did Priya say about the budget?") reads what that person said:
// after the branch's passages were retrieved, they are replaced by the person's own utterances in the
// same recordings, each with the utterance before it as context, ranked by closeness in meaning to the
// question and spread over the recordings, at most eight.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::size_t kMostSpeakerPassages = 8;

// The new key list of the branch, or `keys` unchanged (no speaker anchor, no passages, nobody matched).
Result<std::vector<std::string>> speaker_bound_passages(RunContext& run, std::uint64_t branch,
                                                        std::vector<std::string> keys, std::string_view query);

// The anchor names the speaker: the shorter word list of the two occurs in the longer as a run.
bool speaker_matches_anchor(std::string_view speaker, std::string_view anchor);

}  // namespace corvalune::discover
