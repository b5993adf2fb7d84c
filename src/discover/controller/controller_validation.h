#pragma once
// Checking one controller action against the run as it stands this turn: branch statuses and contracts,
// searches already attempted, the cards shown, the run's scope and the retrieval budget. The result is
// an action the loop can execute, or a rejection sentence written for the model. Pure: no model, no
// store, no change to the run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "discover/controller/controller_gates.h"
#include "discover/controller/controller_replies.h"
#include "discover/run/run_view.h"

namespace corvalune::discover {

struct RunContext;
struct ResearchBranch;

inline constexpr std::uint64_t kControllerDecisions = 8;
inline constexpr std::uint64_t kControllerRetrievals = 5;

struct RetrieveAction {
  std::uint64_t branch = 0;
  std::string query;
  std::vector<std::int64_t> recording_ids;
  std::optional<std::string> missing;
  bool operator==(const RetrieveAction&) const = default;
};
struct AnswerAction {
  bool operator==(const AnswerAction&) const = default;
};
struct ClarifyAction {
  std::string prompt;
  std::vector<ClarificationChoice> choices;
  bool operator==(const ClarifyAction&) const = default;
};
struct ExhaustedAction {
  bool operator==(const ExhaustedAction&) const = default;
};
struct AbstainAction {
  bool operator==(const AbstainAction&) const = default;
};
struct InvalidAction {
  std::string reason;
  bool operator==(const InvalidAction&) const = default;
};
using ValidatedAction =
    std::variant<RetrieveAction, AnswerAction, ClarifyAction, ExhaustedAction, AbstainAction, InvalidAction>;

// A passage branch that must list every matching answer.
bool is_exhaustive_passage_branch(const ResearchBranch& branch);

ValidatedAction validate_controller_action(const RunContext& run, const ControllerReply& reply,
                                           std::span<const ControllerCard> cards,
                                           std::span<const std::string> visible_candidate_keys,
                                           std::uint64_t adaptive_retrievals_used,
                                           const ContractCheck& contract_met);

}  // namespace corvalune::discover
