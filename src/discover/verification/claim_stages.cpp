/*
 * Runs the model readers that describe a quotation, compare identities, derive a contextual claim
 * and judge alignment, and lets the host decide what a reply is worth. The readers that loop build
 * their message once, add a note on the second attempt and count a failed call or an unreadable
 * reply as a spent attempt. An empty result therefore means no usable reply, not a negative
 * answer. The description comes first, since its fields fill the alignment message, and
 * claim_alignment_verdict later turns the judge's labels into a verdict.
 */
#include "discover/verification/claim_stages.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/run/run_context.h"
#include "discover/verification/scalar_role.h"
#include "discover/run/stage_helpers.h"
#include "discover/verification/verification_texts.h"
#include "discover/words/verification_words.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

namespace vt = verification_texts;
using source_validation::normalize_text;

constexpr float kTemperature = 0.1f;

// Counts with scalar_count rather than size(), so a limit means characters and not UTF-8 bytes:
// 480 letters of two bytes each still fit a limit of 480.
bool within(std::string_view text, std::size_t limit) {
  return base::scalar_count(text) <= limit;
}

// The quote the reader copied lies in the dialogue and holds the supplied quotation.
bool quote_copied(std::string_view quote, std::string_view quotation, std::string_view dialogue) {
  // Both sides go through normalize_text before the search, so differences it levels out don't
  // fail a copy. An empty quote has to be refused first, because find with an empty string
  // succeeds at position 0 and would pass the dialogue test.
  const std::string copied = normalize_text(quote);
  return !copied.empty() && normalize_text(dialogue).find(copied) != std::string::npos &&
         copied.find(normalize_text(quotation)) != std::string::npos;
}

bool has_template_marker(std::string_view field) {
  // The markers are written in lower case because the field is lowered first; a marker added with
  // a capital would never match. "<IM_START" becomes "<im_start" and is caught by "<im_".
  const std::string lower = base::ascii_lower(field);
  for (std::string_view marker : {"<tool_call", "<channel|", "```", "<|turn", "<|im_"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> reply_text(const StageOutcome& outcome) {
  if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
  return outcome.text;
}

std::string_view alignment_prompt(AnswerKind kind) {
  return is_scalar(kind) ? vt::kAlignmentScalarPrompt : vt::kAlignmentGeneralPrompt;
}

}  // namespace

std::string description_message(std::string_view quotation, std::string_view dialogue, bool explicit_member) {
  std::string message;
  if (explicit_member) message = std::string(vt::kExplicitMemberParagraph) + "\n\n";
  message += "Supplied exact candidate: " + std::string(quotation) + "\n\nCanonical dialogue:\n" +
             std::string(dialogue);
  return message;
}

bool description_acceptable(const EvidenceClaimReply& reply, std::string_view quotation, std::string_view dialogue,
                            bool identity_required) {
  if (!quote_copied(reply.quote, quotation, dialogue)) return false;
  if (base::is_blank(reply.evidence_claim)) return false;
  // Holds pointers into reply, so nothing is copied and the table is valid only while reply lives.
  // A field listed here gets both the length and the markup check, and nothing is shortened to
  // fit.
  const std::array<std::pair<const std::string*, std::size_t>, 9> limits{{{&reply.quote, 480},
                                                                          {&reply.evidence_claim, 480},
                                                                          {&reply.identity_evidence, 160},
                                                                          {&reply.subject, 240},
                                                                          {&reply.predicate, 240},
                                                                          {&reply.object_or_value, 240},
                                                                          {&reply.timeframe, 160},
                                                                          {&reply.modality, 160},
                                                                          {&reply.precision.text(), 32}}};
  for (const auto& [field, limit] : limits) {
    if (!within(*field, limit)) return false;
  }
  for (const auto& limit : limits) {
    if (has_template_marker(*limit.first)) return false;
  }
  if (!reply.precision.value()) return false;
  if (identity_required) {
    // The identity goes into a later comparison, so its normalised text must occur in the dialogue
    // and not just in the reader's words. An empty one is refused separately, since find would
    // report it as present.
    const std::string identity = normalize_text(reply.identity_text());
    if (identity.empty() || normalize_text(dialogue).find(identity) == std::string::npos) return false;
  }
  return true;
}

// Makes at most three calls: a description, a review and a minimal description. The first reply
// that passes is returned at once.
std::optional<EvidenceClaimReply> describe_evidence_claim(RunContext& run, std::string_view quotation,
                                                          std::string_view dialogue, bool explicit_member,
                                                          bool identity_required) {
  const std::string message = description_message(quotation, dialogue, explicit_member);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "verify-evidence-claim" : "verify-evidence-claim-review";
    std::string user = message;
    if (attempt == 1) user += vt::kEvidenceClaimReviewNote;
    const auto text = reply_text(run_json_stage(run, label, vt::kEvidenceClaimPrompt, std::move(user), 224, kTemperature));
    if (!text) continue;
    auto reply = EvidenceClaimReply::from_reply(*text);
    if (reply && description_acceptable(*reply, quotation, dialogue, identity_required)) return std::move(*reply);
  }
  // The minimal reply is not checked for identity evidence, so it can't stand in where an identity
  // has to be compared next.
  if (identity_required) return std::nullopt;
  const auto text = reply_text(run_json_stage(run, "verify-evidence-claim-minimal", vt::kEvidenceClaimMinimalPrompt,
                                              message, 224, kTemperature));
  if (!text) return std::nullopt;
  auto reply = EvidenceClaimReply::minimal_from_reply(*text);
  if (!reply || !quote_copied(reply->quote, quotation, dialogue) || base::is_blank(reply->evidence_claim) ||
      !within(reply->evidence_claim, 480))
    return std::nullopt;
  return std::move(*reply);
}

// Only a failed call, an unreadable reply or an invalid word leads to the second attempt. Unknown
// is a valid answer and returns at once, so a caller must tell it from none: verify_evidence_claim
// rejects on the first and stays unresolved on the second.
std::optional<IdentityDecision> compare_subject_identity(RunContext& run, std::string_view anchor,
                                                         std::string_view identity_text) {
  const std::string message =
      "Frozen identity: " + std::string(anchor) + "\nLiteral recording identity: " + std::string(identity_text);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "verify-subject-identity" : "verify-subject-identity-retry";
    std::string user = message;
    if (attempt == 1) user += vt::kSubjectIdentityRetryNote;
    const auto text = reply_text(run_json_stage(run, label, vt::kSubjectIdentityPrompt, std::move(user), 128, kTemperature));
    if (!text) continue;
    const auto reply = SubjectIdentityAlignmentReply::from_reply(*text);
    if (!reply) continue;
    const auto decision = reply->decision.value();
    if (!decision) continue;
    IdentityTag tag = IdentityTag::unknown;
    switch (*decision) {
      case IdentityWord::same:
        tag = IdentityTag::same;
        break;
      case IdentityWord::different:
        tag = IdentityTag::different;
        break;
      case IdentityWord::unknown:
        tag = IdentityTag::unknown;
        break;
    }
    return IdentityDecision{tag, base::shorten_with_ellipsis(base::trim(reply->reason), 240)};
  }
  return std::nullopt;
}

bool context_claim_acceptable(const EvidenceContextClaimReply& reply, std::string_view quotation,
                              std::string_view dialogue) {
  // The antecedent may be blank. When given, it must match the dialogue and must not lie within
  // the quotation, since words already in the candidate add no context.
  if (!base::is_blank(reply.antecedent_quote) &&
      (!source_validation::quote_matches_source(reply.antecedent_quote, dialogue) ||
       token_sequence_within(reply.antecedent_quote, quotation)))
    return false;
  if (!quote_copied(reply.quote, quotation, dialogue)) return false;
  if (!reply.relation) return false;
  return !base::is_blank(reply.contextual_claim) && within(reply.contextual_claim, 480);
}

// Returns a claim only for a relation that reaches beyond the sentence itself. A sentence_only
// reply is never returned, and if both attempts end without a claim, contextual_road goes on to
// host_question_answer_claim.
std::optional<ContextualClaim> contextual_claim_of(RunContext& run, std::string_view quotation,
                                                   std::string_view dialogue, std::optional<ClaimAct> claim_act) {
  const std::string message =
      "Supplied exact candidate: " + std::string(quotation) + "\n\nCanonical dialogue:\n" + std::string(dialogue);
  bool audit_sentence_only = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string user = message;
    std::string_view label = "verify-evidence-context-claim";
    if (attempt == 1) {
      label = "verify-evidence-context-claim-review";
      user += audit_sentence_only ? vt::kSentenceOnlyAuditNote : vt::kContextClaimRetryNote;
    }
    const auto text = reply_text(run_json_stage(run, label, vt::kContextClaimPrompt, std::move(user), 160, kTemperature));
    if (!text) continue;
    const auto reply = EvidenceContextClaimReply::from_reply(*text);
    if (!reply) continue;
    const auto relation = reply->relation;
    // Set from the first reply before it is checked, so a sentence_only reply that fails the host
    // checks still gets the audit note. A failed call leaves it false and gives the ordinary retry
    // note.
    if (attempt == 0) audit_sentence_only = relation == ContextRelation::sentence_only;
    if (!context_claim_acceptable(*reply, quotation, dialogue) || !relation ||
        relation == ContextRelation::sentence_only)
      continue;
    ContextualClaim claim{reply->quote, reply->antecedent_quote, *relation, reply->contextual_claim};
    // For an objection that answers a question, the reader's wording is replaced by a sentence
    // built from the two quotes. Antecedent "Can we ship Friday?" and quote "Not yet" give "The
    // dialogue asks 'Can we ship Friday?' and answers 'Not yet'."
    if (claim_act == ClaimAct::objection_or_pushback && relation == ContextRelation::question_answer &&
        !base::is_blank(reply->antecedent_quote))
      claim.contextual_claim = "The dialogue asks '" + base::collapse_white_space(reply->antecedent_quote) +
                               "' and answers '" + base::collapse_white_space(reply->quote) + "'.";
    return claim;
  }
  return std::nullopt;
}

// Combines the decision word with three factors. A keep whose subject is different is rejected
// when a subject is required but can stand when none is, because subject_fits is then true
// whatever the word says. The subject word must be a known one in both cases.
AlignmentVerdict claim_alignment_verdict(const ClaimAlignmentReply& reply, bool subject_required) {
  const SubjectAlignmentWord subject(reply.subject_alignment);
  const PredicateAlignmentWord predicate(reply.predicate_alignment);
  const ValueRoleWord value(reply.value_role);
  const bool known = subject.value() && predicate.value() && value.value();
  const bool subject_fits = !subject_required || subject == SubjectAlignment::same;
  const bool predicate_fits = predicate == PredicateAlignment::same || predicate == PredicateAlignment::entailed;
  const bool requested = value == ValueRole::requested_slot;
  switch (parse_span_decision(reply.decision)) {
    case SpanDecision::keep:
      // A missing or unknown label is not evidence against the claim, so it stays open rather than
      // counting as a failed factor.
      if (!known) return AlignmentVerdict::unresolved;
      if (!subject_fits || !predicate_fits || !requested) return AlignmentVerdict::reject;
      return AlignmentVerdict::keep;
    case SpanDecision::reject:
      // A reject whose own labels all favour the claim contradicts itself, so it is left
      // unresolved, which earns a review round in verify_evidence_claim. With a factor missing or
      // failing, the rejection stands.
      if (known && subject_fits && predicate_fits && requested && direct_relation_counterfactual_impossible(reply))
        return AlignmentVerdict::unresolved;
      return AlignmentVerdict::reject;
    case SpanDecision::replace:
    case SpanDecision::unknown:
      return AlignmentVerdict::unresolved;
  }
  return AlignmentVerdict::unresolved;
}

// The evidence fields are collapsed so that each stays on its own labelled line; a line break
// inside one could look like the start of another. With host_binding the judge is told that the
// subject is settled, matching the override in claim_alignment_attempt.
std::string claim_alignment_message(const AlignmentContract& contract, const EvidenceClaimReply& description,
                                    bool host_binding) {
  const auto c = [](std::string_view text) { return base::collapse_white_space(text); };
  return "Question: " + contract.question + "\nFixed branch requirement: " + contract.requirement +
         "\nFrozen question-only claim template: " + contract.claim_template +
         "\nFrozen answer kind: " + std::string(word_of(contract.answer_kind)) +
         "\nFrozen subject binding mode: " + contract.binding_mode +
         "\nFrozen subject anchor: " + contract.anchor + "\nIndependent host/value-blind subject binding: " +
         (host_binding ? "same" : "not_applicable") + "\n\nImmutable evidence proposition: " +
         c(description.evidence_claim) + "\nCanonical identity evidence: " + c(description.identity_text()) +
         "\nSubject: " + c(description.subject) + "\nPredicate: " + c(description.predicate) +
         "\nObject or value: " + c(description.object_or_value) + "\nTimeframe: " + c(description.timeframe) +
         "\nModality: " + c(description.modality) + "\nPrecision: " + c(description.precision);
}

std::optional<ClaimAlignmentReply> claim_alignment_attempt(RunContext& run, const AlignmentContract& contract,
                                                           const std::string& message, bool review,
                                                           const std::optional<std::string>& host_binding) {
  std::string user = message;
  if (review) user += contract.answer_kind == AnswerKind::confirmation ? vt::kConfirmationReviewNote : vt::kAlignmentReviewNote;
  const auto text = reply_text(run_json_stage(run, review ? "verify-claim-alignment-review" : "verify-claim-alignment",
                                              alignment_prompt(contract.answer_kind), std::move(user), 224,
                                              kTemperature));
  if (!text) return std::nullopt;
  auto reply = claim_alignment_from_reply(*text);
  if (!reply) return std::nullopt;
  // The binding was established without this judge, so the subject word is overwritten before the
  // caller computes a verdict. A keep with subject different then passes the subject factor. The
  // binding's text fills the reason only when the judge gave none.
  if (host_binding) {
    reply->subject_alignment = kSubjectAlignmentWords.word(SubjectAlignment::same);
    if (base::is_blank(reply->reason)) reply->reason = *host_binding;
  }
  return std::move(*reply);
}

std::string context_alignment_message(const AlignmentContract& contract, std::string_view proposition,
                                      std::string_view identity_text, bool source_backed, bool host_binding) {
  std::string message = "Question: " + contract.question + "\n";
  message += contract.single_branch ? std::string(vt::kSingleBranchRequirement)
                                    : "Fixed branch requirement: " + contract.requirement +
                                          "\nFrozen question-only claim template: " + contract.claim_template;
  message += "\nFrozen answer kind: " + std::string(word_of(contract.answer_kind)) + "\nFrozen subject binding mode: " +
             contract.binding_mode + "\nFrozen subject anchor: " + contract.anchor +
             "\nIndependent host/value-blind subject binding: " + (host_binding ? "same" : "not_applicable") +
             "\n\nImmutable evidence proposition: " + std::string(proposition);
  if (!source_backed) {
    message += "\nCanonical identity evidence: " + base::collapse_white_space(identity_text);
  } else if (host_binding) {
    message += "\nHost-established participant frame: " + contract.anchor + std::string(vt::kParticipantFrameTail);
  }
  return message;
}

// A keep is asked again unless its factors and counterfactual bear it out, while another decision
// is taken at the first reading. The subject word is still the judge's own here; dialogue_recheck
// writes the host binding in afterwards.
std::optional<ClaimAlignmentReply> context_claim_alignment(RunContext& run, const AlignmentContract& contract,
                                                           const std::string& message, bool subject_required) {
  std::optional<ClaimAlignmentReply> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string user = message;
    if (attempt == 1) user += vt::kContextAlignmentRetryNote;
    const auto text = reply_text(run_json_stage(run, "verify-context-claim-alignment",
                                                alignment_prompt(contract.answer_kind), std::move(user), 320,
                                                kTemperature));
    if (!text) continue;
    auto reply = claim_alignment_from_reply(*text);
    if (!reply) continue;
    // Kept across attempts so that a failed second call still returns the first reply, which the
    // caller then tests itself.
    last = std::move(*reply);
    const bool clean = claim_alignment_verdict(*last, subject_required) == AlignmentVerdict::keep &&
                       direct_relation_counterfactual_impossible(*last);
    if (clean || parse_span_decision(last->decision) != SpanDecision::keep) return last;
  }
  return last;
}

}  // namespace corvalune::discover
