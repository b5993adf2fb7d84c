/*
 * Runs the model-driven stages of one review attempt, all of them working on a shared ReviewState
 * that carries the current record, tag, feedback and rejected quotes. Extraction proposes a quote
 * and either ends the attempt or hands the quote on. The reviewer then keeps, replaces or rejects
 * it, and passes a surviving quote to the claim-role audit, to the entailment audit, or straight
 * to acceptance for a briefing. The claim-role audit can itself end the attempt or continue into
 * entailment. Flags and tag text set by an earlier stage steer the later ones, so they must be
 * written before the next stage is called.
 */
#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_words.h"
#include "discover/run/render_passages.h"
#include "discover/verification/review_texts.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/verification/span_review_state.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace rv = review_texts;

// Fills the first "{}" and no other, and returns a pattern without one unchanged. The value goes
// in verbatim, so a quote that itself contains braces is not read as a format string.
std::string with_value(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Marks tags earned on the second attempt, as in "RETRY_KEEP+SCOPED_OVERVIEW".
std::string retry_prefix(const ReviewState& state) {
  return state.attempt == 2 ? "RETRY_" : "";
}

// The part of the extraction message that both attempts share. Recording facts get a form of their
// own, which states the coverage wanted and leaves out the notice that the orientation is not
// quote evidence.
std::string extraction_base(const ReviewState& state) {
  if (state.recording_facts) {
    return "Question: " + state.question + "\nAnswer comes from: recording facts\nCoverage: " +
           (state.coverage ? "every independently matching recording or answer" : "one answering fact") +
           "\nRequired: " + state.requirement + "\n\n" + state.note + "Passages:\n" + state.rendered;
  }
  // The same condition is passed to prepare_passages in run_extraction. The two must stay in step,
  // or the heading would misdescribe the passages printed under it.
  const bool trimmed = state.attempt == 2 && !state.rejected_quotes.empty();
  return "Question: " + state.question + "\nRequired: " + state.requirement +
         "\n\nRecording orientation (not quote evidence):\n" + state.note +
         (trimmed ? "Passages after removing already-rejected utterances:\n" : "Passages:\n") + state.rendered;
}

// The nominated first candidate's text when it may be shown on this attempt.
std::optional<std::string> nomination(const ReviewState& state) {
  // A nomination limits the reply to a single text, so it is offered on the first attempt only,
  // and not for recording facts or for coverage questions, which ask for every matching answer.
  if (state.attempt != 1 || state.recording_facts || state.coverage) return std::nullopt;
  const auto found = state.run.verification.nominated_candidates.find(state.branch);
  if (found == state.run.verification.nominated_candidates.end()) return std::nullopt;
  const auto& [key, text] = found->second;
  // The nominated key must still be among the candidates, because the list may differ from the one
  // the nomination was made for. The length limit counts bytes, not characters: 96 bytes pass and
  // 97 do not, and an accented letter in UTF-8 takes more than one.
  if (std::find(state.candidate_keys.begin(), state.candidate_keys.end(), key) == state.candidate_keys.end() ||
      text.size() > 96 || !normalized_contains(text, state.reference))
    return std::nullopt;
  return text;
}

// The quote may be the nominated text or the empty string, so the model can take or decline it but
// not edit it. No reason property is allowed, so a reply that follows this schema carries none.
nlohmann::json nomination_schema(const std::string& text) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"verdict", "required_kind", "quote_kind", "quote"}},
          {"properties",
           {{"verdict", {{"type", "string"}, {"enum", {"MATCH", "WRONG_KIND", "EMPTY"}}}},
            {"required_kind", {{"type", "string"}}},
            {"quote_kind", {{"type", "string"}}},
            {"quote", {{"type", "string"}, {"enum", nlohmann::json::array({text, ""})}}}}}};
}

// Replaces the stored feedback, which run_extraction puts into its second-attempt message. Endings
// returned without this helper leave the earlier feedback standing.
AttemptEnding end_with(ReviewState& state, AttemptEnding ending, std::string_view feedback) {
  state.feedback = std::string(feedback);
  return ending;
}

// The view borrows from state.answer_kind, so it must not be kept past a change to that field.
std::optional<std::string_view> kind_of(const ReviewState& state) {
  if (!state.answer_kind) return std::nullopt;
  return std::string_view(*state.answer_kind);
}

// Fixes the template, answer kind and anchor from the state, so callers choose only the quote, the
// keys and the dialogue the checker reads.
EvidenceClaimOutcome check_claim(ReviewState& state, std::string_view quote, std::span<const std::string> keys,
                                 std::string_view dialogue) {
  return verify_evidence_claim(state.run, state.branch, keys, state.claim_template, base::trim(quote), dialogue,
                               kind_of(state),
                               state.anchor ? std::optional<std::string_view>(*state.anchor) : std::nullopt);
}

// An outcome may come without a record. The empty string then lets a caller fall back on wording
// of its own.
std::string checker_reason(const EvidenceClaimOutcome& outcome) {
  return outcome.record ? std::string(base::trim(outcome.record->reason)) : std::string();
}
std::string checker_identity(const EvidenceClaimOutcome& outcome) {
  return outcome.record ? outcome.record->identity : std::string();
}

}  // namespace

// ---- Required-kind extraction ----

Result<AttemptEnding> run_extraction(ReviewState& state) {
  // A handed_on ending means the quote is literal but still needs the reviewer, while accepted is
  // returned here for recording facts alone. An error Result can come only from rebuilding the
  // passages; a failed model call is an ordinary ending.
  auto& run = state.run;
  const auto nominated = nomination(state);
  std::string user = extraction_base(state);
  if (nominated) user += with_value(rv::kNominationNote, *nominated);
  // The second attempt is told why the first one failed, or gets a fixed text when no stage left
  // feedback.
  if (state.attempt == 2) {
    user += "\n\nThis is the one independent review. " + state.feedback.value_or(std::string(rv::kNoFeedback)) +
            " Return a complete, internally consistent verifier object.";
  }
  std::string system(rv::kExtractionPrompt);
  if (state.recording_facts) system += "\n\n" + std::string(rv::kRecordingFactsAddition);
  const std::string label = state.attempt == 1 ? "verify" : "verify-review";
  // Only the nominated call carries a schema built for this one text; the other goes through the
  // general JSON stage.
  const auto outcome = nominated ? call_model(run, label, system, user, 144, 0.1f, nomination_schema(*nominated))
                                 : run_json_stage(run, label, system, user, 144, 0.1f);
  // Without a reply, the record, the feedback and the reply count all stay as they were.
  if (outcome.kind != StageOutcome::Kind::reply) return AttemptEnding::none();
  // Counts any reply received, including one that is blank or cannot be parsed below.
  ++state.extraction_replies;
  auto read = VerifyReply::from_reply(outcome.text);
  if (!read) {
    // A blank reply is recorded as an invalid verdict and flagged as no_content. Text that is
    // present but unreadable ends as none and leaves the previous record in place.
    if (base::is_blank(outcome.text)) {
      state.record = {VerifyReply{ExtractionVerdict::invalid, "", "", "", std::string(rv::kNoContent)}, {}};
      state.no_content = true;
      return end_with(state, AttemptEnding::invalid(), rv::kNotJson);
    }
    return end_with(state, AttemptEnding::none(), rv::kNotJson);
  }
  VerifyReply reply = std::move(*read);
  state.record = {reply, {}};
  // The code below corrects the local reply, while state.record still holds the reply as the model
  // gave it. The corrections reach the record only when this lambda runs.
  const auto finish_record = [&] { state.record.reply = reply; };
  // Checks the nomination rule on the reply itself instead of relying on the schema. The
  // comparison is exact, so even an added trailing space counts as a change, while a blank quote
  // is a permitted refusal.
  if (nominated && !base::trim(reply.quote).empty() && reply.quote != *nominated)
    return end_with(state, AttemptEnding::none(), rv::kNominationChanged);

  // The kind's word, empty for none (plain views: GCC 12 at -O2 takes an optional's value below for one
  // that may be unset).
  const auto kind_word = [](std::string_view text) {
    const auto kind = parse_answer_kind(text);
    return kind ? word_of(*kind) : std::string_view();
  };
  // Empty both when no kind was frozen and when its text is not a known kind. Either case switches
  // off the two kind corrections below.
  const std::string_view frozen = state.answer_kind ? kind_word(*state.answer_kind) : std::string_view();
  // Overrides a model that misread which kind was required. If the frozen kind is count, and the
  // model names confirmation as required, labels its quote a count and answers WRONG_KIND, the
  // quote does have the right kind and the verdict becomes MATCH.
  if (!frozen.empty() && kind_word(reply.required_kind) != frozen &&
      reply.verdict == ExtractionVerdict::wrong_kind && kind_word(reply.quote_kind) == frozen) {
    reply.required_kind = std::string(frozen);
    reply.verdict = ExtractionVerdict::match;
    reply.reason = "The copied span is " + reply.quote_kind + ", which matches the host-frozen required kind.";
    state.tag = "FROZEN_REQUIRED_KIND";
  }
  const std::string quote(base::trim(reply.quote));
  // A matching quote may sit in a passage the caller supplied but the current candidates lack.
  // Those keys are added and the passages rebuilt before containment is tested further down; in
  // the other order the quote would still be turned away as not literal.
  if (!state.recording_facts && reply.verdict == ExtractionVerdict::match && !quote.empty() && !state.contained(quote)) {
    const auto found = new_keys_containing_quote(state.caller_keys, state.candidate_keys, run.evidence.entries(), quote);
    if (!found.empty()) {
      state.candidate_keys.insert(state.candidate_keys.end(), found.begin(), found.end());
      TRY(state.prepare_passages(state.attempt == 2 && !state.rejected_quotes.empty()));
    }
  }
  // The opposite correction: a MATCH whose own quote kind conflicts with the frozen kind is turned
  // into WRONG_KIND. Reading answer_kind needs no further test, since a non-empty frozen word
  // implies it is set.
  if (!frozen.empty() && reply.verdict == ExtractionVerdict::match &&
      scalar_kinds_conflict(*state.answer_kind, reply.quote_kind)) {
    reply.verdict = ExtractionVerdict::wrong_kind;
    reply.reason = fmt::format(
        "The evidence-blind contract requires {}, but the copied span was independently classified as {}.",
        frozen, base::ascii_lower(base::trim(reply.quote_kind)));
    state.tag = "CONTRACT_KIND_REJECT";
  }
  // Must come after both kind corrections and before the exits below, so that the record shows the
  // verdict the attempt was actually decided on.
  finish_record();
  state.set_reason(reply.reason);
  const auto verdict = reply.verdict.value();
  const bool contained = !quote.empty() && state.contained(quote);
  if (verdict == ExtractionVerdict::match && contained) {
    // Kept apart from the record because later stages may overwrite the quote there, and
    // run_entailment still needs the original to compare with.
    state.extractor_quote = quote;
    if (state.recording_facts) return AttemptEnding::accepted();
    return AttemptEnding::handed_on();
  }
  // These are the consistent negative replies: WRONG_KIND with no quote or a literal one, and
  // EMPTY with no quote. They end as a rejection, and a literal quote of the wrong kind goes on
  // the rejected list.
  if ((verdict == ExtractionVerdict::wrong_kind && (quote.empty() || contained)) ||
      (verdict == ExtractionVerdict::empty && quote.empty())) {
    if (!quote.empty()) state.reject_quote(quote);
    return end_with(state, AttemptEnding::rejection(),
                    with_value("The earlier extraction returned {}. Independently check whether another exact span "
                               "answers the question; do not repeat a rejected quote.",
                               base::trim(reply.verdict)));
  }
  // The quote is named in the feedback but not put on the rejected list, since it occurs nowhere
  // in the passages.
  if (verdict == ExtractionVerdict::match && !quote.empty())
    return end_with(state, AttemptEnding::invalid(),
                    with_value("The earlier proposed quote {} was not a contiguous literal span in the passages. Do "
                               "not paraphrase it: copy a different exact contiguous span, or return EMPTY or "
                               "WRONG_KIND.",
                               quote));
  // Contradictory replies end here, such as MATCH without a quote, EMPTY with one, or WRONG_KIND
  // with a quote the passages do not contain.
  return end_with(state, AttemptEnding::invalid(), rv::kSchemaViolated);
}

// ---- Independent reviewer ----

AttemptEnding run_reviewer(ReviewState& state, std::string_view proposed_text) {
  // Unlike the claim-role audit, this stage shows the model the proposed quote. Its reply may keep
  // that quote, swap it for another or reject it.
  const std::string proposed(base::trim(proposed_text));
  const std::string briefing_line =
      state.briefing ? "Briefing kind (fixed before evidence): " + overview_kind_label(state.run, state.branch) + "\n"
                     : std::string();
  const std::string user = "Question: " + state.question + "\nSearch requirement (question remains authoritative): " +
                           state.requirement + "\n" + briefing_line + "Proposed exact quote: " + proposed +
                           "\n\nRecording orientation (not quote evidence):\n" + state.note + "Passages:\n" +
                           state.rendered;
  const auto outcome =
      run_json_stage(state.run, "verify-answer-span",
                     state.briefing ? rv::kBriefingReviewerPrompt : rv::kGeneralReviewerPrompt, user, 160, 0.1f);
  // Failing to get a judgement says nothing about the quote, so the attempt ends as invalid and
  // the quote is not added to the rejected list.
  if (outcome.kind != StageOutcome::Kind::reply) {
    state.tag = "ANSWER_SPAN_AUDIT_UNAVAILABLE";
    return end_with(state, AttemptEnding::invalid(), rv::kReviewerUnavailable);
  }
  // The proposed quote is handed over as the fallback for the reply.
  const auto reply = AnswerSpanReply::from_reply_or_fallback(outcome.text, proposed);
  const auto decision = decision_of(reply.decision);
  if (decision == SpanDecision::reject) {
    state.reject_quote(proposed);
    state.tag = "REJECT";
    // Carries both the quote and the reviewer's reason into the next extraction message, so the
    // model knows what to avoid and why.
    std::string feedback = "An independent answer-span judge rejected the earlier literal quote " + proposed +
                           ". Do not repeat or relabel it. Its reason was " + std::string(base::trim(reply.reason)) +
                           ". Find a different or longer exact answer span, or return EMPTY or WRONG_KIND if none "
                           "exists.";
    return end_with(state, AttemptEnding::rejection(), feedback);
  }
  if (decision == SpanDecision::unknown) {
    // A blank reply gets a fixed tag; otherwise a shortened form of the reply text becomes the
    // tag.
    state.tag = base::is_blank(outcome.text) ? std::string("INVALID") : short_label(outcome.text);
    return end_with(state, AttemptEnding::invalid(), rv::kReviewerInvalid);
  }
  const std::string reviewed(base::trim(reply.quote));
  // Tested on a keep as well as on a replace, because the reviewer may return different words
  // under either decision.
  if (!state.contained(reviewed)) {
    state.tag = "NON_LITERAL_REPLACEMENT";
    return end_with(state, AttemptEnding::invalid(),
                    "The independent reviewer proposed " + reviewed +
                        ", but those words were not a contiguous literal span. Re-extract a different exact span "
                        "from the shown passages or return EMPTY or WRONG_KIND.");
  }
  // The words count as well as the verdict: a keep that comes back with a different quote is
  // treated as a replacement. Differences that disappear under normalization do not count.
  const bool replace = decision == SpanDecision::replace || !same_normalized_text(reviewed, proposed);
  state.set_reason(reply.reason);
  state.record.reply.quote = reviewed;
  state.replaced = replace;
  // Cleared for each reviewed quote, since run_entailment reads this flag and a value left from an
  // earlier attempt would make it spare a quote the claim-role audit had not backed.
  state.claim_role_kept = false;
  const std::string word = replace ? "REPLACE" : "KEEP";
  // A briefing answer is accepted on the reviewer's word alone, without the claim-role and
  // entailment audits, so the retry prefix has to be added here.
  if (state.briefing) {
    state.tag = retry_prefix(state) + word + "+SCOPED_OVERVIEW";
    return AttemptEnding::accepted();
  }
  // Stored without the retry prefix, which run_entailment puts in front when it keeps the quote.
  state.tag = word;
  // With neither a subject anchor nor a claim act, the claim-role audit is skipped. Passing true
  // shows the auditor both the extractor's quote and the reviewed one, even after a KEEP.
  if (!state.anchor && !state.claim_act) return run_entailment(state, true);
  return run_claim_role(state, reviewed);
}

// ---- Claim-role audit ----

namespace {

// The reviewed quote serves only to look up whether the recording is bound to the subject. It must
// not be written into the message, which tells the model that the earlier span is withheld.
std::string claim_role_message(const ReviewState& state, const std::string& reviewed) {
  auto& run = state.run;
  std::string anchor_block;
  if (state.anchor) {
    const std::string& a = *state.anchor;
    // When the recording itself is already tied to the subject, the model is told not to demand
    // the name in the answer sentence. Otherwise it is asked to establish that binding from the
    // dialogue or the recording identity.
    if (run.switches.settled_recording_subject_enabled() &&
        quote_recording_bound_for_branch(run, state.branch, reviewed, state.candidate_keys)) {
      anchor_block = "Frozen question-literal subject anchor: " + a +
                     "\nThe host has already verified from this recording's own dialogue that the recording is "
                     "about " + a + ". Do not reject a value only because the answer sentence does not repeat " + a +
                     "; still check actor, predicate, ownership, value role and timeframe.\n";
    } else {
      anchor_block = "Frozen question-literal subject anchor: " + a +
                     "\nThe accepted value must be bound to this subject by the canonical dialogue or bounded "
                     "recording identity; do not borrow it from another recording.\n";
    }
  }
  // When no claim act was derived, the hint sent is the word for ClaimAct::other, so the line is
  // never blank.
  return "Question: " + state.question +
         "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete it): " +
         state.claim_template + "\n" + anchor_block + "Planner search requirement: " + state.requirement +
         "\nRequested action hint: " + std::string(word_of(state.claim_act.value_or(ClaimAct::other))) +
         "\nIndependently extract the best answer span from the bounded candidate passages. The earlier "
         "selected "
         "span is intentionally withheld so it cannot anchor this review.\n\nRecording orientation (not "
         "quote "
         "evidence):\n" +
         state.note + "Passages:\n" + state.rendered;
}

// The verdict weighs the whole reply against the answer kind, not just its decision word. A reply
// that says keep can therefore still come out as unknown, which is the case stable_unknown_pair
// deals with.
SpanDecision claim_role_verdict(const ReviewState& state, const ClaimRoleReply& reply) {
  return answer_span_reply_verdict(reply, kind_of(state));
}

// Two unknown replies still count when both are well shaped, quote the shown passages and agree.
bool stable_unknown_pair(const ReviewState& state, const ClaimRoleReply& first,
                         const ClaimRoleReply& second) {
  // Normalized once here, since both replies are searched for in the same passages.
  const std::string shown = normalize_text(state.rendered);
  const auto usable = [&](const ClaimRoleReply& reply) {
    const auto decision = decision_of(reply.decision);
    bool shaped = false;
    // A reject is well shaped only if its relationship falls short and its counterfactual is
    // possible. A keep or replace has to state the claim its quote makes, and any other decision
    // is unusable.
    if (decision == SpanDecision::reject) {
      shaped = falls_short(reply.relationship.value()) && reply.counterfactual == Counterfactual::possible;
    } else if (decision == SpanDecision::keep || decision == SpanDecision::replace) {
      shaped = !base::trim(reply.quote_claim).empty();
    }
    const std::string quote = normalize_text(base::trim(reply.quote));
    return shaped && !quote.empty() && shown.find(quote) != std::string::npos;
  };
  // The raw decisions must be identical, so a keep and a replace of the same quote do not agree.
  // Both quotes must match after normalization, and so must the stated claims, except that two
  // rejects need no matching claims.
  const auto d1 = decision_of(first.decision), d2 = decision_of(second.decision);
  const bool agree =
      same_normalized_text(first.quote, second.quote) && d1 == d2 &&
      (d1 == SpanDecision::reject || normalize_text(first.quote_claim) == normalize_text(second.quote_claim));
  return usable(first) && usable(second) && agree;
}

// A reply the caller may act on: either its verdict was decided, or stable_unknown is set and it
// may serve only as advice.
struct ClaimRole {
  ClaimRoleReply reply;
  bool stable_unknown = false;  // the decision stood as unknown twice in the same shape
};

// The audit asked once, and once more when the first reply is missing or undecided.
std::optional<ClaimRole> ask_claim_role(ReviewState& state, const std::string& reviewed) {
  // Both questions use this same message, the second with a note added.
  const std::string user = claim_role_message(state, reviewed);
  const auto ask = [&](std::string_view label, std::string message) -> std::optional<ClaimRoleReply> {
    const auto outcome =
        run_json_stage(state.run, label, rv::kClaimRolePrompt, std::move(message), 160, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
    return ClaimRoleReply::from_reply(outcome.text, reviewed);
  };
  const auto first = ask("verify-claim-role", user);
  // A decided first reply ends the matter. The second question is asked only after a failure or an
  // unknown verdict.
  if (first && claim_role_verdict(state, *first) != SpanDecision::unknown) return ClaimRole{*first};
  const auto second = ask("verify-claim-role-retry", user + std::string(rv::kClaimRoleRetryNote));
  if (second && claim_role_verdict(state, *second) != SpanDecision::unknown) return ClaimRole{*second};
  // The second reply stands for an agreeing pair. If one of the two is absent, or they differ, the
  // caller gets nothing and goes on to entailment with the reviewed quote.
  if (first && second && stable_unknown_pair(state, *first, *second)) return ClaimRole{*second, true};
  return std::nullopt;
}

// Builds the dialogue for a claim check from the rejected quotes as they stand at the call, so the
// callers check a quote before adding it to that list.
std::string fallback_passages(ReviewState& state, std::string_view quote, std::span<const std::string> keys) {
  return review_passages_for_quote(state.run, quote, keys, state.caller_keys, state.rejected_quotes);
}

// The audit kept or replaced the span: take its quote when the passages hold it.
AttemptEnding take_claim_role_span(ReviewState& state, const std::string& reviewed,
                                   const ClaimRoleReply& role, const std::string& role_quote,
                                   bool role_contained) {
  // A quote the passages do not hold cannot be adopted. The audit is then set aside, and
  // entailment judges the reviewed quote still in the record, without the claim_role_kept flag.
  if (!role_contained) return run_entailment(state, state.replaced);
  state.record.reply.quote = role_quote;
  // Takes the audit's own spelling in any case, but marks a replacement only when the normalized
  // words differ.
  if (!same_normalized_text(role_quote, reviewed)) {
    state.replaced = true;
    if (state.tag == "KEEP") state.tag = "REPLACE";
  }
  state.set_reason(role.reason);
  // More than a label: run_entailment looks for "+CLAIM_ROLE" in the tag and, on finding it, does
  // not put the extractor's quote back.
  state.tag += "+CLAIM_ROLE_KEEP";
  // run_entailment later searches the tag for TEMPORAL_PARTIAL to decide on an extra subject
  // check. The confirmation wording does not contain that text, so such answers skip the check.
  if (role.temporal_fit == TemporalFit::partial)
    state.tag += kAnswerKindWords.parse(state.answer_kind.value_or("")) == AnswerKind::confirmation
                     ? "+TEMPORAL_CONFIRMATION_NEGATIVE"
                     : "+TEMPORAL_PARTIAL";
  // Must be set before entailment runs. It makes that audit tolerate an unavailable or
  // inconclusive reply and consult the claim checker before following a reject.
  state.claim_role_kept = true;
  return run_entailment(state, state.replaced);
}

// The audit rejected the reviewed span: the claim checker settles the disagreement.
AttemptEnding settle_claim_role_rejection(ReviewState& state, const std::string& reviewed,
                                          const ClaimRoleReply& role) {
  // Goes from the firmest ground to the weakest: the subject contract first, then the scalar kind,
  // and only then a call to the claim checker.
  auto& run = state.run;
  std::optional<std::string> title;
  if (state.anchor) {
    title = exact_title_binding_for_quote(run, reviewed, state.candidate_keys, *state.anchor);
    // If the branch binds its subject by identity and no exact recording title ties the quote to
    // the anchor, the rejection stands without asking the checker.
    if (branch_subject_binding_mode(run, state.branch, true) == SubjectBindingMode::identity && !title) {
      state.reject_quote(reviewed);
      state.tag = "CONTRACT_SUBJECT_REJECT";
      state.set_reason(role.reason);
      return AttemptEnding::rejection(true);
    }
  }
  // Plain flags rather than the optional kind kept to the end (GCC 12 at -O2 reads its value as maybe unset).
  const auto kind = state.answer_kind ? kAnswerKindWords.parse(*state.answer_kind) : std::nullopt;
  // Counts are the exception among scalar kinds: the claim checker may still rescue one, whereas
  // for any other scalar kind the audit's rejection is final.
  const bool counted = kind == AnswerKind::count;
  if (kind && !counted && is_scalar(*kind)) {
    state.reject_quote(reviewed);
    state.tag = "SCALAR_CLAIM_ROLE_REJECT";
    state.set_reason(role.reason);
    return AttemptEnding::rejection(true);
  }
  const auto checked = check_claim(state, reviewed, state.candidate_keys,
                                   fallback_passages(state, reviewed, state.candidate_keys));
  // The checker's approval overrules the audit and ends the attempt without entailment. A count
  // first tagged KEEP becomes "KEEP+SCALAR_VALUE_ROLE_KEEP+CLAIM_ROLE_DISAGREEMENT_KEEP".
  if (checked.tag == ClaimOutcomeTag::accepted) {
    if (counted) state.tag += "+SCALAR_VALUE_ROLE_KEEP";
    state.set_reason(checker_reason(checked));
    state.tag += "+CLAIM_ROLE_DISAGREEMENT_KEEP" + std::string(title ? "+SUBJECT_BINDING_EXACT_TITLE" : "");
    return AttemptEnding::accepted();
  }
  // The quote is given up whether the checker rejected it or could not decide. Only the ending
  // differs: rejection for the first, invalid for the second.
  state.reject_quote(reviewed);
  if (checked.tag == ClaimOutcomeTag::rejected) {
    state.tag = "CLAIM_ROLE_DISAGREEMENT_REJECT";
    const auto reason = checker_reason(checked);
    state.set_reason(reason.empty() ? std::string(role.reason) : reason);
    return AttemptEnding::rejection(true);
  }
  state.tag = "CLAIM_ROLE_DISAGREEMENT_INVALID";
  return end_with(state, AttemptEnding::invalid(), rv::kClaimRoleDisagreement);
}

// A stable unknown reply is advice only: its quote stands when the claim checker accepts it.
AttemptEnding settle_claim_role_advice(ReviewState& state, const std::string& reviewed,
                                       const ClaimRoleReply& role, const std::string& role_quote,
                                       bool role_contained) {
  // Advice about a quote the passages do not hold is ignored, and the reviewed quote goes on to
  // entailment.
  if (!role_contained) return run_entailment(state, state.replaced);
  const auto decision = decision_of(role.decision);
  const auto act = state.claim_act;
  // For these four acts, two matching rejects that quote words overlapping the reviewed span are
  // enough to reject it without the claim checker. For other acts the checker is still asked.
  if (decision == SpanDecision::reject &&
      (act == ClaimAct::decision_or_agreement || act == ClaimAct::objection_or_pushback ||
       act == ClaimAct::commitment_or_promise || act == ClaimAct::cause_or_explanation) &&
      texts_overlap(role_quote, reviewed)) {
    state.reject_quote(reviewed);
    state.tag = "CLAIM_ROLE_REPEATED_LITERAL_REJECT";
    state.set_reason(role.reason);
    return AttemptEnding::rejection(true);
  }
  // Narrowed to candidates that contain the advised quote, which may come from a different passage
  // than the reviewed one.
  const auto keys = keys_containing_quote(state.candidate_keys, state.run.evidence.entries(), {}, role_quote);
  const auto checked = check_claim(state, role_quote, keys, fallback_passages(state, role_quote, keys));
  if (checked.tag == ClaimOutcomeTag::accepted) {
    // An accepted advice quote replaces the reviewed one but still has to face entailment, which
    // is shown it beside the extractor's quote.
    state.tag = retry_prefix(state) + "REPLACE+CLAIM_ROLE_ADVISORY_KEEP";
    state.record.reply.quote = role_quote;
    state.set_reason(checker_reason(checked));
    state.replaced = true;
    state.claim_role_kept = true;
    return run_entailment(state, true);
  }
  if (checked.tag == ClaimOutcomeTag::rejected) {
    state.reject_quote(role_quote);
    state.tag = "CLAIM_ROLE_ADVISORY_REJECT";
    state.set_reason(checker_reason(checked));
    return AttemptEnding::rejection(true);
  }
  // The checker could not decide, so the advice is dropped and the reviewed quote, still in the
  // record, goes on.
  return run_entailment(state, state.replaced);
}

}  // namespace

AttemptEnding run_claim_role(ReviewState& state, std::string_view reviewed_text) {
  const std::string reviewed(base::trim(reviewed_text));
  const auto role = ask_claim_role(state, reviewed);
  // Getting no usable audit does not count against the quote; entailment decides alone.
  if (!role) return run_entailment(state, state.replaced);
  const std::string role_quote(base::trim(role->reply.quote));
  const bool role_contained = !role_quote.empty() && state.contained(role_quote);
  if (role->stable_unknown)
    return settle_claim_role_advice(state, reviewed, role->reply, role_quote, role_contained);
  const auto verdict = claim_role_verdict(state, role->reply);
  if (verdict == SpanDecision::keep || verdict == SpanDecision::replace)
    return take_claim_role_span(state, reviewed, role->reply, role_quote, role_contained);
  // An unknown verdict reaches this method only as a stable pair, handled above, so what remains
  // is a decided rejection.
  return settle_claim_role_rejection(state, reviewed, role->reply);
}

// ---- Entailment audit ----

AttemptEnding run_entailment(ReviewState& state, bool two_quotes) {
  // The audit message holds the question, the template, the requirement and the quotes, but no
  // passages. Dialogue enters only through the claim checks made after the verdict.
  auto& run = state.run;
  const std::string audited(base::trim(state.record.reply.quote));
  std::string user = "Question: " + state.question +
                     "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete "
                     "it): " + state.claim_template + "\nPlanner search requirement: " + state.requirement;
  // With two quotes the auditor can also point back to the extractor's version, which the keep
  // branch below may restore.
  user += two_quotes ? "\nOriginal exact quote: " + state.extractor_quote + "\nReviewed replacement: " + audited
                     : "\nProposed exact quote: " + audited;
  auto outcome = call_model(run, "verify-answer-span-conflict", rv::kEntailmentPrompt, user, 160, 0.1f,
                            std::nullopt);
  std::optional<AnswerSpanReply> reply;
  std::string last_text;
  SpanDecision verdict = SpanDecision::unknown;
  if (outcome.kind == StageOutcome::Kind::reply) {
    last_text = outcome.text;
    reply = AnswerSpanReply::from_reply_or_fallback(outcome.text, audited);
    verdict = reply->verdict_for_kind(kind_of(state));
    // An unknown verdict is asked about once more, with a note added.
    if (verdict == SpanDecision::unknown) {
      outcome = run_json_stage(run, "verify-answer-span-conflict-review", rv::kEntailmentPrompt,
                               user + std::string(rv::kEntailmentReviewNote), 160, 0.1f);
      // Dropped before the outcome is read, so that a failed second call counts as an unavailable
      // audit and not as the first, undecided reply.
      reply.reset();
      if (outcome.kind == StageOutcome::Kind::reply) {
        last_text = outcome.text;
        reply = AnswerSpanReply::from_reply_or_fallback(outcome.text, audited);
        verdict = reply->verdict_for_kind(kind_of(state));
      }
    }
  }
  // An unavailable audit is forgiven only if the claim-role stage has already backed the quote;
  // otherwise the attempt is invalid.
  if (!reply) {
    if (state.claim_role_kept) {
      state.tag += "+AUDIT_UNAVAILABLE_AFTER_TWO_KEEP";
      return AttemptEnding::accepted();
    }
    state.tag = "AUDIT_UNAVAILABLE";
    return end_with(state, AttemptEnding::invalid(), rv::kAuditUnavailable);
  }
  const auto fallback = [&](std::string_view quote) {
    return review_passages_for_quote(run, quote, state.candidate_keys, state.caller_keys, state.rejected_quotes);
  };

  if (verdict == SpanDecision::keep) {
    // Copied before the checks below can overwrite the tag, since the final tag is built from it.
    std::string body = state.tag;
    // The auditor may prefer the extractor's quote to the reviewer's, and it is then restored.
    // That is barred once a claim-role tag is present, because the quote was then settled by a
    // later stage.
    if (two_quotes && state.tag.find("+CLAIM_ROLE") == std::string::npos &&
        same_normalized_text(reply->quote, state.extractor_quote)) {
      state.record.reply.quote = state.extractor_quote;
      body = "ORIGINAL";
    }
    state.set_reason(reply->reason);
    const std::string quote(base::trim(state.record.reply.quote));
    std::string suffix;
    // Even a kept quote may concern another subject, so an anchored branch with a binding mode
    // also needs the claim checker's consent. A rejection discards the quote, while an undecided
    // check makes the attempt invalid and leaves it off the rejected list.
    if (state.anchor && branch_subject_binding_mode(run, state.branch, true) != SubjectBindingMode::none) {
      const auto checked = check_claim(state, quote, state.candidate_keys, fallback(quote));
      if (checked.tag == ClaimOutcomeTag::rejected) {
        state.reject_quote(quote);
        state.tag = "CONTRACT_SUBJECT_CLAIM_REJECT";
        const auto reason = checker_reason(checked);
        state.set_reason(reason.empty() ? "the evidence proposition belongs to a different subject or recording" : reason);
        return AttemptEnding::rejection(true);
      }
      if (checked.tag == ClaimOutcomeTag::unresolved) {
        state.tag = "CONTRACT_SUBJECT_CLAIM_INVALID";
        return end_with(state, AttemptEnding::invalid(), rv::kSubjectClaimInvalid);
      }
      state.record.identity = checker_identity(checked);
      state.set_reason(checker_reason(checked));
      // An exact title takes the place of the checker's identity and reason, so this must follow
      // the two assignments above; otherwise they would overwrite the title's explanation.
      if (const auto title = exact_title_binding_for_quote(run, quote, state.candidate_keys, *state.anchor)) {
        state.record.identity.clear();
        state.record.reply.reason =
            "The exact canonical recording title " + *title +
            " binds the frozen subject; the question-blind proposition audit binds the quoted dialogue to the "
            "requested predicate.";
        suffix += "+SUBJECT_BINDING_EXACT_TITLE";
      } else {
        suffix += "+SUBJECT_BINDING_KEEP";
      }
    }
    // A quantity needs its own check even when the subject check has passed. If both pass, the tag
    // carries both suffixes and the reason comes from this one.
    if (state.claim_act == ClaimAct::quantity_or_attribute) {
      const auto checked = check_claim(state, quote, state.candidate_keys, fallback(quote));
      if (checked.tag == ClaimOutcomeTag::rejected) {
        state.reject_quote(quote);
        state.tag = "EVIDENCE_CLAIM_REJECT";
        const auto reason = checker_reason(checked);
        state.set_reason(reason.empty() ? "the evidence proposition does not instantiate the requested quantity" : reason);
        return AttemptEnding::rejection(true);
      }
      if (checked.tag == ClaimOutcomeTag::unresolved) {
        state.tag = "EVIDENCE_CLAIM_INVALID";
        return end_with(state, AttemptEnding::invalid(), rv::kQuantityClaimInvalid);
      }
      state.set_reason(checker_reason(checked));
      suffix += "+EVIDENCE_CLAIM_KEEP";
    }
    // For example, a replacement on the second attempt that passes both checks reads
    // "RETRY_REPLACE+AUDIT_KEEP+SUBJECT_BINDING_KEEP+EVIDENCE_CLAIM_KEEP".
    state.tag = retry_prefix(state) + body + "+AUDIT_KEEP" + suffix;
    return AttemptEnding::accepted();
  }
  if (verdict == SpanDecision::reject) {
    // The claim-role stage and the auditor disagree, so the claim checker decides, reading the
    // full rendered passages instead of those picked for the quote. Its rejection falls through to
    // the ordinary audit rejection below.
    if (state.claim_role_kept) {
      const auto checked = check_claim(state, audited, state.candidate_keys, state.rendered);
      if (checked.tag == ClaimOutcomeTag::accepted) {
        state.record.identity = checker_identity(checked);
        state.set_reason(checker_reason(checked));
        state.tag += "+AUDIT_DISAGREEMENT_KEEP";
        return AttemptEnding::accepted();
      }
      // With no majority either way the attempt is invalid, and the quote is not put on the
      // rejected list.
      if (checked.tag == ClaimOutcomeTag::unresolved) {
        state.tag = "AUDIT_DISAGREEMENT_INVALID";
        return end_with(state, AttemptEnding::invalid(), rv::kAuditDisagreement);
      }
    }
    state.reject_quote(audited);
    state.tag = "AUDIT_REJECT";
    return end_with(state, AttemptEnding::rejection(),
                    "The final answer-span auditor rejected " + audited + ". Do not repeat or relabel it. Its reason was " +
                        std::string(base::trim(reply->reason)) +
                        ". Find a different exact answer span, or return EMPTY or WRONG_KIND.");
  }
  // replace, or unknown after the review
  if (state.claim_role_kept) {
    // Reached on a replace verdict or one still unknown. A quote that fits the requested time only
    // in part, on an anchored branch, must first be shown to concern the right subject; other
    // quotes backed by the claim-role stage are accepted below as inconclusive.
    if (state.tag.find("TEMPORAL_PARTIAL") != std::string::npos && state.anchor) {
      const auto checked = check_claim(state, audited, state.candidate_keys, fallback(audited));
      if (checked.tag == ClaimOutcomeTag::rejected) {
        state.reject_quote(audited);
        state.tag = "CONTRACT_SUBJECT_TEMPORAL_REJECT";
        const auto reason = checker_reason(checked);
        state.set_reason(reason.empty() ? "the qualified time belongs to a different subject" : reason);
        return AttemptEnding::rejection();
      }
      if (checked.tag == ClaimOutcomeTag::unresolved) {
        state.tag = "CONTRACT_SUBJECT_TEMPORAL_INVALID";
        return AttemptEnding::invalid();
      }
      state.record.identity = checker_identity(checked);
      state.set_reason(checker_reason(checked));
      state.tag += "+AUDIT_INCONCLUSIVE+SUBJECT_BINDING_KEEP";
      return AttemptEnding::accepted();
    }
    state.tag += "+AUDIT_INCONCLUSIVE";
    return AttemptEnding::accepted();
  }
  // Without that backing, even a replace verdict ends as invalid: the auditor's substitute quote
  // is not adopted. The tag is taken from the latest reply received.
  state.tag = base::is_blank(last_text) ? std::string("AUDIT_INVALID") : short_label(last_text);
  return end_with(state, AttemptEnding::invalid(), rv::kAuditInvalid);
}

}  // namespace corvalune::discover
