/*
 * Continues a saved run by rebuilding its context from stored rows and then testing what those
 * rows claim. The reads finish before the context is touched; branches, steps and passages are
 * then put in place, and the passage texts gathered on the way become the measure for later
 * checks. Accepted keys and claim relations are filtered against these texts before each branch is
 * judged on what remains. Changed branches are written and incomplete contracts planned again
 * before the branches listed for another verification go through it.
 */
#include "discover/controller/controller_resume.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/text.h"
#include "discover/run/branch_record.h"
#include "discover/planning/contract_planner.h"
#include "discover/verification/evidence_claim.h"
#include "discover/words/dialogue_words.h"
#include "discover/words/planning_texts.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/saved_readers.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/text_matching.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// Everything the five readers give, read under one hold of the connection.
struct SavedRun {
  ResumableScope scope;
  std::vector<SavedBranch> branches;
  std::vector<SavedEvidenceRow> evidence;
  std::vector<SavedStep> steps;
};

Result<SavedRun> read_saved_run(RunContext& run) {
  auto db = TRY(run.store->connection());
  SavedRun saved;
  saved.scope = TRY(read_resumable_scope(*db, run.run_id));
  const auto evidence = TRY(read_resumable_branch_evidence(*db, run.run_id));
  // Scope and evidence are read first because this reader takes both: the branch evidence and the
  // saved resolved question, beside the run's own question.
  saved.branches =
      TRY(read_resumable_branches(*db, run.run_id, evidence, saved.scope.resolved_question, run.question));
  saved.evidence = TRY(read_resumable_evidence(*db, run.run_id));
  saved.steps = TRY(read_resumable_steps(*db, run.run_id));
  return saved;
}

// The branch list and per-branch tables of the context, replaced by the saved rows.
void restore_branches(RunContext& run, const SavedRun& saved) {
  run.resolved_question = saved.scope.resolved_question;
  run.scope_searchable = saved.scope.recording_scope_searchable;
  run.scope_overview = saved.scope.recording_scope_overview;
  // The list and its tables are emptied together because the tables are keyed by branch position.
  // A leftover entry under 1 would attach itself to whichever branch is restored second.
  run.branches.clear();
  run.branch_claim_acts.clear();
  run.contracts = BranchContracts{};
  for (const SavedBranch& row : saved.branches) {
    // Taken before the push, so it is the position this branch is about to get: the first row is
    // 0, the second 1. The order of the saved rows therefore fixes the numbering for every table
    // filled below.
    const std::uint64_t i = run.branches.size();
    ResearchBranch branch;
    branch.label = row.label;
    branch.queries = row.queries;
    branch.answer_from_recording = row.answer_from_recording;
    branch.coverage_all = row.coverage_all;
    branch.evidence_keys = row.accepted_keys;
    branch.requirement = row.requirement;
    branch.status_reason = row.status_reason;
    branch.rounds = row.rounds;
    branch.repaired = row.repaired;
    branch.status = row.status;
    run.branches.push_back(std::move(branch));
    auto& c = run.contracts;
    // Only the exact stored word counts, not another spelling the model's reply reader would accept.
    if (const auto act = row.claim_act ? kClaimActWords.parse(*row.claim_act) : std::nullopt)
      run.branch_claim_acts[i] = *act;
    // An absent optional leaves no entry, so a later lookup finds nothing instead of an empty
    // text. Binding mode, timeframe and assessment are written for each row.
    if (row.claim_template) c.claim_templates[i] = *row.claim_template;
    if (row.answer_kind) c.answer_kinds[i] = *row.answer_kind;
    c.subject_binding_modes[i] = row.subject_binding_mode;
    if (row.subject_anchor) c.subject_anchors[i] = *row.subject_anchor;
    if (row.speaker_binding) c.speaker_bindings[i] = *row.speaker_binding;
    if (row.speaker_anchor) c.speaker_anchors[i] = *row.speaker_anchor;
    c.branch_timeframes[i] = row.timeframe;
    if (row.state_contract) c.state_contracts[i] = *row.state_contract;
    if (!row.claim_relations.empty()) c.claim_relations[i] = row.claim_relations;
    c.assessments[i] = row.evidence_assessment;
    // check_branch takes the mere presence of an entry as a span to look for, so a blank quote is
    // left out here.
    if (row.verified_quote && !base::is_blank(*row.verified_quote)) c.verified_quotes[i] = *row.verified_quote;
    if (row.verified_conflict) c.verified_conflicts.insert(i);
    if (row.exhaustive_checked) c.exhaustive_checked.insert(i);
  }
}

// Carries over the step count and the searched recordings. With saved steps 1, 2 and 5 the offset
// is 5; without steps it is 0 and the searched set is empty.
void restore_steps(RunContext& run, const std::vector<SavedStep>& steps) {
  std::int64_t offset = 0;
  std::set<std::int64_t> searched;
  for (const SavedStep& step : steps) {
    offset = std::max(offset, step.step);
    // A row whose id list does not parse adds no recordings but still counts toward the offset.
    if (auto ids = parse_id_list_json(step.recording_ids)) searched.insert(ids->begin(), ids->end());
  }
  // The offset starts at 0 and only grows, so the cast to unsigned cannot wrap.
  run.controller.step_offset = static_cast<std::uint64_t>(offset);
  run.controller.searched_recordings = std::move(searched);
  // Steps come in step order, so the last row is the highest step.
  run.controller.repeated_invalid_action =
      !steps.empty() && kStepActionWords.parse(steps.back().action) == StepAction::exhausted && steps.back().need &&
      *steps.back().need == kRepeatedInvalidNeed;
  run.controller.continued = true;
}

// One use per resume: the context is held by reference, and texts_ stays empty until
// restore_passages has run, so the checks that look up keys or quotes depend on that call coming
// first.
class Resume {
 public:
  explicit Resume(RunContext& run) : run_(run) {}

  Result<void> operator()() {
    // 1–3. Read everything first: a failure leaves the context as it was.
    SavedRun saved = TRY(read_saved_run(run_));
    // Tested before anything is replaced, so a run without a plan fails with its context intact.
    if (saved.branches.empty()) return fail(uncoded, std::string(kNoSavedPlan));
    // 4. Replace the context's state wholesale.
    const bool replan = std::any_of(saved.branches.begin(), saved.branches.end(),
                                    [](const SavedBranch& b) { return !b.contract_complete; });
    // From here the earlier state is gone. An error from a later write or verification is returned
    // without bringing it back.
    restore_branches(run_, saved);
    restore_steps(run_, saved.steps);
    // Has to come before the key filter: with texts_ still empty, every accepted key would count
    // as missing.
    restore_passages(saved);
    filter_accepted_keys();
    // 7–8. Claim relations and the per-branch checks.
    bool changed = keep_grounded_relations();
    // Holds branch positions in ascending order. They are only collected during the checks and
    // worked through last, after the writes and any planning.
    std::vector<std::uint64_t> reverify;
    for (std::uint64_t i = 0; i < run_.branches.size(); ++i) changed |= check_branch(i, reverify);
    // 9. Write the branches when a check changed one.
    if (changed) TRY(insert_branches(run_));
    // 10. Re-plan incomplete contracts.
    if (replan) {
      // One incomplete contract sends the whole branch list to the planner, not just the branch
      // concerned.
      const std::string question = run_.resolved_question.value_or(run_.question);
      for (auto& branch : run_.branches) {
        // A saved requirement is kept. The direct-search label is a fixed wording that says
        // nothing about the topic, so that branch takes the question itself, while others take
        // their label.
        if (!branch.requirement)
          branch.requirement = branch.label == kDirectSearchLabel ? question : branch.label;
      }
      // The planner receives the context and the list separately, so the list is moved out for the
      // call and put back before saving. The clear gives the moved-from vector a definite empty
      // state.
      std::vector<ResearchBranch> branches = std::move(run_.branches);
      run_.branches.clear();
      plan_evidence_contracts(run_, question, branches);
      run_.branches = std::move(branches);
      TRY(insert_branches(run_));
    }
    // 11. Verify again what a relation no longer confirms.
    for (std::uint64_t i : reverify) TRY(verify_again(i));
    return {};
  }

 private:
  // 5. Accepted keys whose passage is gone are dropped; a supported or conflicting branch left without
  // any becomes partial.
  void filter_accepted_keys() {
    for (auto& branch : run_.branches) {
      std::erase_if(branch.evidence_keys, [&](const std::string& key) { return !texts_.contains(key); });
      // Because this runs before check_branch, a branch that is still conflicting there has at
      // least one key. Other statuses stay as they are even with no keys left.
      if (branch.evidence_keys.empty() &&
          (branch.status == BranchStatus::supported || branch.status == BranchStatus::conflicting)) {
        branch.status = BranchStatus::partial;
        branch.status_reason = std::string(kEvidenceGone);
      }
    }
  }

  // 6. The evidence index, recordings and key numbering rebuilt from the saved passages.
  void restore_passages(const SavedRun& saved) {
    run_.evidence = EvidenceIndex{};
    run_.recordings.clear();
    // The index numbers on after the highest restored key.
    restore_saved_evidence(run_, saved.evidence);
    // Filled from the rebuilt index, not from the saved rows, so a key counts as present only if
    // it made it into the index.
    texts_.clear();
    for (const EvidenceEntry& entry : run_.evidence.entries())
      texts_.emplace(entry.key, passage_text(entry.passage));
  }

  // Builds the matcher's form of a single passage with an empty term list. check_branch prepares
  // its passages with the same function, so quotes are compared against text of one form.
  static std::string passage_text(const EvidencePassage& passage) {
    MatchingPassage matching{passage.recording_id, {}};
    for (const auto& row : passage.rows) matching.utterances.push_back({row.text, row.speaker});
    return passage_text_without_terms(std::span(&matching, 1), {});
  }

  // A key without a restored text yields no text instead of an error. Only whether a match exists
  // is reported, not which passage held it.
  bool in_some_passage(std::string_view quote, std::span<const std::string> keys) const {
    const auto text_of = [&](const std::string& key) -> std::optional<std::string> {
      auto text = texts_.find(key);
      return text == texts_.end() ? std::nullopt : std::optional(text->second);
    };
    return passages_containing_quote(keys, text_of, quote).has_value();
  }

  // 7. Views that still hold: coherent, citing restored passages, quoting one of them.
  bool keep_grounded_relations() {
    bool changed = false;
    auto& relations = run_.contracts.claim_relations;
    // The iterator moves in the body because erasing a map entry invalidates it; erase hands back
    // the next one.
    for (auto it = relations.begin(); it != relations.end();) {
      auto& views = it->second;
      const auto before = views.size();
      std::erase_if(views, [&](const ClaimEvidenceRelationView& view) {
        if (!is_coherent(view) || view.evidence.empty() || texts_.empty()) return true;
        // One missing key is enough to drop the view: if it cites two passages and only one was
        // restored, it goes.
        for (const auto& key : view.evidence) {
          if (!texts_.contains(key)) return true;
        }
        // The quote is sought only in the passages the view cites, so a match elsewhere in the run
        // does not save it.
        return !in_some_passage(view.quote, view.evidence);
      });
      changed |= views.size() != before;
      // A branch that loses its last view loses its entry too, in line with restore_branches,
      // which stores no empty lists.
      it = views.empty() ? relations.erase(it) : std::next(it);
    }
    return changed;
  }

  // Both drops return whether there was something to erase, which lets check_branch count only
  // real changes.
  bool drop_checked_span(std::uint64_t i) { return run_.contracts.verified_quotes.erase(i) != 0; }
  bool drop_verified_conflict(std::uint64_t i) { return run_.contracts.verified_conflicts.erase(i) != 0; }

  // 8. One branch: whether it changed; a branch to verify again is listed.
  bool check_branch(std::uint64_t i, std::vector<std::uint64_t>& reverify) {
    ResearchBranch& branch = run_.branches[i];
    const auto& keys = branch.evidence_keys;
    if (branch.status == BranchStatus::conflicting) {
      // A set, so passages count by recording: three keys from recordings 7, 7 and 9 give two,
      // while two keys from 7 give one and cannot carry a disagreement.
      std::set<std::int64_t> recordings;
      for (const auto& key : keys) {
        for (const auto& entry : run_.evidence.entries()) {
          if (entry.key == key) {
            recordings.insert(entry.passage.recording_id);
            break;
          }
        }
      }
      const bool multi = recordings.size() >= 2;
      // A conflicting branch keeps no single answer span, so this is dropped even when the
      // conflict itself holds.
      bool changed = drop_checked_span(i);
      if (run_.contracts.verified_conflicts.contains(i) && keys.size() >= 2 && multi) return changed;
      changed |= drop_verified_conflict(i);
      if (!keys.empty()) {
        branch.status = BranchStatus::partial;
        branch.status_reason = std::string(kDisagreementUnverified);
        changed = true;
      }
      return changed;
    }
    const auto span = run_.contracts.verified_quotes.find(i);
    bool found = false;
    if (span != run_.contracts.verified_quotes.end()) {
      std::vector<MatchingPassage> passages;
      for (const EvidenceEntry* entry : run_.evidence_by_keys(keys)) {
        MatchingPassage p{entry->passage.recording_id, {}};
        for (const auto& row : entry->passage.rows) p.utterances.push_back({row.text, row.speaker});
        passages.push_back(std::move(p));
      }
      // The span is tested against the text of all the branch's accepted passages taken together.
      // Without a saved span, found stays false.
      found = normalized_contains(span->second, passage_text_without_terms(passages, {}));
    }
    // Branches answered from a recording or covering all matches need only the span's presence;
    // the others also need a relation that confirms it.
    const bool whole = branch.answer_from_recording || branch.coverage_all;
    if (found && whole) return false;
    if (found && checked_span_confirmed(run_memory(run_).matching, i, keys)) return false;
    // Nothing has been altered yet, so this reports no change; verify_again saves the branch
    // itself.
    if (found) {
      reverify.push_back(i);
      return false;
    }
    bool changed = drop_checked_span(i);
    changed |= drop_verified_conflict(i);
    // Only a supported single-fact branch is downgraded here. One that answers from a recording or
    // covers all keeps its status, though a dropped span or conflict still counts as a change.
    if (!whole && !keys.empty() && branch.status == BranchStatus::supported) {
      branch.status = BranchStatus::partial;
      branch.status_reason = std::string(kAtomicUnverified);
      changed = true;
    }
    return changed;
  }

  // 11. One listed branch through verification again, then saved.
  Result<void> verify_again(std::uint64_t i) {
    const auto span_it = run_.contracts.verified_quotes.find(i);
    if (span_it == run_.contracts.verified_quotes.end()) return {};
    // Span and keys are copied because the calls below work on the same context and could alter
    // the entries they come from.
    const std::string span = span_it->second;
    const std::vector<std::string> keys = run_.branches[i].evidence_keys;
    std::vector<std::string> matches;
    for (const auto& key : keys) {
      // Each key is tested alone, so matches names the passages that hold the quote by themselves:
      // with three keys and the quote in the second, only the second is listed.
      if (in_some_passage(span, std::span(&key, 1))) matches.push_back(key);
    }
    if (matches.empty()) {
      reject_branch_candidate(run_, i, keys, kQuotationUnresolved);
      return save_branch(run_, i);
    }
    const auto text_of = [](const std::map<std::uint64_t, std::string>& map,
                            std::uint64_t index) -> std::optional<std::string> {
      auto found = map.find(index);
      return found == map.end() ? std::nullopt : std::optional(found->second);
    };
    // The claim falls back from the saved template to the requirement, and to an empty text if
    // neither exists.
    const std::string claim = text_of(run_.contracts.claim_templates, i)
                                  .value_or(run_.branches[i].requirement.value_or(std::string()));
    const std::string review = review_passages_for_quote(run_, span, matches, keys, {});
    const auto kind = text_of(run_.contracts.answer_kinds, i);
    const auto anchor = text_of(run_.contracts.subject_anchors, i);
    const auto outcome = verify_evidence_claim(
        run_, i, matches, claim, span, review, kind ? std::optional<std::string_view>(*kind) : std::nullopt,
        anchor ? std::optional<std::string_view>(*anchor) : std::nullopt);
    const std::string reason = outcome.record ? std::string(base::trim(outcome.record->reason)) : std::string();
    switch (outcome.tag) {
      case ClaimOutcomeTag::accepted:
        // Without a reason from the verifier the saved one stays.
        if (!reason.empty()) run_.branches[i].status_reason = base::shorten_with_ellipsis(reason, 240);
        break;
      case ClaimOutcomeTag::rejected:
        // A clear rejection fails the branch's requirement, whereas the outcomes under default,
        // which settle nothing, only reject this candidate.
        fail_branch_requirement(run_, i, run_.branches[i].label, keys,
                                reason.empty() ? kQuotationNotEstablished : std::string_view(reason));
        break;
      default:
        reject_branch_candidate(run_, i, keys, kRelationNotRevalidated);
        break;
    }
    return save_branch(run_, i);
  }

  RunContext& run_;
  std::map<std::string, std::string> texts_;  // evidence key → passage text
};

}  // namespace

Result<void> resume_controller(RunContext& run) { return Resume(run)(); }

}  // namespace corvalune::discover
