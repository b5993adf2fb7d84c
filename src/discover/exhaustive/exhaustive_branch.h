#pragma once
// Qualifying a list-every ("exhaustive") branch: its answer is the set of members that verify, not one
// good passage. The driver extracts literal candidates from every candidate passage (with recovery of
// skipped ones), merges and caps them, has the member set screened, composed and audited member by
// member, binds members to a requested speaker when the branch names one, decides whether the branch
// is supported, partial or missing, records why each passage was not used, and saves the branch.
// Overview, status and named-entity branches go to the overview rows instead.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

// Passage outcome codes of a list branch, by the first condition that holds for a key not accepted.
inline constexpr int kOutcomeOffSubject = 10;           // "passage judged off-subject"
inline constexpr int kOutcomeFinalSpeakerRejected = 11; // "rejected by final speaker binding"
inline constexpr int kOutcomeFinalSpeakerUnavailable = 12;  // "final speaker binding unavailable"
inline constexpr int kOutcomeRelationUnavailable = 13;  // "final claim relation unavailable"
inline constexpr int kOutcomeNotSurvived = 14;          // "did not survive exhaustive verification"
inline constexpr int kOutcomeCoverageIncomplete = 15;   // "coverage judgement incomplete"

// `keys` are the branch's candidate evidence keys in candidate order. Errors: the recording note's, the
// scoped read's and saving the branch; the branch is then not saved.
Result<void> qualify_exhaustive_branch(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);
// Everything qualify_exhaustive_branch does but saving: the branch record, the run's per-branch entries
// and the passage outcomes are set in the run.
Result<void> settle_exhaustive_branch(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);

}  // namespace corvalune::discover
