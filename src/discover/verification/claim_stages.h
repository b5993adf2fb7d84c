#pragma once
// The independent readers of the evidence-claim chain, each a model stage whose reply the host checks:
// the description of what a quotation claims (never shown the question), the identity comparison of a
// frozen subject with the dialogue's identity words, the contextual claim a short quotation makes in its
// dialogue, and the judge that compares a frozen description with the branch's frozen contract. The
// judge's labels become a verdict by fixed host rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discover/run/span_replies.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {

struct RunContext;

// --- Description ---
// "verify-evidence-claim" (and its review); when both fail and no identity is required,
// "verify-evidence-claim-minimal". None when no reply passes the host checks.
std::optional<EvidenceClaimReply> describe_evidence_claim(RunContext& run, std::string_view quotation,
                                                          std::string_view dialogue, bool explicit_member,
                                                          bool identity_required);
// The user message of both description stages.
std::string description_message(std::string_view quotation, std::string_view dialogue, bool explicit_member);
// The host checks of a full description, in order; true when the reply passes.
bool description_acceptable(const EvidenceClaimReply& reply, std::string_view quotation, std::string_view dialogue,
                            bool identity_required);

enum class IdentityTag : std::uint8_t { same, different, unknown };
struct IdentityDecision {
  IdentityTag tag = IdentityTag::unknown;
  std::string reason;  // trimmed, at most 240 characters
  bool operator==(const IdentityDecision&) const = default;
};
// "verify-subject-identity" (and its retry); none after two attempts without a valid decision.
std::optional<IdentityDecision> compare_subject_identity(RunContext& run, std::string_view anchor,
                                                         std::string_view identity_text);

// --- Contextual claim ---
struct ContextualClaim {
  std::string quote, antecedent_quote;
  ContextRelation relation = ContextRelation::other_explicit;
  std::string contextual_claim;
  bool operator==(const ContextualClaim&) const = default;
};
std::optional<ContextualClaim> contextual_claim_of(RunContext& run, std::string_view quotation,
                                                   std::string_view dialogue, std::optional<ClaimAct> claim_act);
// The host checks of a contextual claim reply, in order.
bool context_claim_acceptable(const EvidenceContextClaimReply& reply, std::string_view quotation,
                              std::string_view dialogue);

// --- Claim alignment ---
enum class AlignmentVerdict : std::uint8_t { keep, reject, unresolved };
// The host's verdict from the judge's closed labels (the decision word alone never keeps).
AlignmentVerdict claim_alignment_verdict(const ClaimAlignmentReply& reply, bool subject_required);

// The branch's frozen contract as the judge is shown it.
struct AlignmentContract {
  std::string question;
  std::string requirement;
  std::string claim_template;
  AnswerKind answer_kind = AnswerKind::other;  // other when the branch has none
  std::string binding_mode;
  std::string anchor;
  bool single_branch = false;
};
std::string claim_alignment_message(const AlignmentContract& contract, const EvidenceClaimReply& description,
                                    bool host_binding);
// One "verify-claim-alignment" attempt (review: "-review" with the review note); the host subject binding,
// when given, overrides the subject factor and fills an empty reason. None when the call or reading fails.
std::optional<ClaimAlignmentReply> claim_alignment_attempt(RunContext& run, const AlignmentContract& contract,
                                                           const std::string& message, bool review,
                                                           const std::optional<std::string>& host_binding);
// The message of "verify-context-claim-alignment"; for a source-backed fact it is the correspondence
// message instead.
std::string context_alignment_message(const AlignmentContract& contract, std::string_view proposition,
                                      std::string_view identity_text, bool source_backed, bool host_binding);
// "verify-context-claim-alignment", at most twice; the reply is returned without the host override.
std::optional<ClaimAlignmentReply> context_claim_alignment(RunContext& run, const AlignmentContract& contract,
                                                           const std::string& message, bool subject_required);

}  // namespace corvalune::discover
