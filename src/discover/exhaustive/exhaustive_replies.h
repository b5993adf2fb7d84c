#pragma once
// The reply records of the list-answer stages (extraction and its recovery readers, set composition, the
// member audits, the content screen, single-span sufficiency, the speaker span, passage composition and
// residual spans) and their readers. Every reader is the one tolerant reading of a stage reply
// (reply_fields.h): records are read by field name or, where given as an array, by field order; a
// missing field is empty, a field of another JSON type or a field given twice makes the reply unreadable
// ("no JSON object in reply" when it has no "{" at all).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct PassageCoverageDecision {
  std::string id;
  ReplyWord<kPassageDecisionWords> decision;
  std::string quote, reason;
  bool operator==(const PassageCoverageDecision&) const = default;
};
// "qualify-passages", "qualify-passages-coverage-recovery", "qualify-passages-residual" and their retries.
struct PassageCoverageReply {
  std::vector<std::string> reviewed;
  std::vector<PassageCoverageDecision> passages;
  std::string reason;
  bool operator==(const PassageCoverageReply&) const = default;
};
Result<PassageCoverageReply> parse_passage_coverage_reply(std::string_view reply);

// "verify-exhaustive-set-member" and "confirm-overview-row" with their retries.
struct ExhaustiveMemberReply {
  std::string decision, span_id, quote;
  ReplyWord<kMembershipWords> membership;
  std::string evidence_claim, reason;
  bool operator==(const ExhaustiveMemberReply&) const = default;
  static Result<ExhaustiveMemberReply> from_reply(std::string_view reply);
};

// "verify-exhaustive-set", "verify-exhaustive-set-confirm": a null count reads as 0, a null quote as "".
struct ExhaustiveSetReply {
  std::vector<std::string> reviewed, members;
  std::uint64_t announced_count = 0;
  std::string count_quote, reason;
  bool operator==(const ExhaustiveSetReply&) const = default;
  static Result<ExhaustiveSetReply> from_reply(std::string_view reply);
};

// "verify-exhaustive-content" and its retry: both lists are required.
struct ExhaustiveContentScreenReply {
  std::vector<std::string> reviewed, members;
  bool operator==(const ExhaustiveContentScreenReply&) const = default;
  static Result<ExhaustiveContentScreenReply> from_reply(std::string_view reply);
};

// "verify-single-exhaustive-sufficiency" and its "-confirm" challenge.
struct ExhaustiveSufficiencyReply {
  std::string decision, reason;
  bool operator==(const ExhaustiveSufficiencyReply&) const = default;
  static Result<ExhaustiveSufficiencyReply> from_reply(std::string_view reply);
};

// "verify-speaker-bound-span" and its retry.
struct SpeakerBoundSpanReply {
  std::string decision, span_id, reason;
  bool operator==(const SpeakerBoundSpanReply&) const = default;
  static Result<SpeakerBoundSpanReply> from_reply(std::string_view reply);
};

// "verify-passage-composition", its "-confirm" stage and their retries.
struct CompositionReply {
  std::string decision, quote, derived_answer, derivation, evidence_claim, predicate_alignment,
      population_alignment, value_role, counterfactual, counterexample, reason;
  bool operator==(const CompositionReply&) const = default;
  static Result<CompositionReply> from_reply(std::string_view reply);
};

struct ResidualSpanRecoveryDecision {
  std::string id;
  ReplyWord<kMembershipWords> decision;  // member or not_member
  bool operator==(const ResidualSpanRecoveryDecision&) const = default;
};
// "qualify-passages-residual-spans" and its retry.
struct ResidualSpanRecoveryReply {
  std::vector<std::string> reviewed;
  std::vector<ResidualSpanRecoveryDecision> decisions;
  std::string reason;
  bool operator==(const ResidualSpanRecoveryReply&) const = default;
  static Result<ResidualSpanRecoveryReply> from_reply(std::string_view reply);
};

}  // namespace corvalune::discover
