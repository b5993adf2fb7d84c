#pragma once
// The evidence-claim verification chain: before a quotation may stand as evidence for a branch, the host
// proves with independent readers (who never see each other's answers, and the first never the
// question) that what the quotation claims in its own dialogue fills the branch's frozen contract.
// Describe the quotation, learn the description, compare identities or bind a contextual referent, align
// the description with the contract, for some branches re-check through the dialogue, finish the verdict
// by host rules, then record the claim relation, cache the verdict and learn. The verdict cache lives as
// long as the run: the same quotation under the same contract and dialogue costs no model call again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discover/run/verification_state.h"

namespace corvalune::discover {

struct RunContext;

// Never fails: every failure inside is an unresolved outcome.
EvidenceClaimOutcome verify_evidence_claim(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                                           std::string_view claim_template, std::string_view quotation,
                                           std::string_view fallback_dialogue,
                                           std::optional<std::string_view> answer_kind,
                                           std::optional<std::string_view> subject_anchor);

// The question-answer claim the host builds when the quotation directly follows a question in the
// dialogue ("In the canonical dialogue, the exact answer … immediately answers the explicit question …");
// none when the dialogue does not show that shape.
std::optional<std::string> host_question_answer_claim(std::string_view quotation, std::string_view dialogue);

}  // namespace corvalune::discover
