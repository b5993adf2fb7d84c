#pragma once
// What the bounded controller keeps in a run beside the branches: the bookkeeping of list branches still
// to be read, the recordings its retrievals named, the remembered claims it brought in, and the marks
// other stages leave for it (rejected candidates). Also the recording card as the
// controller reads it. The run's worker thread owns all of it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discover/run/run_memory.h"
#include "memory/proposal.h"

namespace corvalune::discover {

// One recording offered to the controller as an R id, with what it shows of the recording.
struct ControllerCard {
  std::string id;  // "R1", "R2" …
  std::string title;
  std::vector<std::string> voices;
  std::vector<std::string> invited;
  std::vector<std::string> retrieved;  // evidence keys admitted from the recording, ascending
  std::vector<std::string> found_by;
  std::optional<std::string> summary;
  std::optional<std::string> origin;
  std::int64_t session_id = 0;
  std::int64_t started_at = 0;
  bool operator==(const ControllerCard&) const = default;
};

struct ControllerRunState {
  // Per list branch, the recordings target choice still wants read before its coverage can close.
  std::map<std::uint64_t, std::set<std::int64_t>> unchecked_recordings;
  // Recordings named by executed retrievals.
  std::set<std::int64_t> searched_recordings;
  // Branches whose candidate an independent review rejected (answer verification writes it).
  std::set<std::uint64_t> rejected_candidate_branches;
  // Set when the run continues from saved evidence; cleared at the first executed retrieval.
  bool continued = false;
  // Set by the resume when the saved attempt ended because the controller repeated an invalid action:
  // repeating one again without new evidence then ends the continued run instead of exhausting it again.
  bool repeated_invalid_action = false;
  // Added to every saved step number (a continued run numbers on).
  std::uint64_t step_offset = 0;
  // The memory ledger frozen for the run; without it nothing is remembered.
  std::optional<MemorySnapshot> memory_snapshot;
  // Branches already asked about remembered claims, and the claim behind each remembered passage.
  std::set<std::uint64_t> memory_consulted_branches;
  std::map<std::string, memory::Proposal> remembered_claims;
};

}  // namespace corvalune::discover
