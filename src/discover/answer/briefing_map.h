#pragma once
// The briefing turn map: a branch asking what was discussed with or about a subject across several
// recordings is answered by mapping over its recordings. Per recording the host picks a few candidate
// turns within a word budget (turns the stored summary cites first, then turns by or about the subject,
// spread over the recording), the model chooses at most two substantive turns per recording a few
// recordings at a time, and every chosen turn becomes an evidence passage (with the preceding turn of
// another speaker as context) and a finding of the branch.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// Saves one branch of the run (its row and evidence rows); the branch-state save of qualification.
using BranchSaver = std::function<Result<void>(RunContext& run, std::uint64_t branch)>;

// Maps `branch` over `recording_ids` and returns its evidence keys as saved. Store, evidence index and
// save errors end it; a failed pass only leaves its recordings unmapped.
Result<std::vector<std::string>> map_briefing_turns(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::int64_t> recording_ids,
                                                    const BranchSaver& save_branch);

// Chunks of at most 32 words: sentences packed together, an over-long sentence cut into 32-word windows
// starting every 24 words.
std::vector<std::string> turn_chunks(std::string_view text);
// 0 and then the bit-reversed positions below n, so the first picks spread over the whole list.
std::vector<std::size_t> spread_order(std::size_t n);
// The start times cited by "[#123, #456]" references of a stored summary.
std::set<std::int64_t> summary_cited_times(std::string_view summary);

}  // namespace corvalune::discover
