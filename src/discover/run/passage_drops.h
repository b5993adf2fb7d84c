#pragma once
// How a retrieval step drops a candidate passage: the drop is noted on the branch's discarded list (its
// reason, verdict and gate) and the passage is forgotten (it leaves the evidence index and its
// research_evidence rows are deleted). Qualification owns both halves; retrieval steps receive them as
// one callback so they only decide what to drop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

struct DropReason {
  std::string_view reason;
  std::string_view verdict;
  std::string_view gate;
};

inline constexpr DropReason kOutsideTimeframe{"outside the question's timeframe", "outside_scope", "timeframe"};
inline constexpr DropReason kTooShortSpeakerPassage{"too short to state a discussion point", "invalid",
                                                    "content_length"};
inline constexpr DropReason kCompactionScreened{"compaction screened as off-subject", "reject", "compaction_screen"};
inline constexpr DropReason kCompactionBudget{"compaction cut to the branch budget", "budget", "compaction_budget"};

// Notes the drop on the branch, then forgets the passage; the forgetting's error ends the calling step.
using DropPassage =
    std::function<Result<void>(RunContext& run, std::uint64_t branch, const std::string& key, const DropReason& why)>;

}  // namespace corvalune::discover
