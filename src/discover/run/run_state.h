#pragma once
// A research run's state machine: the writes that change the state, the reading of its view, how a run
// ends (normally, cancelled or failed) and the final view with the in-memory branch verdicts laid over
// the stored ones. Also the repair that ends runs no worker will ever finish.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/run/branch_evidence.h"
#include "discover/run/run_view.h"
#include "discover/run/saved_readers.h"
#include "discover/run/text_matching.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::discover {

struct RunContext;

// What a run holds in memory about one branch while it works; the final view shows these instead of
// what the store may not hold yet.
struct BranchRunState {
  BranchStatus status = BranchStatus::pending;
  std::vector<std::string> accepted_keys;
  bool answer_from_recording = false;
  bool coverage_all = false;
  std::optional<std::string> requirement;
  std::vector<DiscardedEvidence> discarded;
  std::optional<std::string> claim_act, claim_template, answer_kind;
  std::optional<SubjectBindingMode> subject_binding_mode;
  std::optional<std::string> subject_anchor, speaker_binding, speaker_anchor;
  std::uint64_t speaker_binding_checks = 0, speaker_binding_rejections = 0, speaker_binding_unavailable = 0;
  bool verified_conflict = false;       // in the run's set of branches with a verified value conflict
  std::uint64_t exhaustive_result = 0;  // non-zero once every item of a list branch was checked
  std::uint32_t rounds = 0;             // searches made for the branch
  std::optional<EvidenceAvailability> recorded_availability;  // the run's per-branch assessment table
};

// The in-memory side of a run that finishing reads: its branches and the matching inputs (question,
// checked spans, claim relations by branch index).
struct RunMemory {
  std::vector<BranchRunState> branches;
  MatchingRun matching;
};

// The run's in-memory branches and matching inputs as finishing reads them: statuses, accepted keys,
// contracts, checked spans (the verified quotes), claim relations, speaker counts, recorded assessments
// and the run's passages.
RunMemory run_memory(const RunContext& run);

// Told of every state change the run makes (the run's progress sink).
using ProgressSink = std::function<void(RunState, const std::string& detail)>;
// Emits a refreshed view as the event "corvalune://discover".
using EmitView = std::function<void(const RunView&)>;
// Whether a worker is alive for a run id; asked under the store's connection lock, so it must not take
// that lock itself.
using WorkerAlive = std::function<bool(std::int64_t run_id)>;

// Writes state, detail (NULL when none), the failure's kind (NULL when none) and the context's model-call
// counter.
Result<void> set_run_state(RunContext& ctx, RunState state, std::optional<std::string_view> detail,
                           std::optional<RunFailure> failure = std::nullopt);
// set_run_state and, on success only, one call of the progress sink.
Result<void> advance_run_state(RunContext& ctx, const ProgressSink& progress, RunState state,
                               std::optional<std::string_view> detail,
                               std::optional<RunFailure> failure = std::nullopt);
// Writes a state given as text with its detail (never NULL) and no failure kind (a failed state so
// written reads as a failure of kind `other`), emits the refreshed view, and returns the view read once
// more.
Result<RunView> record_state_and_emit(store::StoreHandle& store, std::int64_t run_id, std::string_view state,
                                      std::string_view detail, const EmitView& emit);

// The complete view of one run under the store's lock. With `worker_alive`, a run found in a working
// state whose worker is gone is ended first as interrupted (failed, with the interrupted detail): a run
// never stays "planning" or "controlling" after the process that worked on it ended.
Result<RunView> load_run_view(store::StoreHandle& store, std::int64_t run_id,
                              const WorkerAlive& worker_alive = {});

// Ends runs left in a working state by a previous process (all runs, or one): failed, with the
// interrupted detail and failure kind. The caller holds the store's connection lock; a start-up repair of the store.
Result<void> recover_interrupted_runs(store::Connection& db,
                                      std::optional<std::int64_t> run_id = std::nullopt);
inline Result<void> recover_interrupted_runs_at_open(store::Connection& db) {
  return recover_interrupted_runs(db);
}

// Why the run's model failed it: it stopped answering, or it gave no reply to any call; none otherwise.
std::optional<std::string> model_failure(const RunContext& ctx);
// Why a run that reached its reasoning limit did not reach it by reasoning: the model failed it, or gave
// no reply to some of its calls, so what those calls were to judge was never judged; none otherwise.
std::optional<std::string> limit_failure(const RunContext& ctx);
// Runs the pipeline and records how it ended: a cancel (the flag set) as cancelled, any other error as
// failed with its text (of kind `model` when the model failed the run, else `other`); then the final
// view. A failed end-state write is returned instead.
Result<RunView> run_to_completion(RunContext& ctx, const RunMemory& memory,
                                  const std::function<Result<void>()>& pipeline,
                                  const ProgressSink& progress);
// The stored view with the in-memory branch data laid over and the run's sufficiency aggregated from it.
Result<RunView> finish_run(RunContext& ctx, const RunMemory& memory);

std::pair<EvidenceAvailability, EvidenceSufficiency> branch_status(const RunMemory& memory,
                                                                   std::size_t index);
bool branch_contract_met(const RunMemory& memory, std::size_t index);

}  // namespace corvalune::discover
