/*
 * Makes a further model attempt at an exact quote when the ordinary attempts ended without an
 * accepted one. A kept attempt record supplies the wording, one stage proposes a literal span, the
 * host checks that it stands in the passages, and separate stages audit it. Success is written to
 * state.accepted. On failure run_recoveries reads state.tag and state.last_rejected to decide
 * which of its other recoveries may still run.
 */
#include <algorithm>

#include "base/text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/planning_words.h"
#include "discover/verification/review_texts.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/verification/span_recoveries.h"
#include "discover/verification/span_review_state.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace rv = review_texts;

// The repaired words must be one contiguous run of a single utterance: containment in the joined text of
// the passages would also take words that run across two utterances or cut into a word.
bool literal_in_one_utterance(const RunContext& run, std::span<const std::string> keys, std::string_view quote) {
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    for (const auto& row : entry->passage.rows) {
      if (source_validation::quote_matches_source(quote, row.text)) return true;
    }
  }
  return false;
}

// The record a repair starts from, or none when no trigger holds.
std::optional<AttemptRecord> repair_start(const ReviewState& state) {
  // A claimed match whose quote is not in the reference text comes first, since it gives wording
  // to repair, and it is taken even when a tag is set. The two triggers after it need an empty tag
  // and an empty quote.
  if (state.last_invalid) {
    const auto& reply = state.last_invalid->reply;
    const auto quote = base::trim(reply.quote);
    if (reply.verdict == ExtractionVerdict::match && !quote.empty() && !state.contained(quote)) return state.last_invalid;
  }
  if (!state.tag.empty()) return std::nullopt;
  if (state.last_invalid && state.last_invalid->reply.verdict == ExtractionVerdict::invalid &&
      base::trim(state.last_invalid->reply.quote).empty())
    return state.last_invalid;
  if (state.last_rejected && base::trim(state.last_rejected->reply.quote).empty()) return state.last_rejected;
  return std::nullopt;
}

}  // namespace

// False with the tag untouched means that the repair stopped before its audit: no trigger held, a
// stage gave no reply, or the words were not found. From the audit on, each failure sets the tag,
// and a rejection also replaces last_rejected, whose reason may become the branch's failure text.
bool run_literal_repair(ReviewState& state) {
  auto start = repair_start(state);
  if (!start) return false;
  auto& run = state.run;
  AttemptRecord repair = std::move(*start);
  const std::string proposed(base::trim(repair.reply.quote));
  const std::string_view prompt = state.briefing ? rv::kBriefingReviewerPrompt : rv::kGeneralReviewerPrompt;
  const std::string user =
      "Question: " + state.question + "\nProposed exact quote (empty or known not to be literal): " + proposed +
      "\nSearch requirement (question remains authoritative): " + state.requirement +
      "\n\nThe ordinary extractor failed twice. Return REPLACE with a contiguous exact answer span when one is "
      "visible; otherwise return REJECT.\n\nRecording orientation (not quote evidence):\n" + state.note +
      "Passages:\n" + state.rendered;
  auto outcome = run_json_stage(run, "verify-literal-repair", prompt, user, 160, 0.1f);
  if (outcome.kind != StageOutcome::Kind::reply) return false;
  auto reply = AnswerSpanReply::from_reply_or_fallback(outcome.text, proposed);
  // With no_content set, an undecided reply is asked for once more with a note added, and the
  // second answer replaces the first altogether.
  if (state.no_content && reply.decision == SpanDecision::unknown) {
    outcome = run_json_stage(run, "verify-literal-repair-review", prompt, user + std::string(rv::kRepairReviewNote),
                             160, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) return false;
    reply = AnswerSpanReply::from_reply_or_fallback(outcome.text, proposed);
  }
  // Keep and replace are treated alike, because the quoted words are what gets tested. For a
  // recording_facts branch the reference also holds the note, so contained() alone could pass
  // words taken from there; the row test demands passage text.
  const auto decision = decision_of(reply.decision);
  const std::string repaired(base::trim(reply.quote));
  if ((decision != SpanDecision::keep && decision != SpanDecision::replace) || !state.contained(repaired) ||
      !literal_in_one_utterance(run, state.candidate_keys, repaired))
    return false;
  const auto take_reason = [&](std::string_view reason) {
    const auto trimmed = base::trim(reason);
    if (!trimmed.empty()) repair.reply.reason = base::shorten_with_ellipsis(trimmed, 240);
  };
  take_reason(reply.reason);
  // The result is false in each case so that the caller can return it directly. An absent verdict
  // or reason keeps what the repair record already holds.
  const auto rejected = [&](std::string tag, std::optional<std::string> verdict, std::optional<std::string> reason) {
    state.tag = std::move(tag);
    if (verdict) repair.reply.verdict = *verdict;
    if (reason) repair.reply.reason = *reason;
    state.last_rejected = repair;
    return false;
  };

  // The auditor is given no passages and no extractor's reason, just the contract and the quote.
  // The same text serves the zero-token confirmation.
  const std::string audit_user =
      "Question: " + state.question +
      "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete it): " +
      state.claim_template + "\nPlanner search requirement: " + state.requirement +
      "\nProposed exact quote: " + repaired;
  const auto audit = run_json_stage(run, "verify-literal-repair-conflict", rv::kEntailmentPrompt, audit_user, 160, 0.1f);
  if (audit.kind != StageOutcome::Kind::reply) {
    state.tag = "LITERAL_REPAIR+AUDIT_INVALID";
    return false;
  }
  const auto audited = AnswerSpanReply::from_reply_or_fallback(audit.text, repaired);
  const auto verdict = audited.verdict();
  if (verdict == SpanDecision::reject) {
    take_reason(audited.reason);
    return rejected("LITERAL_REPAIR+AUDIT_REJECT", std::nullopt, std::nullopt);
  }
  if (verdict != SpanDecision::keep) {
    state.tag = "LITERAL_REPAIR+AUDIT_INVALID";
    return false;
  }
  take_reason(audited.reason);

  // Only a frozen date, duration or price is compared with the audited kind. An unreadable kind
  // makes the audit invalid, while a readable one that conflicts rejects the span.
  const auto frozen = state.answer_kind ? parse_answer_kind(*state.answer_kind) : std::nullopt;
  if (frozen == AnswerKind::date || frozen == AnswerKind::duration || frozen == AnswerKind::price) {
    if (!parse_answer_kind(audited.quote_kind)) {
      state.tag = "LITERAL_REPAIR+AUDIT_KEEP+KIND_INVALID";
      return false;
    }
    if (scalar_kinds_conflict(word_of(*frozen), audited.quote_kind))
      return rejected("LITERAL_REPAIR+AUDIT_KEEP+KIND_REJECT", "WRONG_KIND",
                      "The repaired span is " + audited.quote_kind + ", not the frozen " + std::string(word_of(*frozen)) +
                          " value.");
  }

  // Caller passages that hold the repaired words join the candidates before the identity check,
  // which is given these keys. They stay there, and review_answer_span later looks for the
  // accepted quote among them.
  for (const EvidenceEntry* entry : run.evidence_by_keys(state.caller_keys)) {
    if (std::find(state.candidate_keys.begin(), state.candidate_keys.end(), entry->key) == state.candidate_keys.end() &&
        passage_contains_quote(entry->passage, repaired))
      state.candidate_keys.push_back(entry->key);
  }
  const auto identity = verify_literal_repair_identity(run, state.branch, repaired, state.candidate_keys);
  if (identity.kind == IdentityCheck::Kind::rejected)
    return rejected("LITERAL_REPAIR+AUDIT_KEEP+SUBJECT_REJECT", "REJECT", identity.text);

  if (state.no_content) {
    const auto confirm = run_json_stage(run, "verify-zero-token-repair-confirm", rv::kZeroTokenPrompt, audit_user, 160, 0.1f);
    // A missing reply counts as unknown, so the reject branch below has a reply text to read.
    const auto confirmed = confirm.kind == StageOutcome::Kind::reply
                               ? AnswerSpanReply::from_reply_or_fallback(confirm.text, repaired).verdict()
                               : SpanDecision::unknown;
    if (confirmed == SpanDecision::reject) {
      const auto read = AnswerSpanReply::from_reply_or_fallback(confirm.text, repaired);
      return rejected("LITERAL_REPAIR+AUDIT_KEEP+ZERO_TOKEN_CONFIRM_REJECT", "REJECT",
                      base::shorten_with_ellipsis(base::trim(read.reason), 240));
    }
    if (confirmed != SpanDecision::keep) {
      state.tag = "LITERAL_REPAIR+AUDIT_KEEP+ZERO_TOKEN_CONFIRM_INVALID";
      return false;
    }
    state.tag = "LITERAL_REPAIR+AUDIT_KEEP+ZERO_TOKEN_CONFIRM_KEEP";
  } else {
    state.tag = "LITERAL_REPAIR+AUDIT_KEEP";
  }
  // The identity is left empty here; for a transcript answer confirm_claim can fill it from the
  // claim record.
  state.accepted = AttemptRecord{
      VerifyReply{"MATCH", state.answer_kind.value_or("other"), audited.quote_kind, repaired, repair.reply.reason}, {}};
  return true;
}

}  // namespace corvalune::discover
