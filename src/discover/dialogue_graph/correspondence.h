#pragma once
// Fact correspondence: does the fact a supporting exchange describes answer the branch's frozen question?
// One stage compares the question with the fact and its canonical conversation and returns a
// correspondence (what the exchange measures against what the question asks) and three named checks;
// the host re-grounds every cited turn, enforces coherence and derives the claim-alignment verdict
// itself. A kept verdict then passes the statement status and time audit, which may lower it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discover/dialogue_graph/dialogue_run.h"
#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/packet.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/state_contract.h"

namespace corvalune::discover::dialogue_graph {

// What the check reads of the run for one branch.
struct CorrespondenceContext {
  std::string question;                       // the run's question as asked
  std::optional<std::string> branch_request;  // the branch's frozen request text
  StateContract contract = StateContract::unresolved();
};

// The comparison instruction of the variant, with the time sentence replaced when the contract asks for
// a fact period.
std::string correspondence_instruction(bool question_variant, const StateContract& contract);

std::optional<ClaimAlignmentReply> check_fact_correspondence(DialogueRun& run, const CorrespondenceContext& context,
                                                             const TurnPacket& packet, std::string_view candidate,
                                                             const SupportingExchange& exchange, std::string message,
                                                             bool independent_binding_same,
                                                             const std::optional<std::string>& subject_anchor,
                                                             std::optional<std::uint64_t> branch_index);

}  // namespace corvalune::discover::dialogue_graph
