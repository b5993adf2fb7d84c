/*
 * Decides which quoted passages count as members of an answer that must list every instance, by
 * putting closed questions to a language model and checking each reply against the recorded text.
 * Candidates can be merged and capped, screened as a batch, then verified one at a time, and
 * accepted members can be tested for who spoke them. ExhaustiveWork carries the results for one
 * branch, while RunContext holds verdict caches shared across calls. Unusable replies get one
 * retry. When verification or the speaker check still has no answer, the member set is marked
 * unsettled instead of the silence counting as a rejection.
 */
#include "discover/exhaustive/exhaustive_members.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_replies.h"
#include "discover/exhaustive/exhaustive_set.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/span_replies.h"
#include "discover/verification/speaker_checks.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

namespace texts = exhaustive_texts;

// Counts the words of a passage so that merging can prefer the tighter one; a key with no passage
// counts as zero.
std::size_t passage_words(const RunContext& run, std::string_view key) {
  const EvidencePassage* passage = passage_of(run, key);
  return passage ? store::split_white_space(passage_plain_text(*passage)).size() : 0;
}

// Finds the rank of a key, ignoring ASCII case. An unknown key gets keys.size(), one past the last
// rank, so sorting puts it at the end.
std::size_t key_position(std::span<const std::string> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (base::equals_ignoring_ascii_case(keys[i], key)) return i;
  }
  return keys.size();
}

// The value invalid covers replies that contradict themselves or miss a condition; callers treat
// it as no answer and use their next attempt.
enum class MemberVerdictKind : std::uint8_t { accept, reject, invalid };

// The host's verdict on a member audit: accept only a KEEP (or REPLACE) of the unchanged supplied quote
// framed as a member with its claim stated; reject only a REJECT without a quote in a closed class.
MemberVerdictKind member_verdict(const ExhaustiveMemberReply& reply, std::string_view supplied) {
  const SpanDecision decision = parse_span_decision(reply.decision);
  if ((decision == SpanDecision::keep || decision == SpanDecision::replace) &&
      reply.membership == Membership::member && !base::trim(reply.evidence_claim).empty() &&
      base::trim(reply.quote) == base::trim(supplied))
    return MemberVerdictKind::accept;
  // A REJECT that still carries a quote, or whose membership is absent, is not trusted as a
  // rejection and ends up as invalid, which leads to a retry rather than a lost member.
  if (decision == SpanDecision::reject && base::trim(reply.quote).empty() && reply.membership.value() &&
      reply.membership != Membership::member)
    return MemberVerdictKind::reject;
  return MemberVerdictKind::invalid;
}

// Verifies the candidates of one branch in sequence. The per-candidate fields are overwritten by
// each verify call, and the helpers read them, so no helper may run before verify has filled them
// and one object cannot handle two candidates at once.
class MemberVerifier {
 public:
  MemberVerifier(RunContext& run, ExhaustiveWork& work) : run_(run), work_(work) {}

  // Settles one candidate from the cache or by asking the model. The outcome lands in work_ and
  // not in the return value: an error means the recording note could not be built, while a
  // rejected or undecided candidate still returns success.
  Result<void> verify(const ExhaustiveCandidate& candidate) {
    candidate_ = candidate;
    // The quote is normalized in the key, so candidates whose quotes normalize to the same text
    // share one verdict within a branch. The same quote under another branch is judged afresh.
    key_ = MemberKey{candidate.evidence_key, normalize_text(candidate.quote), work_.branch};
    auto cached = run_.exhaustive.member_verdicts.find(key_);
    if (cached != run_.exhaustive.member_verdicts.end()) {
      // A cached rejection stores no reason, so replaying it marks the passage as removed but
      // leaves status_override as it was.
      if (!cached->second.accepted) {
        work_.removed.insert(candidate.evidence_key);
        return {};
      }
      if (work_.composition_established) run_.exhaustive.accepted_members.insert(key_);
      // The stored quote is used instead of the candidate's, because the answer-span review may
      // have accepted a different span from the one proposed.
      work_.accepted.push_back({candidate.evidence_key, cached->second.quote, cached->second.reason});
      // Derivations are filed under the accepted span, which is also the quote kept in the
      // verdict, so a cache hit restores the computed answer together with the member.
      auto derived = run_.exhaustive.derivations.find({candidate.evidence_key, work_.branch, cached->second.quote});
      if (derived != run_.exhaustive.derivations.end())
        work_.derived.push_back({candidate.evidence_key, derived->second.first, derived->second.second});
      return {};
    }
    // The prompt material is built after the cache lookup, so a cached candidate costs no
    // rendering and no model call.
    const std::vector<std::string> own{candidate.evidence_key};
    note_ = TRY(recording_metadata_note(run_, own));
    const EvidencePassage* passage = passage_of(run_, candidate.evidence_key);
    passage_text_ = passage ? passage_plain_text(*passage) : std::string();
    rendered_ = render_keys(run_, own);
    // With an established composition the open question is just whether the quote is a member;
    // otherwise the span itself must first be reviewed.
    if (work_.composition_established) {
      audit_membership();
    } else {
      review_answer_span();
    }
    return {};
  }

 private:
  // Guards against invented quotes: text returned by the model must occur in the candidate's
  // passage, compared in normalized form, before it can be accepted.
  bool literal(std::string_view quote) const { return normalized_contains(quote, passage_text_); }

  // An empty result means there was no reply text. Callers answer it with continue, so a failed
  // call uses up one of their two attempts.
  std::optional<std::string> ask(std::string_view label, std::string_view instruction, std::string message) {
    return reply_text(run_json_stage(run_, label, instruction, std::move(message), 160, 0.1f));
  }

  // Leaves the candidate out of accepted, removed and the verdict cache, so a later round asks
  // about it again. The cleared flag records that the set may be incomplete.
  void undecided() { work_.member_set_settled = false; }

  // Records a final refusal. The removed set holds passage keys, not quotes, so a key may appear
  // there while another quote from the same passage is accepted.
  void reject(std::string_view reason) {
    // A blank reason keeps the current status text; audit_entailment depends on this when it sets
    // the text itself and then calls reject with nothing.
    if (!base::trim(reason).empty()) work_.status_override = cut_reason(reason, 240);
    work_.removed.insert(candidate_.evidence_key);
    run_.exhaustive.member_verdicts[key_] = MemberVerdict{false, {}, {}};
  }

  // Accepting after a membership audit or a member review.
  void accept_member(std::string_view reply_reason) {
    if (work_.composition_established) run_.exhaustive.accepted_members.insert(key_);
    std::string reason = cut_reason(reply_reason, 200);
    // The reason falls back from the reply to the candidate's own and then to a fixed text, so the
    // status and the cached verdict are not left blank when the model gives no explanation.
    if (reason.empty()) reason = cut_reason(candidate_.reason, 200);
    if (reason.empty()) reason = texts::kAcceptedByComposition;
    work_.status_override = reason;
    run_.exhaustive.member_verdicts[key_] = MemberVerdict{true, candidate_.quote, reason};
    ExhaustiveCandidate member{candidate_.evidence_key, candidate_.quote, reason};
    // Under speaker binding the member goes straight into accepted. Otherwise it must also pass
    // the claim check, and only what that check returns is added.
    if (work_.speaker_binding) {
      work_.accepted.push_back(std::move(member));
      return;
    }
    // The claim check works on a list, so the single member is wrapped; it may come back empty, in
    // which case nothing is accepted here.
    std::vector<ExhaustiveCandidate> one{std::move(member)};
    auto kept = verify_exhaustive_member_claims(
        run_, work_.branch, std::move(one), work_.keys, work_.claim_template, work_.composition_applies,
        work_.answer_kind, work_.member_set_settled, work_.status_override, work_.removed,
        work_.relation_unavailable, work_.derived);
    for (auto& k : kept) work_.accepted.push_back(std::move(k));
  }

  // Asks whether the unchanged quote belongs to the set. The first clear accept or reject ends the
  // audit; a missing, unparsable or invalid reply, or an accepted quote not found in the passage,
  // moves on to the retry, and two such failures leave the candidate undecided.
  void audit_membership() {
    const std::string message =
        "Whole question (subject and actor orientation; sibling facets do not count for this branch): " +
        stage_question(run_) + "\nFrozen question-only claim template: " + work_.claim_template +
        "\nFixed branch requirement: " + work_.requirement + "\n" + work_.hint +
        "Supplied exact quote: " + std::string(base::trim(candidate_.quote)) +
        "\n\nRecording orientation (not quote evidence):\n" + note_ + "Canonical dialogue:\n" + rendered_;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool retry = attempt == 1;
      auto text = ask(retry ? "verify-exhaustive-set-member-retry" : "verify-exhaustive-set-member",
                      texts::kMembershipAudit, retry ? message + std::string(texts::kMembershipRetryNote) : message);
      if (!text) continue;
      auto reply = ExhaustiveMemberReply::from_reply(*text);
      if (!reply) continue;
      const auto verdict = member_verdict(*reply, candidate_.quote);
      if (verdict == MemberVerdictKind::accept && literal(reply->quote)) return accept_member(reply->reason);
      if (verdict == MemberVerdictKind::reject) return reject(reply->reason);
    }
    undecided();
  }

  // Finds the span of the passage that answers the question, then has it audited. The variant
  // chosen at the start fixes the prompt, the reply format and whether a composition check
  // follows: briefing for overview questions, member for ordinary lists, value for quantities and
  // attributes.
  void review_answer_span() {
    enum class SpanReview { briefing, member, value } variant = SpanReview::value;
    const bool overview = run_.scope_overview || run_.branch_is_briefing(work_.branch);
    // An overview question alone is not enough for the briefing variant; the passage must also be
    // tied to the subject of the branch, or the choice falls to the claim act.
    if (overview && passage_binds_branch_subject(run_, work_.branch, candidate_.evidence_key)) {
      variant = SpanReview::briefing;
    } else if (work_.claim_act != ClaimAct::quantity_or_attribute) {
      variant = SpanReview::member;
    }
    // In a follow-up round, or for a passage found late, a first rejection can earn a second look
    // at the rest of the passage instead of being final.
    const bool follow_up = work_.follow_up_round || work_.late_finding_keys.contains(candidate_.evidence_key);
    std::vector<std::string> others;
    std::size_t same_passage = 0;
    for (const auto& c : work_.candidates) {
      if (!base::equals_ignoring_ascii_case(c.evidence_key, candidate_.evidence_key)) continue;
      // Counted before the filters below, so the candidate itself and blank quotes are included. A
      // count of 1 therefore means that no other candidate comes from this passage.
      ++same_passage;
      if (c == candidate_ || base::trim(c.quote).empty()) continue;
      others.emplace_back(base::trim(c.quote));
    }
    const std::vector<std::string> own{candidate_.evidence_key};
    // For briefing and value reviews the sibling quotes are passed to the renderer as text to
    // withhold. A member review shows the full passage, since it judges one named quote in
    // context.
    const std::string shown = variant == SpanReview::member ? rendered_ : render_keys(run_, own, others);
    const std::string head = "Question: " + stage_question(run_) +
                             "\nFrozen question-only claim template (derived before evidence; do not rewrite or "
                             "complete it): " +
                             work_.claim_template + "\nPlanner search requirement: " + work_.requirement + "\n" +
                             work_.hint;
    std::string message;
    std::string_view instruction;
    if (variant == SpanReview::member) {
      instruction = texts::kMemberReviewer;
      message = head +
                "Coverage is exhaustive. This pass audits one atomic candidate; other members are audited "
                "separately.\nProposed exact candidate quote: " +
                std::string(base::trim(candidate_.quote)) + "\n\nRecording orientation (not quote evidence):\n" +
                note_ + "Canonical passage for membership context:\n" + rendered_;
    } else {
      instruction = variant == SpanReview::briefing ? texts::kBriefingReviewer : texts::kPassageAuditor;
      const std::string kind =
          variant == SpanReview::briefing
              ? "Briefing kind (fixed before evidence): " + overview_kind_label(run_, work_.branch) + "\n"
              : std::string();
      message = head + kind +
                "Coverage is exhaustive. This pass audits one atomic candidate; other independently proposed "
                "findings from the same passage are withheld and audited separately. Do not require this one "
                "candidate to summarize the whole list. Independently extract the best answer span from this "
                "candidate passage. The selector's proposed span is intentionally withheld so it cannot anchor "
                "this review.\n\nRecording orientation (not quote evidence):\n" +
                note_ + "Passage:\n" + shown;
    }

    std::optional<std::string> span;        // the accepted span
    std::string span_reason;                // the answer-span reviewer's reason
    std::optional<std::string> remaining;   // the remaining-passage message of a rejected follow-up member
    // At most two model calls. The second repeats the first prompt with a retry note, unless the
    // first reply was a rejection that set remaining; then it asks about the passage without the
    // refused span.
    for (int attempt = 0; attempt < 2 && !span; ++attempt) {
      const bool second = attempt == 1;
      // The remaining-passage retry uses the passage auditor's prompt, so its reply has to be read
      // in that format even when the variant is member.
      const bool value_judged = variant == SpanReview::value || (second && remaining);
      std::optional<std::string> text;
      if (!second) {
        text = ask("verify-passage-answer-span", instruction, message);
      } else if (remaining) {
        text = ask("verify-passage-answer-span-retry", texts::kPassageAuditor, *remaining);
      } else {
        text = ask("verify-passage-answer-span-retry", instruction, message + std::string(texts::kAnswerSpanRetryNote));
      }
      if (!text) continue;
      if (variant == SpanReview::briefing && !value_judged) {
        const auto reply = AnswerSpanReply::from_reply_or_fallback(*text, candidate_.quote);
        const SpanDecision decision = parse_span_decision(reply.decision);
        // Only a REJECT without a quote is final for a briefing. One that still names a quote
        // matches neither test and goes to the second attempt.
        if (decision == SpanDecision::reject && base::trim(reply.quote).empty()) return reject(reply.reason);
        if ((decision == SpanDecision::keep || decision == SpanDecision::replace) && literal(reply.quote)) {
          span = std::string(base::trim(reply.quote));
          span_reason = reply.reason;
        }
      } else if (variant == SpanReview::member && !value_judged) {
        auto reply = ExhaustiveMemberReply::from_reply(*text);
        if (!reply) continue;
        const auto verdict = member_verdict(*reply, candidate_.quote);
        // A member accepted here returns at once and skips the entailment audit below;
        // accept_member applies its own follow-up check.
        if (verdict == MemberVerdictKind::accept && literal(reply->quote)) return accept_member(reply->reason);
        if (verdict == MemberVerdictKind::reject) {
          // The second look is limited to a passage with a single candidate. With two or more, the
          // siblings already cover other parts of the passage and the rejection stands.
          if (!second && follow_up && same_passage == 1) {
            remaining = remaining_message(std::string(base::trim(candidate_.quote)), others);
            continue;
          }
          return reject(reply->reason);
        }
      } else {
        auto reply = ClaimRoleReply::from_reply(*text, candidate_.quote);
        if (!reply) continue;
        const SpanDecision decision = answer_span_reply_verdict(*reply, work_.answer_kind);
        if ((decision == SpanDecision::keep || decision == SpanDecision::replace) && literal(reply->quote)) {
          span = std::string(base::trim(reply->quote));
          span_reason = reply->reason;
        } else if (decision == SpanDecision::reject) {
          // Unlike the member case, no single-candidate condition applies. The span the reviewer
          // objected to is withheld, or the candidate's quote if the reviewer named none.
          if (!second && follow_up) {
            const auto withheld = base::trim(reply->quote).empty() ? std::string(base::trim(candidate_.quote))
                                                                   : std::string(base::trim(reply->quote));
            remaining = remaining_message(withheld, others);
            continue;
          }
          return reject(reply->reason);
        }
      }
    }
    // Both attempts ended without a usable span or a clear rejection, so the question stays open.
    if (!span) return undecided();
    // The flag follows the original variant: a member candidate that gained its span through the
    // remaining-passage retry is audited for entailment but not for composition.
    audit_entailment(*span, span_reason, variant == SpanReview::value);
  }

  // Takes the sibling quotes by value, so adding the refused span to the withheld list does not
  // change the caller's copy.
  std::string remaining_message(const std::string& withheld, std::vector<std::string> others) const {
    others.push_back(withheld);
    const std::vector<std::string> own{candidate_.evidence_key};
    return "Question: " + stage_question(run_) +
           "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete it): " +
           work_.claim_template + "\nPlanner search requirement: " + work_.requirement + "\n" + work_.hint +
           "Coverage is exhaustive and other findings are audited separately. A previous candidate span had the "
           "wrong actor or predicate and has been removed from the passage below. Its words are not repeated "
           "here, because a rejected hypothesis must not anchor the independent retry. Inspect every remaining "
           "turn. Return REPLACE with a contiguous exact span only when it directly states one atomic instance of "
           "the requested fact; otherwise return REJECT.\n\nRecording orientation (not quote evidence):\n" +
           note_ + "Remaining passage:\n" + render_keys(run_, own, others);
  }

  // Gives the chosen span a separate check that it really supports the claim, followed for value
  // questions by a check of the arithmetic. Only a span that passes both is cached and accepted.
  void audit_entailment(const std::string& span, const std::string& span_reason, bool value_branch) {
    const std::string message =
        "Question: " + stage_question(run_) +
        "\nFrozen question-only claim template (derived before evidence; do not rewrite or complete it): " +
        work_.claim_template + "\nPlanner search requirement: " + work_.requirement + "\nProposed exact quote: " +
        span;
    std::optional<AnswerSpanReply> kept;
    for (int attempt = 0; attempt < 2 && !kept; ++attempt) {
      const bool retry = attempt == 1;
      auto text = ask(retry ? "verify-passage-semantic-kind-retry" : "verify-passage-semantic-kind",
                      texts::kEntailmentAuditor, retry ? message + std::string(texts::kSemanticRetryNote) : message);
      if (!text) continue;
      auto reply = AnswerSpanReply::from_reply_or_fallback(*text, span);
      const SpanDecision verdict =
          resolve_span_verdict(reply.decision, reply.quote, reply.quote_claim, reply.relationship, reply.counterfactual);
      // A reject at either attempt is final. An unknown verdict asks once more, and anything else
      // ends the loop.
      if (verdict == SpanDecision::reject) return reject(reply.reason);
      // Later steps take just the reason from this reply; the span under audit is stored
      // unchanged, whatever quote the reply contains.
      if (verdict != SpanDecision::unknown) kept = std::move(reply);
    }
    if (!kept) return undecided();

    std::string reason;
    if (value_branch) {
      const auto composed = verify_passage_composition(run_, work_.claim_template, work_.requirement, span, rendered_);
      switch (composed.kind) {
        case CompositionOutcome::Kind::rejected:
          // The status text is set first and reject is given an empty reason, which keeps this
          // text in place.
          work_.status_override = composed.reason;
          return reject({});
        case CompositionOutcome::Kind::unavailable:
          return undecided();
        // The quote states the total itself, so there is nothing to derive and the reason comes
        // from the audits below.
        case CompositionOutcome::Kind::spoken_total:
          break;
        case CompositionOutcome::Kind::composed:
          // With an answer of "7" and a derivation of "3 + 4", the stored reason reads "Derived 7
          // via 3 + 4".
          reason = "Derived " + composed.answer + " via " + composed.derivation;
          work_.derived.push_back({candidate_.evidence_key, composed.answer, composed.derivation});
          // Keyed by the accepted span and not by the candidate's quote, to match the lookup that
          // verify makes on a cache hit.
          run_.exhaustive.derivations[{candidate_.evidence_key, work_.branch, span}] = {composed.answer,
                                                                                        composed.derivation};
          run_.exhaustive.count_confirmed.insert(work_.branch);
          break;
      }
    }
    if (reason.empty()) reason = cut_reason(kept->reason, 200);
    if (reason.empty()) reason = cut_reason(span_reason, 200);
    if (reason.empty()) reason = candidate_.reason;
    // The key is the proposed quote and the value is the accepted span, so the same proposal later
    // yields the reviewed span without new model calls.
    run_.exhaustive.member_verdicts[key_] = MemberVerdict{true, span, reason};
    work_.accepted.push_back({candidate_.evidence_key, span, reason});
  }

  // Both are references, so the run and the work record must outlive the verifier.
  RunContext& run_;
  ExhaustiveWork& work_;
  ExhaustiveCandidate candidate_;
  MemberKey key_;
  // The plain passage text serves the literal check on quotes, while the rendered form and the
  // recording note go into prompts.
  std::string note_, passage_text_, rendered_;
};

// --- Passage composition ---

bool field_is(std::string_view field, std::string_view word) {
  return base::equals_ignoring_ascii_case(base::trim(field), word);
}
bool filled(std::string_view field) {
  return !base::trim(field).empty();
}
// Conditions shared by both composition stages. Claiming that a counterexample is impossible while
// also supplying one is a contradiction and fails; other counterfactual values pass here, so a
// caller that requires "impossible" must test for it.
bool audit_passes(const CompositionReply& r) {
  return filled(r.evidence_claim) && (!field_is(r.counterfactual, "impossible") || !filled(r.counterexample)) &&
         field_is(r.predicate_alignment, "same") && field_is(r.population_alignment, "same");
}
// Adds that the quoted numbers are the full set of parts, since a sum over some of them would give
// a wrong total.
bool composable(const CompositionReply& r) {
  return audit_passes(r) && field_is(r.value_role, "complete_components");
}
// Prefers the model's reason, then its evidence claim, then a fixed sentence, so a rejection has
// something to report even when the reply explains nothing.
std::string composition_reason(const CompositionReply& r) {
  if (filled(r.reason)) return base::shorten_with_ellipsis(base::collapse_white_space(r.reason), 240);
  if (filled(r.evidence_claim))
    return base::shorten_with_ellipsis("The quantity counts " + base::collapse_white_space(r.evidence_claim), 240);
  return "The quantity-specific audit did not establish the requested predicate and population.";
}
// Reduces a calculation to a comparable form: "3 + 4 = 7" and "3+4=7" become equal. Working on
// decoded characters also removes white space that takes several bytes in UTF-8.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (char32_t scalar : base::decode_utf8(text)) {
    if (!base::is_white_space(scalar)) out += base::encode_utf8(std::u32string_view(&scalar, 1));
  }
  return base::lower_case(out);
}

// Runs one composition prompt with a single retry for a missing or unparsable reply. A reply that
// parses is returned even if it refuses, because judging its content is left to the caller.
std::optional<CompositionReply> composition_stage(RunContext& run, std::string_view label,
                                                  std::string_view instruction, const std::string& message) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool retry = attempt == 1;
    const std::string stage = retry ? std::string(label) + "-retry" : std::string(label);
    auto text = reply_text(run_json_stage(run, stage, instruction,
                                          retry ? message +
                                                      "\n\nYour previous response was malformed. Return one complete "
                                                      "JSON object using only the closed vocabulary."
                                                : message,
                                          160, 0.1f));
    if (!text) continue;
    if (auto reply = CompositionReply::from_reply(*text)) return std::move(*reply);
  }
  return std::nullopt;
}

}  // namespace

// Removes repeated quotes, orders the rest by the given keys and limits them to kMemberCap. The
// flag in the result is true when candidates had to be dropped.
MergedCandidates merge_exhaustive_candidates(const RunContext& run, std::vector<ExhaustiveCandidate> candidates,
                                             std::span<const std::string> keys) {
  std::vector<ExhaustiveCandidate> merged;
  // Maps a recording and normalized quote to an index in merged. The indexes hold because merged
  // only grows during this loop; sorting starts once the map is no longer used.
  std::map<std::pair<std::int64_t, std::string>, std::size_t> seen;
  for (auto& c : candidates) {
    const EvidencePassage* passage = passage_of(run, c.evidence_key);
    const std::string quote = normalize_text(c.quote);
    // Without quote text or a passage there is nothing to compare, so such candidates are kept as
    // they are and not treated as duplicates.
    if (quote.empty() || !passage) {
      merged.push_back(std::move(c));
      continue;
    }
    auto [at, inserted] = seen.emplace(std::pair{passage->recording_id, quote}, merged.size());
    if (inserted) {
      merged.push_back(std::move(c));
    } else if (passage_words(run, c.evidence_key) < passage_words(run, merged[at->second].evidence_key)) {
      merged[at->second] = std::move(c);
    }
  }
  // Stability matters: several quotes from one passage compare equal and must keep their proposed
  // order.
  std::stable_sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
    return key_position(keys, a.evidence_key) < key_position(keys, b.evidence_key);
  });
  if (merged.size() <= kMemberCap) return {std::move(merged), false};

  // Taken in turn from each passage so that one talkative passage cannot crowd out the others.
  std::vector<std::vector<ExhaustiveCandidate>> groups;
  for (auto& c : merged) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return base::equals_ignoring_ascii_case(g.front().evidence_key, c.evidence_key);
    });
    if (group == groups.end()) {
      groups.push_back({std::move(c)});
    } else {
      group->push_back(std::move(c));
    }
  }
  std::vector<ExhaustiveCandidate> taken;
  // Terminates because merged held more than kMemberCap entries. For groups of three and one, the
  // order is first of A, first of B, second of A, third of A, cut off once the cap is reached.
  for (std::size_t round = 0; taken.size() < kMemberCap; ++round) {
    for (auto& group : groups) {
      if (round < group.size() && taken.size() < kMemberCap) taken.push_back(std::move(group[round]));
    }
  }
  return {std::move(taken), true};
}

// Screens all candidates in one question. A reply is used as a whole or not at all; after two
// unusable replies the candidates come back untouched with established false, so the caller can
// tell "not screened" from "screened and all kept".
Result<ContentScreen> screen_exhaustive_content(RunContext& run, std::vector<ExhaustiveCandidate> candidates,
                                                std::string_view requirement, std::string_view claim_template,
                                                std::string_view hint) {
  std::vector<std::string> keys;
  for (const auto& c : candidates) {
    if (std::find(keys.begin(), keys.end(), c.evidence_key) == keys.end()) keys.push_back(c.evidence_key);
  }
  // The id at index i stands for the candidate at index i, which is how the reply is mapped back.
  const auto ids = candidate_ids(candidates.size());
  const std::string note = TRY(recording_metadata_note(run, keys));
  const std::string message = "Whole question: " + stage_question(run) + "\nFixed branch requirement: " +
                              std::string(requirement) + "\nFrozen question-only claim template: " +
                              std::string(claim_template) + "\n" + std::string(hint) +
                              "Required reviewed roster: " + compact_text_array(ids) + "\nCandidate quotes:\n" +
                              candidate_quotes_json(candidates) + "\n\nRecording orientation (not quote evidence):\n" +
                              note + "Canonical dialogue:\n" + render_keys(run, keys);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool retry = attempt == 1;
    auto text = reply_text(run_json_stage(run, retry ? "verify-exhaustive-content-retry" : "verify-exhaustive-content",
                                          texts::kContentScreen,
                                          retry ? message + std::string(texts::kContentScreenRetryNote) : message, 160,
                                          0.1f));
    if (!text) continue;
    auto reply = ExhaustiveContentScreenReply::from_reply(*text);
    // The reply must list the full roster as reviewed, in order, so a model that skipped some
    // quotes cannot have them silently dropped as non-members.
    if (!reply || reply->reviewed != ids) continue;
    std::set<std::string> members;
    bool valid = true;
    for (const auto& id : reply->members) {
      // One unknown or repeated id spoils the whole reply. An empty member list is valid and
      // removes every candidate.
      valid = valid && std::find(ids.begin(), ids.end(), id) != ids.end() && members.insert(id).second;
    }
    // Checked before anything is moved out of candidates, since a later attempt or the final
    // fallback still needs them intact.
    if (!valid) continue;
    ContentScreen screen;
    screen.established = true;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (members.contains(ids[i])) {
        screen.kept.push_back(std::move(candidates[i]));
      } else {
        // Collected per candidate, so a passage with two refused quotes appears twice, and a key
        // may be listed here although another of its quotes was kept.
        screen.removed_keys.push_back(candidates[i].evidence_key);
      }
    }
    return screen;
  }
  return ContentScreen{false, std::move(candidates), {}};
}

Result<void> verify_exhaustive_members(RunContext& run, ExhaustiveWork& work) {
  MemberVerifier verifier(run, work);
  // Loops over a copy, so the iteration does not depend on work.candidates staying unchanged while
  // verify updates work. The first error stops the loop, and results already written to work
  // remain.
  const auto candidates = work.candidates;
  for (const auto& candidate : candidates) TRY(verifier.verify(candidate));
  return {};
}

// Checks whether a quoted quantity answers the question, either by stating the total or by giving
// all the parts of it. One stage proposes an answer and calculation, and a second must reproduce
// them. A stage without a usable reply, or a blank quote, yields a default outcome instead of a
// rejection.
CompositionOutcome verify_passage_composition(RunContext& run, std::string_view claim_template,
                                              std::string_view requirement, std::string_view quote,
                                              std::string_view passage) {
  using Kind = CompositionOutcome::Kind;
  const std::string trimmed(base::trim(quote));
  if (trimmed.empty()) return {};
  const std::string question = stage_question(run);
  const std::string requirement_text = base::collapse_white_space(requirement);
  const std::string proposal_message = "Question: " + question + "\nFrozen question-only claim template: " +
                                       std::string(claim_template) + "\nPlanner search requirement: " +
                                       requirement_text + "\nProposed exact quote (must remain unchanged): " +
                                       trimmed + "\n\nCanonical passage for context:\n" + std::string(passage);
  auto p = composition_stage(run, "verify-passage-composition", texts::kPassageComposition, proposal_message);
  if (!p) return {};
  const SpanDecision p_decision = parse_span_decision(p->decision);
  // Here REJECT refuses the composition, not the quote: the value is already the requested total,
  // so a derived answer or calculation must be absent and any quote returned must be unchanged.
  if (p_decision == SpanDecision::reject && audit_passes(*p) && field_is(p->value_role, "requested_total") &&
      field_is(p->counterfactual, "impossible") && !filled(p->derived_answer) && !filled(p->derivation) &&
      (!filled(p->quote) || base::trim(p->quote) == trimmed))
    return {Kind::spoken_total, {}, {}, {}};
  // All conditions are required together, including that no counterexample is possible. Any miss
  // rejects the quote, with a reason taken from the reply.
  if (!(p_decision == SpanDecision::keep && base::trim(p->quote) == trimmed && filled(p->derived_answer) &&
        filled(p->derivation) && composable(*p) && field_is(p->counterfactual, "impossible")))
    return {Kind::rejected, {}, {}, composition_reason(*p)};

  // The shortened forms go into the second prompt and the result, while the agreement test below
  // compares the full texts of both replies.
  const std::string answer = base::shorten_with_ellipsis(base::collapse_white_space(p->derived_answer), 120);
  const std::string calculation = base::shorten_with_ellipsis(base::collapse_white_space(p->derivation), 200);
  const std::string confirm_message = "Question: " + question + "\nFrozen question-only claim template: " +
                                      std::string(claim_template) + "\nPlanner search requirement: " +
                                      requirement_text + "\nExact quote: " + trimmed +
                                      "\nProposed derived answer: " + answer + "\nProposed calculation: " +
                                      calculation + "\n\nCanonical passage for context:\n" + std::string(passage);
  auto c = composition_stage(run, "verify-passage-composition-confirm", texts::kPassageCompositionConfirm,
                             confirm_message);
  if (!c) return {};
  // Agreement is on text, not on arithmetic: "12 + 5" matches "12+5", but "5 + 12" does not, and a
  // mismatch rejects without another try.
  const bool agrees = parse_span_decision(c->decision) == SpanDecision::keep && base::trim(c->quote) == trimmed &&
                      composable(*c) && filled(c->derived_answer) && filled(c->derivation) &&
                      normalize_text(c->derived_answer) == normalize_text(p->derived_answer) &&
                      without_white_space(c->derivation) == without_white_space(p->derivation);
  if (!agrees) return {Kind::rejected, {}, {}, composition_reason(*c)};
  return {Kind::composed, answer, calculation, {}};
}

// Looks for the one name in a recording (title, participant or speaker) that the text refers to.
// No match, an unreadable or absent profile and an ambiguous match all give an empty result.
std::optional<std::string> match_anchor_in_recording(RunContext& run, std::string_view key, std::string_view text) {
  const EvidencePassage* passage = passage_of(run, key);
  if (!passage || !run.store || base::trim(text).empty()) return std::nullopt;
  auto profile = read_recording_profile(*run.store, passage->recording_id);
  if (!profile || !*profile) return std::nullopt;
  std::vector<std::string> names;
  if ((*profile)->title) names.push_back(*(*profile)->title);
  for (const auto& name : participant_identity_names(**profile, std::nullopt)) names.push_back(name);
  for (const auto& name : (*profile)->speakers) names.push_back(name);
  std::optional<std::string> found;
  for (const auto& name : names) {
    if (base::trim(name).empty()) continue;
    // Containment is tried both ways: the text "weekly sync notes" contains the title "weekly
    // sync", and the text "sync" is contained in it.
    if (!contains_token_sequence(text, name) && !contains_token_sequence(name, text)) continue;
    // Two different names make the reference ambiguous. The same name listed again, for instance
    // as participant and speaker, does no harm.
    if (found && *found != name) return std::nullopt;
    found = name;
  }
  return found;
}

// Keeps the accepted members whose words can be tied to the speaker the branch asks about. For
// each one it settles on a single span, from the quote, the cache or a model choice among
// utterances, and then has the binding of that span verified. Everything else leaves accepted,
// with the cause recorded.
void check_speaker_bound_spans(RunContext& run, ExhaustiveWork& work) {
  auto& counts = run.verification.speaker_counts[work.branch];
  const auto anchor = run.contracts.speaker_anchors.find(work.branch);
  const std::string speaker = anchor == run.contracts.speaker_anchors.end() ? "" : anchor->second;
  std::vector<ExhaustiveCandidate> kept;
  for (auto& member : work.accepted) {
    const MemberKey key{member.evidence_key, normalize_text(member.quote), work.branch};
    // Starting from unavailable means that a missing passage, a passage without usable utterances
    // and two failed replies all end in the same state without extra handling.
    enum class Found { span, none_single, unavailable } found = Found::unavailable;
    std::string span;
    // A quote that names the recording or one of its people serves as the span directly, with no
    // model call to pick an utterance.
    if (match_anchor_in_recording(run, member.evidence_key, member.quote)) {
      found = Found::span;
      span = base::trim(member.quote);
    } else if (auto cached = run.exhaustive.speaker_spans.find(key); cached != run.exhaustive.speaker_spans.end()) {
      // An entry holding no span is a remembered "no single utterance", which differs from having
      // no entry. The unavailable state is not stored, so it is tried again next time.
      found = cached->second ? Found::span : Found::none_single;
      if (cached->second) span = *cached->second;
    } else if (const EvidencePassage* passage = passage_of(run, member.evidence_key)) {
      std::vector<std::pair<std::string, const EvidenceRow*>> roster;
      std::string lines;
      // The limit of 12 applies to usable rows, not to rows read, so blank ones do not use up
      // places.
      for (std::size_t i = 0; i < passage->rows.size() && roster.size() < 12; ++i) {
        const auto& row = passage->rows[i];
        if (!row.speaker || base::trim(*row.speaker).empty() || base::trim(row.text).empty()) continue;
        // Labels come from the row position, so skipped rows leave gaps: if the second of three
        // rows is blank, the roster is S1 and S3.
        roster.emplace_back(fmt::format("S{}", i + 1), &row);
        if (!lines.empty()) lines += '\n';
        lines += "[" + roster.back().first + "] " + std::string(base::trim(*row.speaker)) + ": " + row.text;
      }
      if (!roster.empty()) {
        const std::string message =
            "Question: " + stage_question(run) + "\nFrozen question-only claim template: " + work.claim_template +
            "\nFixed branch requirement: " + work.requirement +
            "\nRequested action hint: " + std::string(word_of(work.claim_act.value_or(ClaimAct::other))) +
            "\n\nClosed canonical utterance roster:\n" + lines;
        for (int attempt = 0; attempt < 2 && found == Found::unavailable; ++attempt) {
          const bool retry = attempt == 1;
          auto text = reply_text(run_json_stage(
              run, retry ? "verify-speaker-bound-span-retry" : "verify-speaker-bound-span", texts::kSpeakerBoundSpan,
              retry ? message + std::string(texts::kSpeakerBoundSpanRetryNote) : message, 160, 0.1f));
          if (!text) continue;
          auto reply = SpeakerBoundSpanReply::from_reply(*text);
          if (!reply) continue;
          const SpanDecision decision = parse_span_decision(reply->decision);
          const auto id = base::trim(reply->span_id);
          if (decision == SpanDecision::keep) {
            // The span is taken from the stored row and not from the reply, so the model cannot
            // alter the wording. An id outside the roster leaves found unchanged and leads to the
            // retry.
            for (const auto& [label, row] : roster) {
              if (base::equals_ignoring_ascii_case(id, label)) {
                found = Found::span;
                span = row->text;
                run.exhaustive.speaker_spans[key] = span;
              }
            }
          } else if (decision == SpanDecision::reject && id.empty()) {
            found = Found::none_single;
            run.exhaustive.speaker_spans[key] = std::nullopt;
          }
        }
      }
    }

    if (found == Found::none_single) {
      ++counts.rejections;
      work.status_override = std::string(texts::kSpeakerNoSingleUtterance);
      work.speaker_rejected.insert(member.evidence_key);
    } else if (found == Found::unavailable) {
      ++counts.unavailable;
      work.member_set_settled = false;
      work.status_override = std::string(texts::kSpeakerSpanUnavailable);
      work.speaker_unavailable.insert(member.evidence_key);
    } else {
      // Counts binding checks started; a check that then fails or gives no answer is also counted
      // in rejections or unavailable.
      ++counts.checks;
      switch (verify_speaker_binding(run, work.branch, member.evidence_key, span)) {
        case SpeakerAnswer::yes:
          kept.push_back(std::move(member));
          // This continues the outer loop and so skips the removal below, whereas the break in the
          // other cases only leaves the switch and falls through to it.
          continue;
        case SpeakerAnswer::unavailable:
          ++counts.unavailable;
          work.member_set_settled = false;
          work.status_override = std::string(texts::kSpeakerBindingUnavailable);
          work.speaker_unavailable.insert(member.evidence_key);
          break;
        case SpeakerAnswer::no:
          ++counts.rejections;
          work.status_override = std::string(texts::kSpeakerOther) + speaker + ".";
          work.speaker_rejected.insert(member.evidence_key);
          break;
      }
    }
    work.removed.insert(member.evidence_key);
  }
  // Replaced after the loop, because the loop holds references into the old list.
  work.accepted = std::move(kept);
}

}  // namespace corvalune::discover
