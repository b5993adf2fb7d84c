#pragma once
// The working state of one list-branch qualification: the fixed texts of the branch, the candidates as
// they are found, the flags that decide whether the branch can end settled, and the evidence keys each
// step drops with the reason a passage outcome reports. Discarded when the qualification ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discover/run/exhaustive_state.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {

struct ExhaustiveWork {
  std::uint64_t branch = 0;
  std::vector<std::string> keys;  // the candidate evidence keys, in candidate order
  std::string label, requirement, hint, claim_template;
  std::optional<ClaimAct> claim_act;
  std::optional<std::string> answer_kind;
  bool follow_up_round = false;  // the branch was qualified before

  std::vector<ExhaustiveCandidate> candidates;
  bool coverage_complete = true;
  bool content_screen_established = true;
  bool member_set_settled = true;
  bool composition_applies = true;
  bool composition_established = false;
  bool count_confirmed = false;
  std::size_t confirmed_count = 0;
  bool speaker_binding = false;
  std::vector<ExhaustiveCandidate> accepted;
  std::vector<DerivedValue> derived;
  bool single_span_complete = false;
  std::optional<std::string> status_override, last_reason;

  std::set<std::string> late_finding_keys;
  std::set<std::string> no_candidate, speaker_rejected, speaker_unavailable, relation_unavailable, removed;
};

}  // namespace corvalune::discover
