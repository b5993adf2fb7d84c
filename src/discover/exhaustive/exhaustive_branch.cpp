/*
 * Settles one branch of a run: which passages among the given keys hold members of the requested
 * list, and whether that list is complete. Briefings and some overview runs are passed on to
 * overview rows; other branches go through extraction, screening, set composition, member checks
 * and a final decision. Those steps share one ExhaustiveWork, which gathers the surviving members
 * and the reasons passages were dropped. The decision then writes the branch's status, quotes and
 * relations into the run. The order matters, since later steps read sets and flags the earlier
 * ones filled, and saving comes last.
 */
#include "discover/exhaustive/exhaustive_branch.h"

#include <algorithm>

#include "base/text.h"
#include "discover/run/branch_record.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_extraction.h"
#include "discover/exhaustive/exhaustive_members.h"
#include "discover/exhaustive/exhaustive_overview.h"
#include "discover/exhaustive/exhaustive_set.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/run/exhaustive_work.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"

namespace corvalune::discover {
namespace {

namespace texts = exhaustive_texts;

std::optional<std::string> find_text(const std::map<std::uint64_t, std::string>& map, std::uint64_t branch) {
  auto found = map.find(branch);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Gathers what the steps need from the run before any of them starts. The branch must already
// exist, because at() throws for an unknown one.
ExhaustiveWork start_work(const RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  const ResearchBranch& record = run.branches.at(branch);
  ExhaustiveWork work;
  work.branch = branch;
  work.keys.assign(keys.begin(), keys.end());
  work.label = record.label;
  work.requirement = branch_requirement(run, branch);
  work.hint = hint_line(run, branch);
  auto act = run.branch_claim_acts.find(branch);
  if (act != run.branch_claim_acts.end()) work.claim_act = act->second;
  // Without a claim template in the contracts, a description made from the branch's label takes
  // its place, so later checks have a template to work with.
  work.claim_template =
      find_text(run.contracts.claim_templates, branch).value_or(answer_slot_description(record.label));
  work.answer_kind = find_text(run.contracts.answer_kinds, branch);
  // decide raises rounds each time it finishes, so a nonzero count means this branch has been
  // decided before.
  work.follow_up_round = record.rounds != 0;
  // A quantity or attribute is not a set of members, so the content screen, both compositions and
  // the single-member check are skipped for it.
  work.composition_applies = work.claim_act != ClaimAct::quantity_or_attribute;
  work.speaker_binding =
      run.switches.speaker_binding_enabled() && run.contracts.speaker_anchors.contains(branch);
  return work;
}

// Keeps the items at the decision's positions; the keys of the others go to `removed`.
void keep_positions(std::vector<ExhaustiveCandidate>& items, const std::vector<std::size_t>& positions,
                    std::set<std::string>& removed) {
  std::vector<ExhaustiveCandidate> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // binary_search needs the positions in ascending order. With positions 0 and 2 of three items,
    // the first and third stay and the second one's key is recorded as removed.
    if (std::binary_search(positions.begin(), positions.end(), i)) {
      kept.push_back(std::move(items[i]));
    } else {
      removed.insert(items[i].evidence_key);
    }
  }
  items = std::move(kept);
}

// Runs at one of two points in settle_member_list: right after the member checks, or, with speaker
// binding, after the second composition.
void check_claims(RunContext& run, ExhaustiveWork& work) {
  work.accepted = verify_exhaustive_member_claims(
      run, work.branch, std::move(work.accepted), work.keys, work.claim_template, work.composition_applies,
      work.answer_kind, work.member_set_settled, work.status_override, work.removed, work.relation_unavailable,
      work.derived);
}

void note_count(RunContext& run, ExhaustiveWork& work, const ExhaustiveSetDecision& decision) {
  if (!decision.count_confirmed) return;
  run.exhaustive.count_confirmed.insert(work.branch);
  work.count_confirmed = true;
  // The size is remembered so decide can compare it with what survives. If 3 members were
  // confirmed and a later check drops one, 2 no longer equals 3 and the count does not prove
  // completeness.
  work.confirmed_count = decision.members.size();
}

// A key can be in several sets, so the order of the tests picks the reason, with the more specific
// ones ahead of the general removed set. A key in none of them is reported as incomplete coverage.
int outcome_code(const ExhaustiveWork& work, const std::string& key) {
  if (work.no_candidate.contains(key)) return kOutcomeOffSubject;
  if (work.speaker_rejected.contains(key)) return kOutcomeFinalSpeakerRejected;
  if (work.speaker_unavailable.contains(key)) return kOutcomeFinalSpeakerUnavailable;
  if (work.relation_unavailable.contains(key)) return kOutcomeRelationUnavailable;
  if (work.removed.contains(key)) return kOutcomeNotSurvived;
  return kOutcomeCoverageIncomplete;
}

void decide(RunContext& run, ExhaustiveWork& work) {
  // One passage can supply several members, so its key is listed once, in order of first
  // appearance.
  std::vector<std::string> branch_keys;
  for (const auto& member : work.accepted) {
    if (std::find(branch_keys.begin(), branch_keys.end(), member.evidence_key) == branch_keys.end())
      branch_keys.push_back(member.evidence_key);
  }
  const bool confirmed_branch = run.exhaustive.count_confirmed.contains(work.branch);
  // Any one of four proofs is enough: derived values on a branch with a confirmed count, exactly
  // the confirmed number of members in a settled set, a single span judged complete, or a settled
  // set with full coverage.
  const bool complete = (!branch_keys.empty() && !work.derived.empty() && confirmed_branch) ||
                        (work.accepted.size() == work.confirmed_count && work.count_confirmed &&
                         work.member_set_settled) ||
                        work.single_span_complete || (work.member_set_settled && work.coverage_complete);

  ResearchBranch& record = run.branches.at(work.branch);
  ++record.rounds;
  record.evidence_keys = branch_keys;
  if (complete) {
    // Complete with no keys means the search was finished and found nothing, which is missing. An
    // unfinished search is partial, even with no members.
    record.status = branch_keys.empty() ? BranchStatus::missing : BranchStatus::supported;
    record.status_reason = work.status_override ? work.status_override : work.last_reason;
  } else {
    record.status = BranchStatus::partial;
    record.status_reason = std::string(texts::kIncomplete);
  }

  auto& state = run.exhaustive;
  // Quotes, relations and derived values are replaced or erased together, so nothing from an
  // earlier round outlives the members it belonged to.
  if (!work.accepted.empty()) {
    state.definitively_empty.erase(work.branch);
    std::string quotes;
    std::vector<std::pair<std::string, std::string>> relations;
    for (const auto& member : work.accepted) {
      if (!quotes.empty()) quotes += " | ";
      quotes += member.quote;
      relations.emplace_back(member.evidence_key, member.quote);
    }
    run.contracts.verified_quotes[work.branch] = quotes;
    state.accepted_relations[work.branch] = std::move(relations);
    if (work.derived.empty()) {
      state.derived_values.erase(work.branch);
    } else {
      state.derived_values[work.branch] = work.derived;
    }
  } else {
    run.contracts.verified_quotes.erase(work.branch);
    state.accepted_relations.erase(work.branch);
    state.derived_values.erase(work.branch);
    // An empty result is final only when the set is settled and coverage was full. If the
    // candidate list was capped, coverage is not complete and the branch is not marked.
    if (work.member_set_settled && work.coverage_complete) state.definitively_empty.insert(work.branch);
  }

  // Accepted passages are skipped first, so a passage that lost one member but kept another is not
  // recorded as dropped.
  for (const auto& key : work.keys) {
    if (std::find(branch_keys.begin(), branch_keys.end(), key) != branch_keys.end()) continue;
    record_dropped_passage(run, work.branch, key, outcome_code(work, key));
  }
}

// Briefings, and overview runs whose every passage binds the subject, are answered by overview rows.
bool answered_by_overview_rows(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  // all_of is true for an empty list, so an overview run without keys also goes to the overview
  // rows.
  return run.branch_is_briefing(branch) ||
         (run.scope_overview && std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
            return passage_binds_branch_subject(run, branch, key);
          }));
}

// Everything a member list's branch goes through but saving.
Result<void> settle_member_list(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);

}  // namespace

Result<void> qualify_exhaustive_branch(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  // A failure while settling returns here, before the branch is saved.
  TRY(settle_exhaustive_branch(run, branch, keys));
  // The decided branch and its accepted keys together: the run view, the history export and a resume
  // read the branch's evidence from its rows.
  return save_branch(run, branch);
}

// Does the same work without saving, for callers that store the branch themselves or later.
Result<void> settle_exhaustive_branch(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  if (answered_by_overview_rows(run, branch, keys)) return settle_overview_rows(run, branch, keys);
  return settle_member_list(run, branch, keys);
}

namespace {

Result<void> settle_member_list(RunContext& run, std::uint64_t branch, std::span<const std::string> keys) {
  ExhaustiveWork work = start_work(run, branch, keys);

  // Candidates: extraction with recovery and the residual pass, then merging and the cap.
  TRY(extract_exhaustive_candidates(run, work));
  // Filled before merging and screening can drop candidates, so it holds only passages from which
  // extraction produced nothing. outcome_code reports those as off subject.
  for (const auto& key : work.keys) {
    if (std::none_of(work.candidates.begin(), work.candidates.end(), [&](const ExhaustiveCandidate& c) {
          return base::equals_ignoring_ascii_case(c.evidence_key, key);
        }))
      work.no_candidate.insert(key);
  }
  auto merged = merge_exhaustive_candidates(run, std::move(work.candidates), work.keys);
  work.candidates = std::move(merged.candidates);
  if (merged.capped) work.coverage_complete = false;

  // The member-content screen and the first set composition.
  if (work.composition_applies && !work.candidates.empty()) {
    auto screen = TRY(screen_exhaustive_content(run, std::move(work.candidates), work.requirement,
                                                work.claim_template, work.hint));
    work.candidates = std::move(screen.kept);
    work.removed.insert(screen.removed_keys.begin(), screen.removed_keys.end());
    work.content_screen_established = screen.established;
  }
  bool agreed = true;
  // Both readers agreed on a spoken list size but kept more members: the set is not decided.
  bool overfull = false;
  // A set needs at least two candidates to compose. If no decision comes back, all candidates go
  // on and the second composition may decide later.
  if (work.composition_applies && work.candidates.size() >= 2) {
    auto composed =
        TRY(compose_exhaustive_set(run, work.candidates, work.requirement, work.hint, work.claim_template));
    overfull = composed.overfull;
    if (composed.decision) {
      keep_positions(work.candidates, composed.decision->members, work.removed);
      work.composition_established = true;
      agreed = composed.decision->agreed;
      note_count(run, work, *composed.decision);
    }
  }
  work.member_set_settled = (!work.composition_established || agreed) && work.content_screen_established && !overfull;
  // With no candidates left there is no set to agree on, so full coverage and an established
  // screen settle the branch as empty instead.
  if (work.candidates.empty()) work.member_set_settled = work.coverage_complete && work.content_screen_established;

  // Member by member.
  TRY(verify_exhaustive_members(run, work));
  // Without speaker binding the claims are checked at once. With it, the speaker check comes first
  // and the claims wait until after the second composition, so they run on the members that
  // remain.
  if (!work.speaker_binding) {
    check_claims(run, work);
  } else if (!work.accepted.empty()) {
    check_speaker_bound_spans(run, work);
    // Drops derived values whose passage has no accepted member left. decide treats remaining
    // derived values as part of a proof of completeness, so leftovers could count for members that
    // are gone.
    std::erase_if(work.derived, [&](const DerivedValue& value) {
      return std::none_of(work.accepted.begin(), work.accepted.end(),
                          [&](const ExhaustiveCandidate& c) { return c.evidence_key == value.evidence_key; });
    });
  }

  // The second composition, over the accepted members, when the first decided nothing.
  if (work.composition_applies && !work.composition_established && work.accepted.size() >= 2) {
    auto composed =
        TRY(compose_exhaustive_set(run, work.accepted, work.requirement, work.hint, work.claim_template));
    if (!composed.decision) {
      work.member_set_settled = false;
    } else {
      keep_positions(work.accepted, composed.decision->members, work.removed);
      // This composition can only take the settled state away; a set left unsettled earlier stays
      // so even when the readers agree now.
      work.member_set_settled = work.member_set_settled && composed.decision->agreed;
      note_count(run, work, *composed.decision);
    }
  }
  if (work.speaker_binding) check_claims(run, work);

  // Members are withheld when the content screen was not established. Their keys go into both
  // sets, and since outcome_code tests relation_unavailable before removed, they are reported as
  // unavailable rather than rejected.
  if (work.composition_applies && !work.content_screen_established && !work.accepted.empty()) {
    for (const auto& member : work.accepted) {
      work.relation_unavailable.insert(member.evidence_key);
      work.removed.insert(member.evidence_key);
    }
    work.accepted.clear();
    work.member_set_settled = false;
    work.status_override = std::string(texts::kScreenUnaudited);
  }

  // One member left: is it the whole answer, one of several, or no member at all?
  if (work.composition_applies && work.accepted.size() == 1 && !(work.member_set_settled && work.coverage_complete)) {
    // A copy, not a reference: the erase below compares against its key while removing the element
    // it came from.
    const ExhaustiveCandidate member = work.accepted.front();
    const auto verdict =
        TRY(check_single_span_sufficiency(run, member, work.requirement, work.hint, work.claim_template));
    // Any verdict other than the two handled here keeps the member and leaves the completeness
    // flags unchanged.
    if (verdict == Sufficiency::complete) {
      run.exhaustive.count_confirmed.insert(branch);
      work.single_span_complete = true;
    } else if (verdict == Sufficiency::not_member) {
      work.removed.insert(member.evidence_key);
      std::erase_if(work.accepted, [&](const ExhaustiveCandidate& c) { return c.evidence_key == member.evidence_key; });
      // The list is now empty, and clearing the flag makes decide report partial instead of a
      // finished search that found nothing.
      work.member_set_settled = false;
      work.status_override = std::string(texts::kNotAMember);
    }
  }
  // Runs once all sets and flags are final, because it turns them into the branch's status and the
  // dropped-passage records.
  decide(run, work);
  return {};
}

}  // namespace
}  // namespace corvalune::discover
