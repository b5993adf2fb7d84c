/*
 * Decides list membership by putting each question to the model twice, in different words, and
 * combining the replies so that one reader alone cannot confirm a count or a complete answer.
 * Composition and the single-span check share a path: build one message, run both passes on it,
 * parse each reply strictly, then combine. A malformed reply counts as no verdict, not as an empty
 * set. The member check instead works candidate by candidate and reports through the caller's
 * reference arguments. Candidate order matters, since the IDs C1, C2 … are positions in the span
 * passed in.
 */
#include "discover/exhaustive/exhaustive_set.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_replies.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {
namespace {

namespace texts = exhaustive_texts;

// The candidates' distinct evidence keys (exact, first-seen order).
std::vector<std::string> distinct_keys(std::span<const ExhaustiveCandidate> candidates) {
  std::vector<std::string> keys;
  for (const auto& c : candidates) {
    if (std::find(keys.begin(), keys.end(), c.evidence_key) == keys.end()) keys.push_back(c.evidence_key);
  }
  return keys;
}

// The roster position an ID names: trimmed, same length, equal with ASCII case folded.
std::optional<std::size_t> roster_position(std::string_view id, std::size_t count) {
  const std::string_view trimmed = base::trim(id);
  for (std::size_t i = 0; i < count; ++i) {
    // With three candidates " c2 " gives position 1, while "2", "C02" and "C4" give none, because
    // the whole text must equal a generated ID.
    if (base::equals_ignoring_ascii_case(trimmed, fmt::format("C{}", i + 1))) return i;
  }
  return std::nullopt;
}

// One reader's reply after checking, with IDs turned into positions. The ordered set matters: the
// set operations in compose_exhaustive_set need ascending input.
struct PassResult {
  std::set<std::size_t> members;
  bool roster_complete = false;
  bool count_supported = false;
  std::uint64_t announced_count = 0;
};

// Refuses a reply with an unknown or repeated ID, an empty or unordered reviewed list, or a member
// that was not reviewed. Gaps in the roster are tolerated: with n = 3, reviewed C1, C3 and member
// C3 pass, but roster_complete stays false. An empty members list is valid, and with n = 0 no
// reply passes.
std::optional<PassResult> accept_set_reply(const ExhaustiveSetReply& reply, std::size_t n,
                                           std::string_view dialogue) {
  PassResult result;
  for (const auto& id : reply.members) {
    auto at = roster_position(id, n);
    if (!at || !result.members.insert(*at).second) return std::nullopt;
  }
  if (reply.reviewed.empty()) return std::nullopt;
  std::vector<std::size_t> reviewed;
  for (const auto& id : reply.reviewed) {
    auto at = roster_position(id, n);
    // Requiring a strict increase rejects both duplicates and reordering, and it gives the binary
    // search below its sorted input.
    if (!at || (!reviewed.empty() && *at <= reviewed.back())) return std::nullopt;
    reviewed.push_back(*at);
  }
  for (std::size_t member : result.members) {
    if (!std::binary_search(reviewed.begin(), reviewed.end(), member)) return std::nullopt;
  }
  result.roster_complete = reviewed.size() == n;  // strictly increasing, so exactly 0 … n-1
  result.announced_count = reply.announced_count;
  // An unsupported count does not refuse the reply, it only keeps the count from being used. The
  // value 0, which the instructions reserve for "no size spoken", fails the lower bound.
  result.count_supported = reply.announced_count >= 1 && reply.announced_count <= n &&
                           normalized_contains(reply.count_quote, dialogue);
  return result;
}

std::optional<PassResult> set_pass(RunContext& run, std::string_view label, std::string_view instruction,
                                   const std::string& message, std::size_t n, std::string_view dialogue) {
  auto text = reply_text(run_json_stage(run, label, instruction, message, 384, 0.1f));
  if (!text) return std::nullopt;
  auto reply = ExhaustiveSetReply::from_reply(*text);
  if (!reply) return std::nullopt;
  return accept_set_reply(*reply, n, dialogue);
}

// None stands for three failures alike: no reply text, an object that does not parse, or a word
// outside the vocabulary.
std::optional<Sufficiency> sufficiency_pass(RunContext& run, std::string_view label, std::string_view instruction,
                                            const std::string& message) {
  auto text = reply_text(run_json_stage(run, label, instruction, message, 160, 0.1f));
  if (!text) return std::nullopt;
  auto reply = ExhaustiveSufficiencyReply::from_reply(*text);
  if (!reply) return std::nullopt;
  return parse_sufficiency(reply->decision);
}

}  // namespace

Result<SetComposition> compose_exhaustive_set(RunContext& run, std::span<const ExhaustiveCandidate> candidates,
                                              std::string_view requirement, std::string_view hint,
                                              std::string_view claim_template) {
  const std::size_t n = candidates.size();
  const auto keys = distinct_keys(candidates);
  const std::string note = TRY(recording_metadata_note(run, keys));
  const std::string dialogue = render_keys(run, keys);
  const auto ids = candidate_ids(n);
  std::string message = "Whole question (subject and actor orientation; sibling facets do not count for this branch): ";
  message += stage_question(run) + "\n";
  message += "Fixed branch requirement: " + std::string(requirement) + "\n";
  message += "Frozen question-only claim template: " + std::string(claim_template) + "\n";
  message += hint;
  message += "Required reviewed roster: " + compact_text_array(ids) + "\n";
  message += "Candidate quotes:\n" + candidate_quotes_json(candidates) + "\n\n";
  message += "Recording orientation (not quote evidence):\n" + note;
  message += "Canonical dialogue:\n" + dialogue;

  // Both readers get the identical message and differ only in the instruction, so the second is
  // not told what the first decided. It runs even when the first gave nothing usable.
  auto proposal = set_pass(run, "verify-exhaustive-set", texts::kComposition, message, n, dialogue);
  auto challenge = set_pass(run, "verify-exhaustive-set-confirm", texts::kCompositionChallenge, message, n, dialogue);
  if (!proposal || !challenge) return SetComposition{};

  const auto& p = proposal->members;
  const auto& c = challenge->members;
  std::vector<std::size_t> both, either;
  // With p = {0, 1} and c = {1, 2}, `both` is {1} and `either` is {0, 1, 2}. Both outputs are
  // ascending, as the decision's members must be.
  std::set_intersection(p.begin(), p.end(), c.begin(), c.end(), std::back_inserter(both));
  std::set_union(p.begin(), p.end(), c.begin(), c.end(), std::back_inserter(either));

  ExhaustiveSetDecision decision;
  if (proposal->count_supported && challenge->count_supported &&
      proposal->announced_count == challenge->announced_count) {
    const std::uint64_t k = proposal->announced_count;
    // The readers need not match beyond the common part: with k = 2, p = {0, 1, 2} and c = {0, 1}
    // confirm {0, 1}.
    if (both.size() == k) return SetComposition{ExhaustiveSetDecision{both, true, true}, false};
    // More common members than the spoken size: the readers disagree with the dialogue's own count, so
    // no member set is decided (an empty set here would read as "no member exists").
    if (both.size() > k) return SetComposition{std::nullopt, true};
    // Fewer common members than announced, such as 2 of 3: the common ones are kept, but the count
    // stays unconfirmed.
    decision.members = both;
  } else {
    // Without a shared spoken size nothing is left out; a difference between the readers shows
    // only in `agreed`.
    for (std::size_t i = 0; i < n; ++i) decision.members.push_back(i);
  }
  // True only when both readers reviewed the full roster and both kept all n candidates. Agreeing
  // to leave one out gives false, and so does the branch with too few common members, since k is
  // at most n.
  decision.agreed = proposal->roster_complete && challenge->roster_complete && p == c && either.size() == n;
  return SetComposition{decision, false};
}

std::optional<Sufficiency> parse_sufficiency(std::string_view decision) {
  return kSufficiencyWords.parse_folded(decision);
}

Result<Sufficiency> check_single_span_sufficiency(RunContext& run, const ExhaustiveCandidate& span,
                                                  std::string_view requirement, std::string_view hint,
                                                  std::string_view claim_template) {
  const std::vector<std::string> keys{span.evidence_key};
  const std::string note = TRY(recording_metadata_note(run, keys));
  std::string message = "Whole question: " + stage_question(run) + "\n";
  message += "Fixed branch requirement: " + std::string(requirement) + "\n";
  message += "Frozen question-only claim template: " + std::string(claim_template) + "\n";
  message += hint;
  message += "Supplied exact verified span: " + std::string(base::trim(span.quote)) + "\n\n";
  message += "Recording orientation (not quote evidence):\n" + note;
  message += "Canonical dialogue:\n" + render_keys(run, keys);

  auto first = sufficiency_pass(run, "verify-single-exhaustive-sufficiency", texts::kSufficiency, message);
  auto second =
      sufficiency_pass(run, "verify-single-exhaustive-sufficiency-confirm", texts::kSufficiencyChallenge, message);
  // Tested first, so a lone NOT_MEMBER beside a failed reading gives unavailable, not a rejection.
  if (!first || !second) return Sufficiency::unavailable;
  if (*first == Sufficiency::not_member || *second == Sufficiency::not_member) return Sufficiency::not_member;
  if (*first == Sufficiency::complete && *second == Sufficiency::complete) return Sufficiency::complete;
  return Sufficiency::member;
}

std::vector<ExhaustiveCandidate> verify_exhaustive_member_claims(
    RunContext& run, std::uint64_t branch, std::vector<ExhaustiveCandidate> candidates,
    std::span<const std::string> branch_keys, std::string_view claim_template, bool atomic_member,
    std::optional<std::string_view> answer_kind, bool& all_verified, std::optional<std::string>& rejection_note,
    std::set<std::string>& dropped_keys, std::set<std::string>& unverified_keys, std::vector<DerivedValue>& derived) {
  // Without this return the erase below would empty `derived`, as none_of is true for an empty
  // `kept`.
  if (candidates.empty()) return candidates;
  std::string contract(claim_template);
  if (atomic_member) contract += texts::kAtomicMemberContract;

  std::vector<ExhaustiveCandidate> kept;
  for (auto& candidate : candidates) {
    // The claim is checked against the candidate's own key; the branch's other keys serve only to
    // gather review passages.
    const std::vector<std::string> own{candidate.evidence_key};
    const std::string review = review_passages_for_quote(run, candidate.quote, own, branch_keys, {});
    const auto outcome =
        verify_evidence_claim(run, branch, own, contract, candidate.quote, review, answer_kind, std::nullopt);
    const std::string explanation = outcome.record ? std::string(base::trim(outcome.record->reason)) : "";
    switch (outcome.tag) {
      case ClaimOutcomeTag::accepted:
        // An accepted claim without an explanation keeps the reason the candidate came with.
        if (!explanation.empty()) candidate.reason = cut_reason(explanation, 200);
        kept.push_back(std::move(candidate));
        break;
      case ClaimOutcomeTag::rejected:
        rejection_note = explanation.empty() ? std::string(texts::kClaimNotEstablished) : cut_reason(explanation, 240);
        dropped_keys.insert(candidate.evidence_key);
        break;
      case ClaimOutcomeTag::unresolved:
        all_verified = false;
        unverified_keys.insert(candidate.evidence_key);
        dropped_keys.insert(candidate.evidence_key);
        break;
    }
  }
  std::erase_if(derived, [&](const DerivedValue& value) {
    return std::none_of(kept.begin(), kept.end(),
                        [&](const ExhaustiveCandidate& c) { return c.evidence_key == value.evidence_key; });
  });
  return kept;
}

}  // namespace corvalune::discover
