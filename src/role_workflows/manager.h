#pragma once
// The role-workflow manager: at most one run is active in the whole application, on a thread of its own.
// Starting the next queued run chooses the run and makes it active under the manager's lock before it is
// loaded, so two callers at once start at most one run. A run thread releases the active run when its
// stretch ends (completed, paused for the user, failed or cancelled), so a paused run never blocks the
// queue.
//
// At exit the manager takes no new run, and the active run stops at its next check without writing
// anything: it stays "running" in the database, and the store's recovery at the next start marks it
// "interrupted", exactly as after a crash.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread_group.h"
#include "language_model/model.h"
#include "workflow_analysis/analysis.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::role_workflows {

// Shared between the manager, the run's thread and the cancel command.
struct RunHandle {
  // Read by the runner between nodes and by the analysis between its steps; set by a cancel and at exit.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> cancelled{false};
  std::atomic<bool> exiting{false};
  // While the run waits on something that can be interrupted (a model request), how to interrupt it.
  base::Guarded<std::function<void()>> interrupt;

  // Sets the stop flag and interrupts what the run waits on.
  void request_stop();
};

// The model an analysis step uses: held (prepared) for the step and released after it.
class AnalysisModel : public language_model::Model {
 public:
  virtual Result<void> prepare() = 0;
  virtual void release() = 0;
  // Why the model could not answer at all (none is set up, it is not installed …), once a request found
  // it so; none while it answered or failed only now and then.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
  // The first failure of a request in this run that the model did answer with an error instead of a
  // reply; none when every request was answered.
  virtual std::optional<std::string> failed() const { return std::nullopt; }
};

struct RunnerServices {
  base::Slot<store::StoreHandle>& store;
  // The model for one run's analysis steps; null when none can be had.
  std::function<std::unique_ptr<AnalysisModel>(std::shared_ptr<RunHandle> handle)> model = {};
  // Makes sure a recording's speech acts exist; empty: the stored ones are used as they are.
  workflow_analysis::SpeechActPass speech_acts = {};
  // Whether a Discover research run is active (workflow runs wait for it).
  std::function<bool()> discover_active = {};
  // Counts one workflow failure diagnostic.
  std::function<void()> count_failure = {};
  // Tells the windows that a run started or ended its stretch (completed, paused, failed, cancelled), so
  // a page showing it reads it again at once.
  std::function<void()> runs_changed = {};
};

class WorkflowRuns {
 public:
  explicit WorkflowRuns(RunnerServices services);
  // Stops and joins the run thread.
  ~WorkflowRuns();
  WorkflowRuns(const WorkflowRuns&) = delete;
  WorkflowRuns& operator=(const WorkflowRuns&) = delete;

  // Starts the oldest queued run unless a run or a Discover research run is active. Reports nothing:
  // every refusal leaves the queue as it is for the next call. A run whose thread cannot start fails with
  // the reason, and the next queued run is tried.
  void start_next_queued_run();
  // Drops the active run when it is `run_id` (a newer run may be active already).
  void clear_active_run(std::int64_t run_id);
  // Sets the cancellation flag of the active run when it is `run_id`.
  void cancel_active_run(std::int64_t run_id);
  std::optional<std::int64_t> active_run();

  // Exit, first pass: no new run starts, and the active run stops at its next check without writing.
  void request_stop();
  // Exit, second pass: joins the run thread.
  void stop();
  // Waits until no run thread is left, including the runs that ending threads started (tests).
  void join_runs();

  const RunnerServices& services() const { return services_; }

 private:
  struct Active {
    std::optional<std::int64_t> id;
    std::shared_ptr<RunHandle> handle;
  };
  // One attempt; true when another queued run should be tried (this one failed to start its thread).
  bool start_one();

  RunnerServices services_;
  base::Guarded<Active> active_;
  std::atomic<bool> stopping_{false};
  base::ThreadGroup threads_;
};

}  // namespace corvalune::role_workflows
