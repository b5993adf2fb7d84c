/*
 * Runs one branch through qualification while keeping what earlier passes verified. Snapshots of
 * the verified answer or list rows are taken first; after a qualification, a lost answer is put
 * back and lost rows are merged in. Candidates are then judged either in one go or in two stages,
 * with similarity-found passages held back until the word-found ones have been judged. A final
 * check handles scalar answers supported from several recordings. The state lives in the run's
 * per-branch maps, so snapshots must be taken before qualification changes them, and the scalar
 * check must follow the last qualification.
 */
#include "discover/qualification/qualification_pass.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "discover/run/branch_record.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/qualification/direct_scalar.h"
#include "discover/run/dropped_passages.h"
#include "discover/qualification/per_recording.h"
#include "discover/run/qualification_common.h"
#include "discover/qualification/reconciliation.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {


constexpr std::string_view kUnscopedScalarReason =
    "Several recordings independently support different candidates for this unscoped scalar question; no "
    "arbitrary value was selected.";

// The branch's verified state before a pass, restored when a later pass cannot be verified.
struct VerifiedSnapshot {
  std::vector<std::string> keys;
  std::vector<ClaimEvidenceRelationView> relations;
  std::optional<std::string> reason;
  // Trimmed. Empty only when the snapshot stands for a confirmed conflict, which has no single
  // answer to quote.
  std::string quote;
  bool conflict = false;
  BranchStatus status = BranchStatus::pending;
};

// A list branch's verified rows before a pass, carried over when a later pass loses them.
struct RowSnapshot {
  // Limited to rows whose key was among the branch's accepted evidence when the snapshot was
  // taken.
  std::vector<MemberRow> rows;
  std::vector<DerivedValue> derived;
  std::vector<ClaimEvidenceRelationView> relations;
  BranchStatus status = BranchStatus::pending;
  std::optional<std::string> reason;
};

std::string frozen_answer_kind(const RunContext& run, std::uint64_t b) {
  const auto stored = run.contracts.answer_kinds.find(b);
  return stored == run.contracts.answer_kinds.end() ? std::string() : stored->second;
}

bool pass_has_anchor(const RunContext& run, std::uint64_t b) {
  const auto anchor = run.contracts.subject_anchors.find(b);
  return anchor != run.contracts.subject_anchors.end() && !base::is_blank(anchor->second);
}

// Branches with coverage_all set are protected by the row snapshot instead, so a branch cannot
// have both kinds of snapshot at once.
bool one_fact_from_passages(const ResearchBranch& branch) { return !branch.answer_from_recording && !branch.coverage_all; }

bool similarity_found(const EvidencePassage& passage) {
  return passage.match_kind == MatchKind::bridge || passage.match_kind == MatchKind::similar;
}

// Returns a copy, so callers can go on using the relations after a later step changes the stored
// ones.
std::vector<ClaimEvidenceRelationView> relations_of(const RunContext& run, std::uint64_t b) {
  const auto found = run.contracts.claim_relations.find(b);
  return found == run.contracts.claim_relations.end() ? std::vector<ClaimEvidenceRelationView>{} : found->second;
}

std::optional<VerifiedSnapshot> verified_snapshot(const RunContext& run, std::uint64_t b) {
  const ResearchBranch& branch = run.branches.at(b);
  if (!one_fact_from_passages(branch) || branch.evidence_keys.empty()) return std::nullopt;
  VerifiedSnapshot snapshot{branch.evidence_keys, relations_of(run, b), branch.status_reason, {},
                            run.contracts.verified_conflicts.contains(b), branch.status};
  if (auto quote = run.contracts.verified_quotes.find(b); quote != run.contracts.verified_quotes.end())
    snapshot.quote = std::string(base::trim(quote->second));
  // Without a quote, only a conflict confirmed in both places, the status and the conflict set, is
  // worth protecting. A partial branch with no quote yields no snapshot, so a later pass may
  // replace it freely.
  if (snapshot.quote.empty() && !(snapshot.status == BranchStatus::conflicting && snapshot.conflict))
    return std::nullopt;
  return snapshot;
}

std::optional<RowSnapshot> row_snapshot(const RunContext& run, std::uint64_t b) {
  const ResearchBranch& branch = run.branches.at(b);
  if (branch.answer_from_recording || !branch.coverage_all) return std::nullopt;
  RowSnapshot snapshot;
  if (auto rows = run.exhaustive.member_rows.find(b); rows != run.exhaustive.member_rows.end()) {
    for (const auto& row : rows->second) {
      if (qualification::listed(branch.evidence_keys, row.evidence_key)) snapshot.rows.push_back(row);
    }
  }
  // Without accepted rows there is nothing to carry over, and carry_rows then leaves the branch
  // untouched.
  if (snapshot.rows.empty()) return std::nullopt;
  if (auto derived = run.exhaustive.derived_values.find(b); derived != run.exhaustive.derived_values.end()) {
    for (const auto& value : derived->second) {
      if (qualification::listed(branch.evidence_keys, value.evidence_key)) snapshot.derived.push_back(value);
    }
  }
  snapshot.relations = relations_of(run, b);
  snapshot.status = branch.status;
  snapshot.reason = branch.status_reason;
  return snapshot;
}

// Wording is compared after normalization, so differences that normalize_text removes do not
// create duplicates, while the evidence lists must match exactly. The relation kind is not
// compared.
bool same_relation(const ClaimEvidenceRelationView& a, const ClaimEvidenceRelationView& b) {
  return a.evidence == b.evidence && normalize_text(a.quote) == normalize_text(b.quote) &&
         normalize_text(a.evidence_claim) == normalize_text(b.evidence_claim);
}

class Pass {
 public:
  Pass(RunContext& run, std::uint64_t b) : run_(run), b_(b) {}

  std::optional<VerifiedSnapshot> verified;
  std::optional<RowSnapshot> rows;

  // One qualification with the checks that follow it.
  Result<void> qualify(std::span<const std::string> keys, const QualificationHooks& hooks, std::size_t noted) {
    // The order matters: qualification rewrites the branch, the restore check may undo that, and
    // the rows are merged last. The rejects are read from the drops noted since index `noted`, so
    // that index must be taken before the pass starts.
    TRY(qualify_branch(run_, b_, keys, hooks));
    TRY(restore_check());
    const auto rejects = person_rejects(noted);
    return carry_rows(rejects);
  }

  // A later pass that lost the verified answer without a confirmed conflict goes back to it.
  Result<void> restore_check() {
    // The new outcome stands if it has a non-blank quote or is a confirmed conflict. Anything else
    // counts as unverified and is rolled back to the snapshot.
    if (!verified) return {};
    auto quote = run_.contracts.verified_quotes.find(b_);
    if (quote != run_.contracts.verified_quotes.end() && !base::is_blank(quote->second)) return {};
    ResearchBranch& branch = run_.branches.at(b_);
    if (branch.status == BranchStatus::conflicting && run_.contracts.verified_conflicts.contains(b_)) return {};
    // Keys the failed pass accepted beyond the snapshot are recorded as dropped before the
    // evidence list is overwritten, since afterwards they could no longer be told apart.
    for (const auto& key : branch.evidence_keys) {
      if (!qualification::listed(verified->keys, key)) record_dropped_passage(run_, b_, key, kDropNotReverified);
    }
    ResearchBranch& restored = run_.branches.at(b_);
    restored.status = verified->status;
    restored.status_reason = verified->reason;
    restored.evidence_keys = verified->keys;
    clear_dropped_passages(run_, b_, verified->keys);
    run_.verification.unmet_requirements.erase(b_);
    // Empty snapshot parts erase their map entries instead of storing blanks, because other code
    // here tests these maps for the presence of a key, as with the quote of a partial branch.
    if (verified->quote.empty()) run_.contracts.verified_quotes.erase(b_);
    else run_.contracts.verified_quotes[b_] = verified->quote;
    if (verified->conflict) run_.contracts.verified_conflicts.insert(b_);
    else run_.contracts.verified_conflicts.erase(b_);
    if (verified->relations.empty()) run_.contracts.claim_relations.erase(b_);
    else run_.contracts.claim_relations[b_] = verified->relations;
    return save_branch(run_, b_);
  }

  std::set<std::string> person_rejects(std::size_t noted) const {
    std::set<std::string> out;
    const auto act = run_.branch_claim_acts.find(b_);
    // Only person-qualification claims can veto carried rows; for other claims the set stays empty
    // and the earlier rows are merged back.
    if (act == run_.branch_claim_acts.end() || act->second != ClaimAct::person_qualification) return out;
    const auto& discarded = run_.branches.at(b_).discarded;
    // Starts at `noted` to ignore drops from earlier passes. With 4 entries noted before and 6
    // now, entries 4 and 5 are examined.
    for (std::size_t i = noted; i < discarded.size(); ++i) {
      if (discarded[i].outcome == kDropNotSurvivedExhaustive || discarded[i].outcome == kDropOverviewNonSubstantive)
        out.insert(discarded[i].key);
    }
    return out;
  }

  Result<void> carry_rows(const std::set<std::string>& rejects) {
    if (!rows) return {};
    // Indexing creates missing entries, so rows can be merged even if the new pass stored none.
    // The relations entry is removed again below if it stays empty.
    auto& current_rows = run_.exhaustive.member_rows[b_];
    auto& current_derived = run_.exhaustive.derived_values[b_];
    auto& relations = run_.contracts.claim_relations[b_];
    ResearchBranch& branch = run_.branches.at(b_);
    for (const auto& row : rows->rows) {
      // A passage this pass rejected for a person claim must not return through the snapshot;
      // derived values and relations are filtered the same way.
      if (rejects.contains(row.evidence_key)) continue;
      if (std::find(current_rows.begin(), current_rows.end(), row) == current_rows.end()) current_rows.push_back(row);
      if (!qualification::listed(branch.evidence_keys, row.evidence_key)) branch.evidence_keys.push_back(row.evidence_key);
    }
    for (const auto& value : rows->derived) {
      if (rejects.contains(value.evidence_key)) continue;
      if (std::find(current_derived.begin(), current_derived.end(), value) == current_derived.end())
        current_derived.push_back(value);
    }
    for (const auto& relation : rows->relations) {
      if (std::any_of(relation.evidence.begin(), relation.evidence.end(),
                      [&](const std::string& key) { return rejects.contains(key); }))
        continue;
      if (std::none_of(relations.begin(), relations.end(),
                       [&](const ClaimEvidenceRelationView& r) { return same_relation(r, relation); }))
        relations.push_back(relation);
      // The supporting keys of a carried relation become accepted evidence too, even where the
      // relation itself was already present.
      for (const auto& key : relation.evidence) {
        if (!qualification::listed(branch.evidence_keys, key)) branch.evidence_keys.push_back(key);
      }
    }
    if (relations.empty()) run_.contracts.claim_relations.erase(b_);
    // An undecided branch takes back its earlier status. A supported one is lowered to partial if
    // the snapshot was partial, so a pass that saw fewer passages cannot declare the list
    // complete. Other statuses stay as the new pass set them.
    if (branch.status == BranchStatus::pending || branch.status == BranchStatus::missing) {
      branch.status = rows->status;
      branch.status_reason = rows->reason;
    } else if (branch.status == BranchStatus::supported && rows->status == BranchStatus::partial) {
      branch.status = BranchStatus::partial;
      branch.status_reason = rows->reason;
    }
    // The quote is rebuilt from the merged rows, so rows A and B give "A | B", including rows the
    // new pass added itself.
    std::string joined;
    for (const auto& row : current_rows) {
      if (!joined.empty()) joined += " | ";
      joined += row.text;
    }
    run_.contracts.verified_quotes[b_] = joined;
    return save_branch(run_, b_);
  }

  // Competing supported values across recordings of a scalar question that names no subject.
  Result<void> unscoped_scalar_check(std::span<const std::string> keys) {
    const ResearchBranch& branch = run_.branches.at(b_);
    // A named subject already tells which value is meant, and list or whole-recording branches may
    // hold several values, so neither is checked for competing candidates.
    if (!one_fact_from_passages(branch) || pass_has_anchor(run_, b_)) return {};
    const auto kind = parse_answer_kind(frozen_answer_kind(run_, b_));
    if (!kind || !is_scalar(*kind)) return {};
    // Taken before reconciliation, so the quote for the winning keys can still be looked up in the
    // relations as they stood before it.
    const auto relations = relations_of(run_, b_);
    std::vector<std::string> gathered;
    for (const auto& relation : relations) {
      if (relation.relation != ClaimRelation::support) continue;
      for (const auto& key : relation.evidence) {
        // Limited to keys judged in this pass and kept free of repeats, since this list can become
        // the branch's evidence.
        if (qualification::listed(keys, key) && !qualification::listed(gathered, key)) gathered.push_back(key);
      }
    }
    // Two supporting keys from the same recording form one group and do not compete; keys from
    // recordings 7 and 9 form two and go on to reconciliation.
    if (group_keys_by_recording(run_, gathered).size() < 2) return {};
    const auto outcome = TRY(reconcile_competing_states(run_, b_, gathered, gathered));
    const bool per_recording = run_.switches.per_recording_values_enabled();
    ResearchBranch& judged = run_.branches.at(b_);
    if (outcome && outcome->status == BranchStatus::supported) {
      judged.status = BranchStatus::supported;
      judged.status_reason = outcome->reason;
      judged.evidence_keys = outcome->keys;
      run_.contracts.verified_conflicts.erase(b_);
      // If no support relation with a quote touches the winning keys, the quote already stored is
      // kept.
      if (auto value = first_relation_value_for_keys(relations, outcome->keys))
        run_.contracts.verified_quotes[b_] = value->quote;
      // Reads the evidence keys just assigned, so it must come after them. Its result is not
      // needed, because the branch is supported either way; with fewer than two values it clears
      // an older per-recording list.
      if (per_recording) detect_values_per_recording(run_, b_);
      return save_branch(run_, b_);
    }
    // An outcome that is not supported is a confirmed conflict. The quote is erased and the
    // conflict flag set together, which is the combination verified_snapshot accepts without a
    // quote.
    if (outcome) {
      judged.status = BranchStatus::conflicting;
      judged.status_reason = outcome->reason;
      judged.evidence_keys = outcome->keys;
      run_.contracts.verified_quotes.erase(b_);
      run_.contracts.verified_conflicts.insert(b_);
      return save_branch(run_, b_);
    }
    // Detection works from the branch's evidence keys, so the gathered keys must be stored before
    // it is called.
    judged.evidence_keys = gathered;
    if (per_recording && detect_values_per_recording(run_, b_)) return save_branch(run_, b_);
    ResearchBranch& undecided = run_.branches.at(b_);
    // With no decision and no separate values, the branch stays partial without a quote. A later
    // pass therefore neither restores this state nor puts its keys ahead of new candidates.
    undecided.status = BranchStatus::partial;
    undecided.status_reason = std::string(kUnscopedScalarReason);
    undecided.evidence_keys = gathered;
    run_.contracts.verified_quotes.erase(b_);
    run_.contracts.verified_conflicts.erase(b_);
    return save_branch(run_, b_);
  }

 private:
  RunContext& run_;
  std::uint64_t b_;
};

}  // namespace

Result<std::vector<std::string>> qualify_branches(RunContext& run, std::uint64_t b,
                                                  std::span<const std::string> retrieved,
                                                  const QualificationHooks& hooks) {
  // A result from the hook ends the call here, before any snapshot, qualification or scalar check.
  if (hooks.briefing) {
    if (auto mapped = hooks.briefing(run, b)) return std::move(*mapped);
  }
  Pass pass(run, b);
  pass.verified = verified_snapshot(run, b);
  std::vector<std::string> candidates(retrieved.begin(), retrieved.end());
  {
    const ResearchBranch& branch = run.branches.at(b);
    // A partial answer's evidence is judged again along with the new passages, placed in front and
    // without repeats. Accepted keys a and b with retrieved b and c give a, b, c.
    if (one_fact_from_passages(branch) && branch.status == BranchStatus::partial && !branch.evidence_keys.empty() &&
        run.contracts.verified_quotes.contains(b)) {
      std::vector<std::string> kept;
      for (const auto& key : branch.evidence_keys) {
        if (!qualification::listed(candidates, key) && !qualification::listed(kept, key)) kept.push_back(key);
      }
      candidates.insert(candidates.begin(), kept.begin(), kept.end());
    }
  }
  pass.rows = row_snapshot(run, b);

  // Whether word-found and similarity-found passages must be judged together.
  const auto kind = kAnswerKindWords.parse(frozen_answer_kind(run, b));
  std::set<std::int64_t> direct_recordings;
  bool any_direct = false, any_similar = false;
  for (const auto& key : candidates) {
    const EvidencePassage* passage = passage_of(run, key);
    if (!passage) continue;
    if (similarity_found(*passage)) {
      any_similar = true;
    } else {
      any_direct = true;
      direct_recordings.insert(passage->recording_id);
    }
  }
  // Needs its own loop because a similarity-found passage may come before the word-found one of
  // the same recording, so the recordings must be collected first.
  const bool shared_recording = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& key) {
    const EvidencePassage* passage = passage_of(run, key);
    return passage && similarity_found(*passage) && direct_recordings.contains(passage->recording_id);
  });
  const bool scalar = kind && is_scalar(*kind);
  // Judging them apart could settle a scalar on the word-found passage while a related
  // similarity-found one holds a competing value. A shared recording or a named subject is taken
  // as the sign that they are related.
  const bool routing = scalar && any_direct && any_similar && (shared_recording || pass_has_anchor(run, b));

  // Counts are left out, as are branches that need more than one fact. This runs after the routing
  // decision, which therefore rests on the candidates before this step.
  if (scalar && kind != AnswerKind::count && candidates.size() >= 2 &&
      one_fact_from_passages(run.branches.at(b)))
    candidates = recover_direct_scalar(run, b, candidates);

  std::vector<std::string> direct, similar;
  for (const auto& key : candidates) {
    // A key without a passage in the run goes with the word-found ones.
    const EvidencePassage* passage = passage_of(run, key);
    (passage && similarity_found(*passage) ? similar : direct).push_back(key);
  }
  // One joint qualification is enough when the arm is rrf, the passages must be judged together or
  // one of the two groups is empty.
  if (run.retrieval_arm == RetrievalArm::rrf || routing || direct.empty() || similar.empty()) {
    TRY(pass.qualify(candidates, hooks, run.branches.at(b).discarded.size()));
    TRY(pass.unscoped_scalar_check(candidates));
    return candidates;
  }

  // Two stages: the word-found passages first, the similarity ones only as a fallback.
  const std::uint32_t rounds_before = run.branches.at(b).rounds;
  // Both stages use this same index, so a passage rejected in the first stage still counts as
  // rejected when rows are carried in the second.
  const std::size_t noted = run.branches.at(b).discarded.size();
  TRY(pass.qualify(direct, hooks, noted));
  // The first stage's verified state becomes the one to protect in the second. If it verified
  // nothing, the snapshot from before the pass remains in force.
  if (auto snapshot = verified_snapshot(run, b)) pass.verified = std::move(snapshot);
  if (auto snapshot = row_snapshot(run, b)) pass.rows = std::move(snapshot);

  std::vector<std::string> second;
  const auto& evidence = run.branches.at(b).evidence_keys;
  // No word-found passage was accepted, so everything is judged again together, similarity-found
  // passages included.
  if (std::none_of(evidence.begin(), evidence.end(), [&](const std::string& key) { return qualification::listed(direct, key); })) {
    second = candidates;
  } else {
    // Recordings already covered by accepted word-found evidence decide which similarity-found
    // passages are still worth judging.
    std::set<std::int64_t> settled;
    for (const auto& key : evidence) {
      const EvidencePassage* passage = passage_of(run, key);
      if (passage && qualification::listed(direct, key)) settled.insert(passage->recording_id);
    }
    const bool anchored = pass_has_anchor(run, b);
    std::vector<std::string> kept;
    for (const auto& key : similar) {
      const EvidencePassage* passage = passage_of(run, key);
      bool keep = false;
      if (scalar && anchored) keep = true;
      else if (scalar) keep = passage && !settled.empty() && settled.contains(passage->recording_id);
      else keep = passage && !settled.contains(passage->recording_id);
      if (keep) kept.push_back(key);
      else record_dropped_passage(run, b, key, kDropSimilarityNotNeeded);
    }
    // Nothing is left for a second stage, so the first stage's result is final and still needs the
    // scalar check.
    if (kept.empty()) {
      TRY(pass.unscoped_scalar_check(direct));
      return direct;
    }
    // The word-found passages are judged again with the kept ones, so the second verdict covers
    // the full set and does not replace the first with a partial view.
    second = direct;
    second.insert(second.end(), kept.begin(), kept.end());
  }
  TRY(pass.qualify(second, hooks, noted));
  // The whole pass counts as one judgement.
  const std::uint32_t counted =
      rounds_before == std::numeric_limits<std::uint32_t>::max() ? rounds_before : rounds_before + 1;
  // Rounds are only ever lowered here. If they went from 2 to 4 over the two stages, they are set
  // back to 3; at the type's maximum the sum is not formed, which avoids wrapping to 0.
  if (counted < run.branches.at(b).rounds) {
    run.branches.at(b).rounds = counted;
    TRY(save_branch(run, b));
  }
  TRY(pass.unscoped_scalar_check(second));
  return second;
}

}  // namespace corvalune::discover
