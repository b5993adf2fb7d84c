#pragma once
// The reply records the answer verification stages share, the reading of a reviewer's decision word, the
// readers that turn a model reply into a record, and the host's verdict rules. Every reader takes the
// reply the tolerant way (first balanced object, else from the first "{", closed when cut off, then with
// backslash-quotes undone) and reads the record by field name: an absent field is the empty text, a
// field of another JSON type or a field given twice makes the reply unreadable, other keys are ignored.
// The verdict rules never trust a decision word alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/state_contract.h"
#include "discover/words/verification_words.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover {

using dialogue_graph::ClaimAlignmentReply;
using dialogue_graph::SpanDecision;

// A reviewer's decision word and its past tense.
inline constexpr Vocabulary<SpanDecision, 6> kSpanDecisionWords{{{
    {SpanDecision::keep, "KEEP"},
    {SpanDecision::replace, "REPLACE"},
    {SpanDecision::reject, "REJECT"},
    {SpanDecision::keep, "KEPT"},
    {SpanDecision::replace, "REPLACED"},
    {SpanDecision::reject, "REJECTED"},
}}};

// A reviewer's decision as its reply wrote it, read once: its first word, see parse_span_decision.
using SpanDecisionWord = ReplyWord<kSpanDecisionWords, WordFold::first_word>;

// The first white-space separated word with ASCII punctuation taken off its ends, upper-cased: KEEP or
// KEPT keep, REPLACE or REPLACED replace, REJECT or REJECTED reject, anything else unknown.
SpanDecision parse_span_decision(std::string_view decision);
// The decision the word names; unknown for a word outside the table.
inline SpanDecision decision_of(const SpanDecisionWord& word) {
  return word.value().value_or(SpanDecision::unknown);
}

struct AnswerSpanReply {
  SpanDecisionWord decision;
  std::string span_id, quote, quote_claim;
  RelationshipWord relationship;
  CounterfactualWord counterfactual;
  SubjectAlignmentWord subject_alignment;
  PredicateAlignmentWord predicate_alignment;
  ValueRoleWord value_role;
  std::string quote_kind, reason;
  // No reply sets it; the evidence-claim chain keeps the description's identity text here.
  std::string identity;
  bool operator==(const AnswerSpanReply&) const = default;

  static Result<AnswerSpanReply> from_reply(std::string_view reply);
  // Never fails: a KEEP without a quote keeps `quote`; an unreadable reply becomes a record whose decision
  // is the whole reply and whose quote is `quote`.
  static AnswerSpanReply from_reply_or_fallback(std::string_view reply, std::string_view quote);
  SpanDecision verdict() const;
  // With the counted-answer rule: an explicitly approximate KEEP for kind "count" stands.
  SpanDecision verdict_for_kind(std::optional<std::string_view> answer_kind) const;
};

struct ClaimRoleReply {
  SpanDecisionWord decision;
  std::string quote, quote_claim;
  RelationshipWord relationship;
  CounterfactualWord counterfactual;
  TemporalFitWord temporal_fit;
  std::string reason;
  bool operator==(const ClaimRoleReply&) const = default;
  static std::optional<ClaimRoleReply> from_reply(std::string_view reply, std::string_view proposed_quote);
};

struct SubjectIdentityAlignmentReply {
  IdentityDecisionWord decision;
  std::string reason;
  bool operator==(const SubjectIdentityAlignmentReply&) const = default;
  static Result<SubjectIdentityAlignmentReply> from_reply(std::string_view reply);
};

// The description of what one quotation claims ("verify-evidence-claim", "-review"; the minimal stage
// fills only quote and evidence_claim).
struct EvidenceClaimReply {
  std::string quote, evidence_claim, identity_evidence, subject, predicate, object_or_value, timeframe,
      modality;
  ReplyWord<kClaimPrecisionWords> precision;
  bool operator==(const EvidenceClaimReply&) const = default;
  // Also a JSON array of the nine fields in this order; the five decomposition fields may be arrays of
  // strings (trimmed, empty ones dropped, joined by "; ").
  static Result<EvidenceClaimReply> from_reply(std::string_view reply);
  // Only quote and evidence_claim, both strings.
  static Result<EvidenceClaimReply> minimal_from_reply(std::string_view reply);
  // identity_evidence trimmed, else subject trimmed.
  std::string identity_text() const;
};

// How a contextual claim's quotation relates to its antecedent.
enum class ContextRelation : std::uint8_t {
  sentence_only,
  question_answer,
  explicit_assignment,
  cause,
  membership,
  mechanism,
  other_explicit,
};
inline constexpr Vocabulary<ContextRelation, 7> kContextRelationWords{{{
    {ContextRelation::sentence_only, "sentence_only"},
    {ContextRelation::question_answer, "question_answer"},
    {ContextRelation::explicit_assignment, "explicit_assignment"},
    {ContextRelation::cause, "cause"},
    {ContextRelation::membership, "membership"},
    {ContextRelation::mechanism, "mechanism"},
    {ContextRelation::other_explicit, "other_explicit"},
}}};

struct EvidenceContextClaimReply {
  std::string quote, antecedent_quote;
  std::optional<ContextRelation> relation;  // trimmed and ASCII-lower-cased; none: a word outside the table
  std::string contextual_claim;
  bool operator==(const EvidenceContextClaimReply&) const = default;
  static Result<EvidenceContextClaimReply> from_reply(std::string_view reply);
};

struct ScalarValueSelection {
  std::uint64_t first_word = 0, last_word = 0;
  std::string value_relation;
  bool operator==(const ScalarValueSelection&) const = default;
  static Result<ScalarValueSelection> from_reply(std::string_view reply);
};

struct FixedScalarVerdict {
  std::string meaning, reason;
  std::optional<dialogue_graph::CheckVerdict> verdict;  // none: a word outside the table
  bool operator==(const FixedScalarVerdict&) const = default;
  static Result<FixedScalarVerdict> from_reply(std::string_view reply);
};

// The required-kind extraction's reply ("verify", "verify-review").
struct VerifyReply {
  ExtractionVerdictWord verdict;
  std::string required_kind, quote_kind, quote, reason;
  bool operator==(const VerifyReply&) const = default;
  static Result<VerifyReply> from_reply(std::string_view reply);
  // The verdict is EMPTY in any letter case and the trimmed quote is empty.
  bool is_empty() const;
};

// "reconcile-state": `evidence` may be one key given as a text.
struct StateReconciliationReply {
  ReplyWord<kStateIntentWords> intent;
  ReplyWord<kReconcileWords, WordFold::upper> decision;
  std::vector<std::string> evidence;
  std::string reason, intent_quote, supersession_quote;
  bool operator==(const StateReconciliationReply&) const = default;
  static Result<StateReconciliationReply> from_reply(std::string_view reply);
};

// "verify-revision-pair": all four fields are required.
struct RevisionPairReply {
  ReplyWord<kRevisionWords, WordFold::exact> decision;
  std::string old_quote, new_quote, revision_quote;
  bool operator==(const RevisionPairReply&) const = default;
  static Result<RevisionPairReply> from_reply(std::string_view reply);
};

// "verify-atomic-span-selection" and its retry.
struct AtomicSpanSelectionReply {
  ReplyWord<kSelectionWords, WordFold::upper> decision;
  std::string span_id, reason;
  bool operator==(const AtomicSpanSelectionReply&) const = default;
  static Result<AtomicSpanSelectionReply> from_reply(std::string_view reply);
};

// "verify-direct-scalar-recovery-select": the one `quote` field.
Result<std::string> parse_direct_scalar_reply(std::string_view reply);

// The claim-alignment record read the tolerant way.
Result<ClaimAlignmentReply> claim_alignment_from_reply(std::string_view reply);

// The table of the strict span verdict: a supporting decision stands only with counterfactual
// "impossible", relationship "direct" or "entailed" and both quote and claim filled.
SpanDecision resolve_span_verdict(const SpanDecisionWord& decision, std::string_view quote,
                                  std::string_view quote_claim, const RelationshipWord& relationship,
                                  const CounterfactualWord& counterfactual);
// The claim-role rule: dates and confirmations may keep a partial temporal fit.
SpanDecision answer_span_reply_verdict(const ClaimRoleReply& reply, std::optional<std::string_view> answer_kind);
// The answer-span reply with the fallback, the reply text released afterwards.
AnswerSpanReply read_span_reply(std::string reply, std::string_view proposed_quote);

}  // namespace corvalune::discover
