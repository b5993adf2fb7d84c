#pragma once
// The bounded controller of a research run: at most eight decisions, in each of which the model sees a
// freshly rendered host state and chooses RETRIEVE, ANSWER, CLARIFY or ABSTAIN. The host validates every
// action, repairs or replaces it where it can, executes retrievals itself, records each decision as a
// controller step and ends with exactly one outcome (or a failure text). The model's actions travel as
// calls of three host-declared tools through the controller's agent run, whose message list is the
// action history the model reads.
//
// What the loop needs from retrieval, screening, qualification and the host-state rendering arrives as
// ControllerServices, so the loop depends only on what each of them returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/controller/controller_agent.h"
#include "discover/controller/controller_gates.h"
#include "discover/controller/controller_replies.h"
#include "discover/run/evidence.h"
#include "discover/model/model_client.h"
#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;

// How the controller ended; `cancelled` when the run was cancelled between its decisions (no step is
// saved for it).
struct ControllerOutcome {
  enum class Kind : std::uint8_t { answer, clarify, exhausted, abstain, cancelled };
  Kind kind = Kind::abstain;
  std::string prompt;                        // clarify
  std::vector<ClarificationChoice> choices;  // clarify
};

using BranchKeysStage = std::function<Result<std::vector<std::string>>(RunContext& run, std::uint64_t branch,
                                                                       std::vector<std::string> keys)>;

struct ControllerServices {
  // The recording cards of this decision.
  std::function<Result<std::vector<ControllerCard>>(RunContext& run)> recording_cards;
  // The host state text: decision number, retrievals executed, cards, visible candidate keys per branch and
  // the previous rejection.
  std::function<std::string(const RunContext& run, std::uint64_t decision, std::uint64_t retrievals,
                            std::span<const ControllerCard> cards,
                            const std::vector<std::vector<std::string>>& visible,
                            const std::optional<std::string>& previous_rejection)>
      render_host_state;
  // Transcript search hits for a query, within the given recordings when there are any.
  std::function<Result<std::vector<EvidencePassage>>(
      RunContext& run, std::string_view query, const std::optional<std::vector<std::int64_t>>& recordings,
      std::size_t limit)>
      search;
  // Passages read from named recordings; unset reads them whole through the store.
  std::function<Result<std::vector<EvidencePassage>>(
      RunContext& run, std::span<const std::int64_t> recordings, std::size_t limit)>
      read_recordings;
  // Drops new keys outside the branch's time window.
  BranchKeysStage enforce_timeframe;
  // The keys judged worth reading.
  BranchKeysStage screen;
  // Qualifies the branch with the keys (writing its status and accepted keys) and returns the keys to keep
  // as its candidates.
  BranchKeysStage qualify;
  // Persists a branch after its queries changed.
  std::function<Result<void>(RunContext& run, std::uint64_t branch)> save_branch;
  ContractCheck contract_met;
  // Remembered-source keys for a branch; unset uses the memory ledger.
  std::function<Result<std::vector<std::string>>(RunContext& run, std::uint64_t branch,
                                                 std::span<const std::string> current)>
      remembered_sources;
  // Starts the agent run; unset starts ours.
  std::function<std::unique_ptr<AgentRuntime>()> start_agent;
};

// Runs the controller over the branches' candidate lists (one per branch, possibly fewer, updated in
// place). Every end but a failure saves its step.
Result<ControllerOutcome> run_controller(RunContext& run, std::vector<std::vector<std::string>>& candidates,
                                         const ControllerServices& services);

// The reply of one "controller" stage call: the record, or the error that makes the decision invalid.
Result<ControllerReply> read_controller_stage_reply(const StageOutcome& outcome);

// `first`, then each of `extra` that is neither excluded nor already present.
std::vector<std::string> merge_candidates(std::span<const std::string> first,
                                          std::span<const std::string> extra,
                                          std::span<const std::string> exclude);
// The same keys, order and repeats aside.
bool same_key_set(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace corvalune::discover
