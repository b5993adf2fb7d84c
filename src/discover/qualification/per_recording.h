#pragma once
// Per-recording values of a single-fact branch: when each meeting, team or project states its own value
// and no passage says one replaces another, the branch keeps one verified value per recording (at most
// three) instead of a conflict, and answer writing states each value with its recording.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discover/run/branch_evidence.h"
#include "discover/run/verification_state.h"

namespace corvalune::discover {

struct RunContext;

struct RecordingGroup {
  std::int64_t recording_id = 0;
  std::vector<std::string> keys;
  bool operator==(const RecordingGroup&) const = default;
};

// The keys grouped by their passage's recording, in order of first appearance; unknown keys skipped.
std::vector<RecordingGroup> group_keys_by_recording(const RunContext& run, std::span<const std::string> keys);
// One direct-support value per recording of the branch's accepted keys, handed to the marking.
bool detect_values_per_recording(RunContext& run, std::uint64_t branch);
// With two or more values, the branch becomes supported with its first three values; with fewer its
// earlier list is removed and false returned.
bool mark_values_per_recording(RunContext& run, std::uint64_t branch, std::vector<PerRecordingValue> values);
// The first support relation with a key in `keys` and a non-blank quote.
std::optional<ClaimEvidenceRelationView> first_relation_value_for_keys(
    std::span<const ClaimEvidenceRelationView> relations, std::span<const std::string> keys);

}  // namespace corvalune::discover
