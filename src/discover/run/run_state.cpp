/*
 * Keeps the stored state of a run in step with its work and judges how well each branch is
 * answered. Stages move the state through set_run_state and advance_run_state, while
 * run_to_completion wraps the whole pipeline and records cancellation or failure. Every path out
 * of it that does not fail on the store goes through finish_run, which lays the in-memory branches
 * over the stored view and adds the verdicts of branch_status. load_run_view can also mark a run
 * as interrupted when its row says it is working but no worker carries it. The functions that take
 * a StoreHandle or a RunContext lock the connection themselves, whereas recover_interrupted_runs
 * expects one already held.
 */
#include "discover/run/run_state.h"

#include <algorithm>

#include "base/text.h"
#include "discover/run/dropped_passages.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/run_context.h"
#include "discover/run/run_texts.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using A = EvidenceAvailability;
using S = EvidenceSufficiency;

// The store's connection under its lock; a poisoned lock answers the shared poisoned-lock text.
Result<store::StoreHandle::ConnectionLock> lock(store::StoreHandle& store) { return store.connection(); }

// The caller passes the verdict for a conflicting branch, because that one depends on more than
// the status.
S by_status(BranchStatus status, S closing) {
  switch (status) {
    case BranchStatus::pending:
      return S::undetermined;
    case BranchStatus::supported:
      return S::sufficient;
    case BranchStatus::partial:
      return S::partial;
    case BranchStatus::missing:
      return S::insufficient;
    case BranchStatus::conflicting:
      return closing;
  }
  return S::undetermined;
}

// True when at least one relation view of the branch is among the wanted ones; a branch with no
// entry has none.
bool has_relation(const RunMemory& memory, std::size_t index, std::initializer_list<ClaimRelation> wanted) {
  auto views = memory.matching.claim_relations.find(index);
  if (views == memory.matching.claim_relations.end()) return false;
  return std::any_of(views->second.begin(), views->second.end(), [&](const ClaimEvidenceRelationView& view) {
    return std::find(wanted.begin(), wanted.end(), view.relation) != wanted.end();
  });
}

}  // namespace

// Every column is overwritten each time: an absent detail or failure is written as NULL, so a
// reason from an earlier state does not outlive it. The pass count is saved along with it.
Result<void> set_run_state(RunContext& ctx, RunState state, std::optional<std::string_view> detail,
                           std::optional<RunFailure> failure) {
  auto db = TRY(lock(*ctx.store));
  auto write = [&]() -> Result<void> {
    auto statement = TRY(db->prepare(
        "UPDATE research_runs\n                     SET state = ?2, detail = ?3, model_passes = ?4, failure = ?5\n"
        "                     WHERE id = ?1"));
    TRY(statement.bind(1, ctx.run_id));
    TRY(statement.bind(2, to_text(state)));
    TRY(detail ? statement.bind(3, *detail) : statement.bind(3, store::Null{}));
    TRY(statement.bind(4, static_cast<std::int64_t>(ctx.model_passes)));
    TRY(failure ? statement.bind(5, to_text(*failure)) : statement.bind(5, store::Null{}));
    TRY(statement.execute());
    return {};
  };
  if (auto written = write(); !written)
    return fail(uncoded, std::string(kRecordStatePrefix) + written.error().text());
  return {};
}

// The row is written first, and a failed write returns before the sink is called, so progress does
// not announce a state that was not stored. An absent detail reaches the sink as an empty text.
Result<void> advance_run_state(RunContext& ctx, const ProgressSink& progress, RunState state,
                               std::optional<std::string_view> detail, std::optional<RunFailure> failure) {
  TRY(set_run_state(ctx, state, detail, failure));
  if (progress) progress(state, std::string(detail.value_or("")));
  return {};
}

// The inner block releases the connection before load_run_view asks for it again.
Result<RunView> record_state_and_emit(store::StoreHandle& store, std::int64_t run_id, std::string_view state,
                                      std::string_view detail, const EmitView& emit) {
  {
    auto db = TRY(lock(store));
    auto statement = TRY(db->prepare("UPDATE research_runs SET state=?2,detail=?3,failure=NULL WHERE id=?1"));
    TRY(statement.bind_all(run_id, state, detail));
    TRY(statement.execute());
  }
  // A view that cannot be loaded only skips the emit at this point. The second load runs after the
  // emit, so the result shows the row as it is by then.
  if (auto view = load_run_view(store, run_id); view && emit) emit(*view);
  return load_run_view(store, run_id);
}

// With no run id, the first condition holds for every row and all working runs are marked; with an
// id, only that one. The state list leaves finished runs untouched, even when their id is given.
Result<void> recover_interrupted_runs(store::Connection& db, std::optional<std::int64_t> run_id) {
  auto statement = TRY(db.prepare(
      "UPDATE research_runs SET state = 'failed', detail = ?2, failure = 'interrupted' WHERE (?1 IS NULL OR id = ?1) "
      "AND state IN "
      "('planning','retrieving','qualifying','controlling','synthesizing')"));
  TRY(statement.bind(1, run_id));
  TRY(statement.bind(2, kInterruptedDetail));
  TRY(statement.execute());
  return {};
}

// Without a worker check the row is shown as stored. finish_run relies on this, so it does not
// mark its own run as interrupted.
Result<RunView> load_run_view(store::StoreHandle& store, std::int64_t run_id,
                              const WorkerAlive& worker_alive) {
  auto db = TRY(lock(store));
  auto view = TRY(read_run_view(*db, run_id));
  // The check is called while the connection lock is held, and only for a run in a working state.
  if (!worker_alive || !is_working_state(view.state) || worker_alive(run_id)) return view;
  TRY(recover_interrupted_runs(*db, run_id));
  // Read again, because the view loaded above still shows the working state.
  return read_run_view(*db, run_id);
}

// Gives what evidence there is and whether it suffices. A branch whose contract is met takes its
// verdict from its status; otherwise the strongest trace of evidence sets the availability. The
// verdicts sufficient and partial come only from the first path: a branch with a supporting
// relation but an unmet contract is decisive, yet at most undetermined or insufficient unless its
// status is conflicting.
std::pair<A, S> branch_status(const RunMemory& memory, std::size_t index) {
  const BranchRunState& branch = memory.branches.at(index);
  const BranchStatus s = branch.status;
  const bool has_keys = !branch.accepted_keys.empty();
  // A conflict counts as a verdict only when it was verified and the branch still holds accepted
  // keys.
  const S closing = branch.verified_conflict && has_keys ? S::conflicting : S::undetermined;

  // Accepted keys are needed in every case. The recording and coverage tests come before
  // branch_contract_met, which answers true at once for both kinds and would hide the exhaustive
  // result.
  bool met = false;
  if (!has_keys)
    met = false;
  else if (branch.answer_from_recording)
    met = true;
  else if (branch.coverage_all)
    met = branch.exhaustive_result != 0;
  else
    met = branch_contract_met(memory, index);
  if (met) return {A::decisive, by_status(s, closing)};

  enum class Case { a, b, c, d, e, f, g } which = Case::g;
  A availability = A::unsearched;
  const bool discarded_unresolved =
      std::any_of(branch.discarded.begin(), branch.discarded.end(), [](const DiscardedEvidence& d) {
        return d.outcome == kDropRelationUnresolved;
      });
  // The order is a ranking, and the first match wins: a branch with both an unresolved and a
  // neutral relation is unresolved. Relations come before accepted keys, keys before discarded
  // passages, and those before the bare fact that a round was made.
  if ((s == BranchStatus::conflicting && branch.verified_conflict) ||
      has_relation(memory, index, {ClaimRelation::support, ClaimRelation::refute})) {
    which = Case::a, availability = A::decisive;
  } else if (has_relation(memory, index, {ClaimRelation::unresolved}) || discarded_unresolved) {
    which = Case::b, availability = A::unresolved;
  } else if (has_relation(memory, index, {ClaimRelation::neutral})) {
    which = Case::c, availability = A::related;
  } else if (has_keys) {
    which = Case::d, availability = A::unresolved;
  } else if (!branch.discarded.empty()) {
    which = Case::e, availability = A::unrelated;
  } else if (branch.rounds != 0) {
    which = Case::f, availability = A::absent;
  } else {
    // Nothing in memory speaks for this branch, so the availability recorded earlier is used, or
    // unsearched if there is none.
    availability = branch.recorded_availability.value_or(A::unsearched);
  }

  if (s == BranchStatus::conflicting) return {availability, closing};
  // A missing branch is insufficient only where the search gave a clear outcome. After two rounds
  // with no keys, relations or discards it is absent and insufficient; with an unresolved passage
  // it stays undetermined.
  switch (which) {
    case Case::a:
    case Case::c:
    case Case::e:
    case Case::f:
      return {availability, s == BranchStatus::missing ? S::insufficient : S::undetermined};
    case Case::b:
    case Case::d:
      return {availability, S::undetermined};
    case Case::g:
      break;
  }
  // Only the recorded availability is left to judge by. A pending branch with none recorded is
  // unsearched and pending, while a missing one recorded as unresolved is undetermined.
  const auto recorded = branch.recorded_availability;
  switch (s) {
    case BranchStatus::pending:
      return {availability, !recorded || *recorded == A::unsearched ? S::pending : S::undetermined};
    case BranchStatus::missing:
      return {availability, recorded && (*recorded == A::absent || *recorded == A::unrelated ||
                                         *recorded == A::related || *recorded == A::decisive)
                                ? S::insufficient
                                : S::undetermined};
    default:
      return {availability, S::undetermined};
  }
}

// The cheap checks of the branch's own fields come first: a requirement of spaces only, or a claim
// act, template or answer kind that cannot be parsed, fails before any answer span is looked at. A
// subject anchor is optional, but when present the question must contain it.
bool branch_contract_met(const RunMemory& memory, std::size_t index) {
  const BranchRunState& branch = memory.branches.at(index);
  if (branch.answer_from_recording || branch.coverage_all) return true;
  const auto kind = branch.answer_kind ? parse_answer_kind(*branch.answer_kind) : std::nullopt;
  if (!branch.requirement || base::is_blank(*branch.requirement)) return false;
  if (!branch.claim_act || !parse_claim_act(*branch.claim_act)) return false;
  if (!branch.claim_template || !normalize_claim_template(*branch.claim_template)) return false;
  if (!kind) return false;
  if (branch.subject_anchor && !question_contains_anchor(memory.matching, word_of(*kind), *branch.subject_anchor))
    return false;
  // A conflicting branch is settled by its verified conflict alone, so the answer-span checks
  // below do not apply to it.
  if (branch.status == BranchStatus::conflicting) return branch.verified_conflict;
  if (!branch_checked_answer_span(memory.matching, index, branch.accepted_keys)) return false;
  return checked_span_confirmed(memory.matching, index, branch.accepted_keys);
}

// Branches are matched by index, so the stored list and the one in memory must be in the same
// order; the loop stops at the shorter. The run's state stays as stored.
Result<RunView> finish_run(RunContext& ctx, const RunMemory& memory) {
  auto view = TRY(load_run_view(*ctx.store, ctx.run_id));
  for (std::size_t i = 0; i < view.branches.size() && i < memory.branches.size(); ++i) {
    BranchView& shown = view.branches[i];
    const BranchRunState& held = memory.branches[i];
    shown.discarded = held.discarded;
    shown.requirement = held.requirement;
    shown.answer_from_recording = held.answer_from_recording;
    shown.coverage_all = held.coverage_all;
    shown.claim_act = held.claim_act;
    shown.claim_template = held.claim_template;
    shown.answer_kind = held.answer_kind;
    shown.subject_binding_mode = held.subject_binding_mode
                                     ? std::optional(std::string(to_text(*held.subject_binding_mode)))
                                     : std::nullopt;
    shown.subject_anchor = held.subject_anchor;
    shown.speaker_binding = held.speaker_binding;
    shown.speaker_anchor = held.speaker_anchor;
    shown.speaker_binding_checks = held.speaker_binding_checks;
    shown.speaker_binding_rejections = held.speaker_binding_rejections;
    shown.speaker_binding_unavailable = held.speaker_binding_unavailable;
    std::tie(shown.evidence_availability, shown.evidence_sufficiency) = branch_status(memory, i);
  }
  // Taken over all branches in memory, including those beyond the end of the stored list.
  std::vector<S> verdicts;
  for (std::size_t i = 0; i < memory.branches.size(); ++i)
    verdicts.push_back(branch_status(memory, i).second);
  view.evidence_sufficiency = aggregate_sufficiency(verdicts);
  return view;
}

// A recorded reason wins. Otherwise the model counts as failed only when it was asked and gave no
// reply at all: 3 passes with 0 replies is a failure, 3 with 1 is not, and a run that made no pass
// is not.
std::optional<std::string> model_failure(const RunContext& ctx) {
  if (ctx.model_down) return *ctx.model_down;
  if (ctx.model_passes > 0 && ctx.model_replies == 0) return std::string(kNoModelReplyDetail);
  return std::nullopt;
}

// Stricter than model_failure: one unanswered call is enough. With 5 passes, 4 replies and 1
// unanswered call, model_failure gives none but this gives the no-reply text.
std::optional<std::string> limit_failure(const RunContext& ctx) {
  if (auto failure = model_failure(ctx)) return failure;
  if (ctx.model_unanswered > 0) return std::string(kNoModelReplyDetail);
  return std::nullopt;
}

// Runs the pipeline once and turns its outcome into a stored state and a view. An error from the
// pipeline becomes a state of the run; an error from storing or loading is returned to the caller.
Result<RunView> run_to_completion(RunContext& ctx, const RunMemory& memory,
                                  const std::function<Result<void>()>& pipeline,
                                  const ProgressSink& progress) {
  auto ran = pipeline();
  if (ran && !ctx.cancelled()) {
    // A run whose model stopped answering, or never gave a single reply, did not reach its end by
    // reasoning: it says so instead of reading as a reasoning limit or an unanswerable question.
    const auto failure = model_failure(ctx);
    if (failure) {
      auto view = TRY(load_run_view(*ctx.store, ctx.run_id));
      // An answer that already has sentences is kept, and so is a failure already recorded; an
      // answered run with no sentences is turned into a failed one.
      if (view.state != RunState::failed && (view.state != RunState::answered || view.sentences.empty()))
        TRY(advance_run_state(ctx, progress, RunState::failed, *failure, RunFailure::model));
    }
  }
  if (ran) return finish_run(ctx, memory);
  // The flag is tested before the error is used, so a stage that fails once a stop was asked for
  // is recorded as cancelled, without its error text.
  if (ctx.cancel_flag->load(std::memory_order_acquire)) {
    TRY(advance_run_state(ctx, progress, RunState::cancelled, kCancelledDetail));
  } else {
    // A stage that failed after the model stopped answering failed because of it.
    TRY(advance_run_state(ctx, progress, RunState::failed, ran.error().text(),
                          model_failure(ctx) ? RunFailure::model : RunFailure::other));
  }
  return finish_run(ctx, memory);
}

}  // namespace corvalune::discover
