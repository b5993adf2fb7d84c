#pragma once
// Remembered-source evidence: before the controller's first decision, a branch still without an answer
// asks the memory ledger for claims on its subject. A remembered claim is never evidence itself; its
// source utterances, reloaded and checked to be unchanged, are admitted as ordinary passages of their
// recordings ("memory:{claim}:{recording}"), and qualification judges them like any retrieved passage.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// The keys newly offered to the branch, in admission order, none of them in `current_keys`. A branch is
// consulted once per run, at the first call that finds it partial or missing.
Result<std::vector<std::string>> remembered_source_evidence(RunContext& run, std::uint64_t branch_index,
                                                            std::span<const std::string> current_keys);

}  // namespace corvalune::discover
