/*
 * Decides whether a research branch is answered by an exact quote and writes the outcome back into
 * the run. review_answer_span chooses the passages, makes up to two extraction attempts and, if
 * none is accepted, tries the recoveries in turn. They all work on one ReviewState, whose
 * prepare_passages must run first because contained() tests quotes against the reference text it
 * builds. An accepted transcript quote must then pass the claim, speaker and identity checks
 * before record_answer updates the branch. A branch that fails is recorded in the run and still
 * returns success; an error result means that a step could not be carried out.
 */
#include "discover/verification/span_review.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/render_passages.h"
#include "discover/verification/review_texts.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/verification/span_recoveries.h"
#include "discover/verification/span_review_state.h"
#include "discover/verification/speaker_checks.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {
namespace {

namespace rv = review_texts;

// A linear search over a plain vector: testing with it before each push keeps the key lists in
// insertion order and free of repeats.
bool listed(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A missing entry and a blank one both count as no contract, so callers need just one fallback.
std::optional<std::string> frozen(const std::map<std::uint64_t, std::string>& map, std::uint64_t branch) {
  const auto found = map.find(branch);
  if (found == map.end() || base::is_blank(found->second)) return std::nullopt;
  return found->second;
}

std::vector<std::string> passages_of_run(const RunContext& run, std::span<const std::string> keys) {
  std::vector<std::string> out;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (!listed(out, entry->key)) out.push_back(entry->key);
  }
  return out;
}

// A scalar answer (a date, a count, a price, a setting, a duration) or a state the contract pins down
// turns on the words around it: who asked, what was agreed after. Only these branches, read from the
// transcript for one answer, are widened.
bool widens_with_excerpts(const RunContext& run, const ResearchBranch& record, std::uint64_t branch) {
  if (record.answer_from_recording || record.coverage_all) return false;
  if (const auto kind = frozen(run.contracts.answer_kinds, branch)) {
    for (std::string_view scalar : {"date", "count", "price", "setting", "duration"}) {
      if (*kind == scalar) return true;
    }
  }
  const auto contract = run.contracts.state_contracts.find(branch);
  return contract != run.contracts.state_contracts.end() && contract->second.constrains();
}

// The dialogue around the short reviewed passages (two utterances either side of each anchor) admitted as
// evidence of its own and reviewed with them. An anchor that is no longer stored is skipped.
Result<void> widen_with_excerpts(RunContext& run, std::vector<std::string>& reviewed) {
  // The excerpt source is optional; without it the reviewed keys stay as they are and the review
  // goes on.
  if (!run.dialogue_excerpt) return {};
  for (const auto& [recording, stable_id] : excerpt_anchors(run, reviewed)) {
    auto excerpt = TRY(run.dialogue_excerpt(*run.store, recording, stable_id));
    if (!excerpt) continue;
    // Admission may succeed without giving a key, in which case nothing is added. A failure of the
    // store or of the admission ends the whole review.
    const auto key = TRY(EvidenceIndex::admit(run, std::move(*excerpt)));
    if (key && !listed(reviewed, *key)) reviewed.push_back(*key);
  }
  return {};
}

// The attempts: each runs the extraction and the stages it hands on to, and ends accepted or with one of
// the endings whose class decides which kept record its attempt record becomes.
Result<void> run_attempts(ReviewState& state) {
  // These fields belong to one attempt and are cleared here. The rejected quotes and the kept
  // records are not, because the second attempt and the recoveries build on them.
  for (state.attempt = 1; state.attempt <= 2; ++state.attempt) {
    state.claim_role_kept = false;
    state.replaced = false;
    state.extractor_quote.clear();
    // The second attempt passes the quotes rejected so far into the rendering. This rebuilds the
    // reference as well, so contained() now tests against the new text. A recording_facts branch
    // keeps its first rendering.
    if (state.attempt == 2 && !state.rejected_quotes.empty() && !state.recording_facts)
      TRY(state.prepare_passages(true));
    auto ending = TRY(run_extraction(state));
    if (ending.kind == AttemptEnding::Class::handed_on) ending = run_reviewer(state, state.extractor_quote);
    if (ending.kind == AttemptEnding::Class::accepted) {
      state.accepted = state.record;
      return {};
    }
    // Each class keeps its latest record, so a second rejection overwrites the first, while one
    // rejection and one invalid ending leave both set. The literal repair chooses between them.
    if (ending.kind == AttemptEnding::Class::rejection) state.last_rejected = state.record;
    if (ending.kind == AttemptEnding::Class::invalid) state.last_invalid = state.record;
    if (ending.final) break;
  }
  return {};
}

// The order matters: the literal repair may set the tag and add candidates, and both later
// recoveries read these. Each success sets accepted and its own tag; if all fail, accepted stays
// empty and the branch's fate is settled in review_answer_span.
void run_recoveries(ReviewState& state) {
  auto& run = state.run;
  if (run_literal_repair(state)) return;
  const bool both_replied = state.extraction_replies >= 2;
  // Candidates come first, then the caller's keys not yet among them: candidates A, B and caller
  // keys B, C give A, B, C.
  std::vector<std::string> widened = state.candidate_keys;
  for (const auto& key : state.caller_keys) {
    if (!listed(widened, key)) widened.push_back(key);
  }
  // The speaker check needs two extraction replies, no tag from an earlier step and a last
  // rejection with an empty reply. An action found in a passage outside the widened keys is not
  // taken.
  if (state.tag.empty() && both_replied && state.last_rejected && state.last_rejected->reply.is_empty()) {
    if (auto action = verify_speaker_action(run, state.branch, widened); action && listed(widened, action->key)) {
      if (!listed(state.candidate_keys, action->key)) state.candidate_keys.push_back(action->key);
      const std::string kind = state.answer_kind.value_or("other");
      state.accepted = AttemptRecord{VerifyReply{"MATCH", kind, kind, action->text, action->reason},
                                     frozen(run.contracts.speaker_anchors, state.branch).value_or("")};
      state.tag = "SPEAKER_ACTION_FACTOR_KEEP";
      return;
    }
  }
  if (!both_replied || widened.empty()) return;
  // An empty tag goes on to the atomic selection, and so does one that blocks acceptance; with
  // another tag the recoveries end here.
  if (!state.tag.empty() && !tag_blocks_acceptance(!state.rejected_quotes.empty(), state.tag)) return;
  // The wider list stays in the state even when no span is selected. Quotes already rejected are
  // handed over as exclusions.
  state.candidate_keys = widened;
  if (auto span = select_atomic_span(run, state.branch, state.candidate_keys, state.rejected_quotes)) {
    for (const auto& key : span->keys) {
      if (!listed(state.candidate_keys, key)) state.candidate_keys.push_back(key);
    }
    state.accepted = AttemptRecord{VerifyReply{span->verdict, span->required_kind, span->quote_kind, span->quote,
                                               span->reason},
                                   span->subject};
    state.tag = "ATOMIC_SPAN_FACTOR_KEEP";
  }
}

}  // namespace

// Rendered text, note, reference and briefing all derive from candidate_keys and the rejected
// quotes as they stand at the call. Later changes to either show up only after another call.
Result<void> ReviewState::prepare_passages(bool without_rejected) {
  const std::vector<std::string> none;
  const std::span<const std::string> terms = without_rejected ? std::span<const std::string>(rejected_quotes) : none;
  const auto entries = run.evidence_by_keys(candidate_keys);
  rendered = render_passages(entries, terms, std::nullopt, run.utc_offset_seconds);
  note = TRY(recording_metadata_note(run, candidate_keys));
  // A recording fact may be quoted from the note, so its reference includes the note and the
  // rendered passages. Other branches are tested against the plain passage text alone.
  if (recording_facts) {
    reference = note + rendered;
  } else {
    std::vector<const EvidencePassage*> passages;
    for (const EvidenceEntry* entry : entries) passages.push_back(&entry->passage);
    reference = passage_plain_text(passages, terms);
  }
  // An empty candidate list is never treated as a briefing, whatever the subject check would say
  // of it.
  briefing = !candidate_keys.empty() && all_keys_bind_branch_subject(run, branch, candidate_keys);
  return {};
}

void ReviewState::set_reason(std::string_view reason) {
  const auto trimmed = base::trim(reason);
  if (!trimmed.empty()) record.reply.reason = base::shorten_with_ellipsis(trimmed, 240);
}

// Blank and repeated quotes are ignored. The list does more than record: a non-empty one makes the
// second attempt render anew.
void ReviewState::reject_quote(std::string_view quote) {
  const auto trimmed = base::trim(quote);
  if (!trimmed.empty() && !listed(rejected_quotes, trimmed)) rejected_quotes.emplace_back(trimmed);
}

bool ReviewState::contained(std::string_view quote) const {
  return normalized_contains(quote, reference);
}

namespace {

// The keys the review starts from: the branch's own evidence, or the caller's candidates for a missing one.
std::vector<std::string> keys_to_review(const ResearchBranch& record, const std::vector<std::string>& caller,
                                        std::span<const std::string> candidate_keys) {
  // An empty result means that there is nothing to review. A supported branch is reviewed on its
  // own evidence whatever its other flags say.
  switch (record.status) {
    case BranchStatus::supported:
      return record.evidence_keys;
    case BranchStatus::partial:
      // A partial coverage branch needs at least two queries: with one query it returns no keys,
      // with two its evidence is reviewed.
      if (!record.answer_from_recording && !(record.coverage_all && record.queries.size() < 2))
        return record.evidence_keys;
      break;
    case BranchStatus::missing:
      if (!record.answer_from_recording && !record.coverage_all && !candidate_keys.empty()) return caller;
      break;
    default:
      break;
  }
  return {};
}

// The branch's frozen contracts and keys, as every attempt reads them.
void fill_review_state(ReviewState& state, const ResearchBranch& record,
                       const std::vector<std::string>& caller, const std::vector<std::string>& reviewed) {
  auto& run = state.run;
  const auto branch = state.branch;
  state.caller_keys = caller;
  state.question = run.resolved_question.value_or(run.question);
  // The requirement is dereferenced unchecked, so the caller must have returned already for a
  // branch without one.
  state.requirement = *record.requirement;
  state.claim_template = frozen(run.contracts.claim_templates, branch).value_or(state.requirement);
  state.answer_kind = frozen(run.contracts.answer_kinds, branch);
  state.anchor = frozen(run.contracts.subject_anchors, branch);
  if (const auto act = run.branch_claim_acts.find(branch); act != run.branch_claim_acts.end())
    state.claim_act = act->second;
  state.recording_facts = record.answer_from_recording;
  state.coverage = record.coverage_all;
  state.reviewed_keys = reviewed;
  state.candidate_keys = reviewed;
  // A partial or missing branch may also draw on the caller's passages. For a supported one the
  // candidates start as the reviewed keys alone, and reviewed_keys stays the list that failures
  // are reported on.
  if (record.status == BranchStatus::partial || record.status == BranchStatus::missing) {
    for (const auto& key : caller) {
      if (!listed(state.candidate_keys, key)) state.candidate_keys.push_back(key);
    }
  }
}

// The quote the review accepted, and the keys of the passages that hold it.
struct AcceptedSpan {
  AttemptRecord accepted;
  std::string quote;
  std::vector<std::string> keys;
};

// The claim checker on the accepted span, unless an earlier check settled its relation; a rejected claim
// may still stand as a direct scalar. False when the branch fails here.
bool confirm_claim(ReviewState& state, AcceptedSpan& span) {
  auto& run = state.run;
  const auto branch = state.branch;
  auto& accepted = span.accepted;
  // A relation settled earlier spares the model call. Its reason is used just where the accepted
  // record has none.
  if (const auto prior = prior_claim_relation(run, branch, span.keys, span.quote)) {
    if (base::is_blank(accepted.reply.reason))
      accepted.reply.reason = base::shorten_with_ellipsis(base::trim(prior->reason), 240);
    return true;
  }
  const auto fallback =
      review_passages_for_quote(run, span.quote, state.candidate_keys, state.caller_keys, {});
  const auto claim = verify_evidence_claim(run, branch, span.keys, state.claim_template, span.quote, fallback,
                                           state.answer_kind, state.anchor);
  if (claim.tag == ClaimOutcomeTag::accepted) {
    if (claim.record) {
      // The claim record's identity replaces the one from the attempt, and bind_identity later
      // looks for this name in the passages.
      accepted.identity = claim.record->identity;
      if (base::is_blank(accepted.reply.reason))
        accepted.reply.reason = base::shorten_with_ellipsis(base::trim(claim.record->reason), 240);
    }
    return true;
  }
  // An unresolved claim is no refusal: the candidate is rejected with its own message, and the
  // scalar recovery is not tried.
  if (claim.tag != ClaimOutcomeTag::rejected) {
    reject_branch_candidate(run, branch, state.reviewed_keys, rv::kRelationUnresolved);
    return false;
  }
  std::string reason = claim.record ? base::shorten_with_ellipsis(base::trim(claim.record->reason), 240) : "";
  if (reason.empty()) reason = rv::kClaimNotEstablished;
  // The recovery needs a frozen answer kind. The reason prepared above is used only when no other
  // quote is recovered.
  auto recovered = state.answer_kind
                       ? verify_direct_scalar_recovery(run, branch, state.requirement, state.claim_template,
                                                       *state.answer_kind, state.candidate_keys,
                                                       state.caller_keys, span.quote, state.anchor)
                       : std::nullopt;
  if (!recovered) {
    fail_branch_requirement(run, branch, run.branches.at(branch).label, state.reviewed_keys, reason);
    return false;
  }
  // Record, quote and keys are replaced together, since the old keys were found for the old quote.
  // The new keys also join the candidates, where bind_identity searches.
  accepted = AttemptRecord{VerifyReply{recovered->verdict, recovered->required_kind, recovered->quote_kind,
                                       recovered->quote, recovered->reason},
                           recovered->subject};
  span.quote = recovered->quote;
  span.keys = recovered->keys;
  for (const auto& key : span.keys) {
    if (!listed(state.candidate_keys, key)) state.candidate_keys.push_back(key);
  }
  state.tag = "DIRECT_SCALAR_RECOVERY_KEEP";
  return true;
}

// The identity the claim names must be mentioned by a kept passage: one is added from the candidates, or
// from the caller's passages of the same recordings. False when the branch fails here.
bool bind_identity(ReviewState& state, AcceptedSpan& span) {
  auto& run = state.run;
  const auto identity = base::trim(span.accepted.identity);
  if (identity.empty() || keys_mention_anchor(run, span.keys, identity)) return true;
  auto key = first_key_mentioning_anchor(run, state.candidate_keys, span.keys, identity);
  if (!key) {
    // The fallback stays within the recordings already kept: if these are all from recording 7, a
    // caller passage from recording 9 is passed over even when it mentions the identity. The first
    // match in the caller's passages wins.
    std::set<std::int64_t> recordings;
    for (const EvidenceEntry* entry : run.evidence_by_keys(span.keys))
      recordings.insert(entry->passage.recording_id);
    for (const EvidenceEntry* entry : run.evidence_by_keys(state.caller_keys)) {
      if (!listed(span.keys, entry->key) && recordings.contains(entry->passage.recording_id) &&
          keys_mention_anchor(run, std::span(&entry->key, 1), identity)) {
        key = entry->key;
        break;
      }
    }
  }
  if (!key) {
    fail_branch_requirement(run, state.branch, run.branches.at(state.branch).label, state.reviewed_keys,
                            rv::kIdentityUnmapped);
    return false;
  }
  // This passage is added for the identity it mentions and need not contain the quote itself.
  span.keys.push_back(*key);
  return true;
}

// A single transcript answer stands on one passage whose claim, speaker and identity all hold. False when
// the branch fails here.
bool confirm_single_passage(ReviewState& state, AcceptedSpan& span) {
  auto& run = state.run;
  if (span.keys.empty()) {
    fail_branch_requirement(run, state.branch, run.branches.at(state.branch).label, state.reviewed_keys,
                            rv::kNotOnePassage);
    return false;
  }
  // The claim check comes first because it may replace the quote, the keys and the identity. The
  // speaker check then sees the final quote, and the identity is bound last.
  if (!confirm_claim(state, span)) return false;
  if (!enforce_speaker_binding(run, state.branch, span.keys, span.quote)) return false;
  return bind_identity(state, span);
}

// The branch answered by the span: supported (partial when it fits the time only in part), its evidence
// the span's passages.
void record_answer(RunContext& run, std::uint64_t branch, std::string_view tag, bool transcript_single,
                   const AcceptedSpan& span) {
  const auto& final_keys = span.keys;
  ResearchBranch& updated = run.branches.at(branch);
  if (tag.find("TEMPORAL_PARTIAL") != std::string_view::npos) {
    updated.status = BranchStatus::partial;
    updated.status_reason = std::string(rv::kTimingTargetReason);
  } else {
    updated.status = BranchStatus::supported;
    updated.status_reason.reset();
  }
  // Dropped passages are recorded before they are removed, while the old list still exists. With
  // evidence A, B and span keys B, C, A is recorded as dropped and the evidence becomes B, C; a
  // coverage or recording_facts branch would keep A, B, C.
  if (transcript_single) {
    for (const auto& key : updated.evidence_keys) {
      if (!listed(final_keys, key)) record_dropped_passage(run, branch, key, kOutcomeDifferentPassage);
    }
    retain_keys_in(updated.evidence_keys, final_keys);
  }
  for (const auto& key : final_keys) {
    if (!listed(updated.evidence_keys, key)) updated.evidence_keys.push_back(key);
  }
  clear_dropped_passages(run, branch, final_keys);
  // An answer clears the unmet requirement and conflict held for this branch, so earlier failures
  // do not outlive it.
  run.verification.unmet_requirements.erase(branch);
  run.contracts.verified_conflicts.erase(branch);
  run.contracts.verified_quotes[branch] = span.quote;
}

}  // namespace

Result<void> review_answer_span(RunContext& run, std::uint64_t branch,
                                std::span<const std::string> candidate_keys) {
  ResearchBranch& record = run.branches.at(branch);
  const auto caller = passages_of_run(run, candidate_keys);
  std::vector<std::string> reviewed = keys_to_review(record, caller, candidate_keys);
  // With nothing to review, a requirement still marked unmet fails a branch that has evidence. The
  // keys are copied first, so the call does not read the branch's own list while working on that
  // branch.
  if (reviewed.empty()) {
    if (run.verification.unmet_requirements.contains(branch) && !record.evidence_keys.empty()) {
      const auto keys = record.evidence_keys;
      fail_branch_requirement(run, branch, record.label, keys, rv::kOverturnFailed);
    }
    return {};
  }
  if (!record.requirement) return {};
  // Widening comes before the state is filled, so the excerpts count both as reviewed keys and as
  // candidates.
  if (widens_with_excerpts(run, record, branch)) TRY(widen_with_excerpts(run, reviewed));

  ReviewState state(run, branch);
  fill_review_state(state, record, caller, reviewed);
  TRY(state.prepare_passages(false));

  TRY(run_attempts(state));
  if (!state.accepted) run_recoveries(state);

  const bool unmet = run.verification.unmet_requirements.contains(branch);
  if (!state.accepted) {
    // The branch fails only on a kept rejection, an unmet requirement or two extraction replies.
    // With one reply and neither of the others it is left as it was, since too little was learned
    // to judge it.
    if (state.last_rejected || unmet || state.extraction_replies >= 2) {
      std::string reason;
      if (state.last_rejected)
        reason = base::shorten_with_ellipsis(base::trim(state.last_rejected->reply.reason), 240);
      if (reason.empty()) reason = literal_failure_message(unmet);
      fail_branch_requirement(run, branch, record.label, state.reviewed_keys, reason);
    }
    return {};
  }

  AcceptedSpan span{*state.accepted, std::string(base::trim(state.accepted->reply.quote)), {}};
  // The keys are found again by searching the candidates for the quote, so each step that accepts
  // a quote must have its passage among them by now.
  span.keys = keys_containing_quote(state.candidate_keys, run.evidence.entries(), {}, span.quote);
  const bool transcript_single = !state.recording_facts && !state.coverage;
  // Recording_facts and coverage branches skip the single-passage checks, so their answer is
  // recorded even when no candidate contains the quote.
  if (transcript_single && !confirm_single_passage(state, span)) return {};
  record_answer(run, branch, state.tag, transcript_single, span);
  return {};
}

}  // namespace corvalune::discover
