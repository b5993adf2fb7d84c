#pragma once
// Why a candidate passage was not kept for a branch. Every stage that drops a candidate records it
// through record_dropped_passage with an outcome code; the code fixes the reason text, the verdict and
// the gate the run view shows. A key keeps the first reason recorded for it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;

using DiscardedPassage = DiscardedEvidence;

struct DropOutcome {
  std::string_view reason;
  DiscardVerdict verdict;
  DiscardGate gate;
};

// Outcome codes (the index into the table of dropped_passages.cpp).
inline constexpr int kDropOutsideTimeframe = 0;
inline constexpr int kDropTooShort = 1;
inline constexpr int kDropCompactionScreen = 2;
inline constexpr int kDropCompactionBudget = 3;
inline constexpr int kDropRecordingScreen = 4;
inline constexpr int kDropPassageScreen = 5;
inline constexpr int kDropRecordingOffSubject = 6;
inline constexpr int kDropNotCitedByRecordings = 7;
inline constexpr int kDropBranchMissing = 17;
inline constexpr int kDropNotCited = 18;
inline constexpr int kDropNotReverified = 19;
inline constexpr int kDropSimilarityNotNeeded = 20;
inline constexpr int kDropReplacedByLaterState = 21;
inline constexpr int kDropSubjectRejected = 16;
inline constexpr int kDropOverviewNonSubstantive = 9;
inline constexpr int kDropNotSurvivedExhaustive = 14;
inline constexpr int kDropRelationUnresolved = 24;

// The outcome of a code 0 to 24; none for any other code.
std::optional<DropOutcome> drop_outcome(int code);

// Appends the passage of `key` to the branch's discarded list with the code's outcome, unless the key
// names no passage of the run, the branch does not exist, the code is unknown, or the key is already
// listed for the branch.
void record_dropped_passage(RunContext& run, std::uint64_t branch, const std::string& key, int code);

// Removes the branch's records of the given keys (they became the branch's evidence again).
void clear_dropped_passages(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);

// The branch's records as (key, outcome code), in recording order: how tests and the fuzzer see them.
std::vector<std::pair<std::string, int>> dropped_outcome_codes(const RunContext& run, std::uint64_t branch);

}  // namespace corvalune::discover
