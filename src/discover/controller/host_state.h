#pragma once
// The one text each controller decision shows the model: the question and scope, the decision budget,
// every branch with its status, needs, searches, judgement and accepted evidence, the passages accepted
// so far and the recording cards. It is rebuilt from the run for every decision, so it is always the
// current view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/retrieval/recording_cards.h"

namespace corvalune::discover {

struct RunContext;
struct RunMemory;

inline constexpr std::uint64_t kAdaptiveRetrievals = 5;

// `memory` gives each branch's evidence assessment; `candidate_lists` the visible unaccepted candidates
// per branch (may be shorter than the branches). Card dates are local at the run's offset.
std::string render_host_state(RunContext& run, const RunMemory& memory, std::uint64_t decision_number,
                              std::uint64_t retrievals_used, std::span<const RecordingCard> cards,
                              std::span<const std::vector<std::string>> candidate_lists,
                              const std::optional<std::string>& previous_rejection);

}  // namespace corvalune::discover
