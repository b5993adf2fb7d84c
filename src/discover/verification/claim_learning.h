#pragma once
// The two traces a verified quotation leaves beyond its verdict: a claim-evidence relation on its branch
// (what the quotation was judged to claim and how that relates to the frozen contract; saved with the
// branch), and, when its description is rich enough, a remembered claim in the memory ledger that later
// runs can recall. Remembering never changes a verdict: a failure is one diagnostic line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/run/span_replies.h"
#include "discover/run/verification_state.h"
#include "memory/proposal.h"

namespace corvalune::discover {

struct RunContext;

// A branch keeps at most this many relations unless all of them are support or refute.
inline constexpr std::size_t kRelationListLimit = 12;
inline constexpr std::size_t kLearnedQuoteLimit = 640;
inline constexpr std::size_t kLearnedSourceLimit = 8;

// The keys, in order, whose passage's normalised plain text contains the normalised quotation.
std::vector<std::string> claim_keys_containing_quote(const RunContext& run, std::span<const std::string> keys,
                                                     std::string_view quotation);
// Builds the relation (support, refute, neutral or unresolved from the outcome) and replaces the branch's
// relation for the same keys and quotation, or appends it (dropping the oldest neutral or unresolved one
// when the list was full).
void record_claim_relation(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                           std::string_view quotation, ClaimOutcomeTag outcome,
                           const std::optional<AnswerSpanReply>& record);
// The proposal a verified description becomes; none when it is not to be learned (blank predicate, a
// quotation that is blank or too long, not found in exactly one recording).
std::optional<memory::Proposal> verified_claim_proposal(const RunContext& run, const EvidenceClaimReply& description,
                                                        std::string_view quotation, std::span<const std::string> keys);
// Learns the proposal into the memory ledger when the run learns claims.
void learn_verified_claim(RunContext& run, const EvidenceClaimReply& description, std::string_view quotation,
                          std::span<const std::string> keys);
// "evidence-claim-v1:" and the SHA-256 of the description stage's instruction.
std::string evidence_claim_protocol();

}  // namespace corvalune::discover
