#pragma once
// The qualification pass: how a research run qualifies one branch after a retrieval step. It prepares the
// candidates (keeping already verified evidence first, nominating a direct scalar quote), judges passages
// found only by similarity together with the word-found ones or only as a fallback, protects the branch's
// verified state against a later pass that could not be verified, carries verified list rows over, and
// settles competing scalar values across recordings of an unscoped question.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "discover/qualification/branch_qualification.h"

namespace corvalune::discover {

struct RunContext;

// The evidence keys the branch was qualified with, or the error of a called step (the branch then keeps
// what that step left in memory; the store holds its last save).
Result<std::vector<std::string>> qualify_branches(RunContext& run, std::uint64_t branch,
                                                  std::span<const std::string> retrieved,
                                                  const QualificationHooks& hooks = {});

}  // namespace corvalune::discover
