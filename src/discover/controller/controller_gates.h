#pragma once
// The controller's saved steps and the read-only gates over the branch ledger that decide whether an
// ANSWER may be taken, with the text that turns an agent-run failure into the controller's failure.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {

struct RunContext;

// Whether a branch meets its frozen contract (the run-status rules decide it).
using ContractCheck = std::function<bool(const RunContext& run, std::uint64_t branch)>;

// One research_controller_steps row (step number plus the run's step offset) and every branch's
// exhaustive_checked flag, in one immediate transaction: a failure writes nothing of the step.
Result<void> save_controller_step(RunContext& run, std::uint64_t step, std::string_view action,
                                  std::optional<std::uint64_t> branch_index,
                                  const std::optional<std::string>& query,
                                  const std::optional<std::string>& need,
                                  std::span<const std::int64_t> recording_ids,
                                  std::span<const std::string> evidence_keys);

// The accepted keys of all branches in branch order, repeats kept.
std::vector<std::string> accepted_evidence_keys(const RunContext& run);
// Every list passage branch with a requirement is supported, conflicting or already checked.
bool exhaustive_coverage_closed(const RunContext& run);
// The ledger holds an independently verified partial fact that may be answered with its limitation.
bool partial_fact_ready(const RunContext& run, const ContractCheck& contract_met);
// At least one branch, and every branch is a passage branch left missing, without accepted keys, whose
// candidate an independent review rejected.
bool only_rejected_candidates(const RunContext& run);
// Whether the act is one of the twelve discussion acts.
bool is_discussion_act(ClaimAct act);

// The agent runtime's name, as the controller's protocol texts begin.
inline constexpr std::string_view kAgentRuntimeName = "Host agent";
// "{runtime} run protocol error: {error}".
base::Sentence agent_run_error_text(std::string_view error);

}  // namespace corvalune::discover
