#include "role_workflows/manager.h"

#include <stop_token>
#include <utility>

#include "base/ignore_failure.h"
#include "role_workflows/runner.h"
#include "role_workflows/runs.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {

void RunHandle::request_stop() {
  stop->store(true, std::memory_order_release);
  auto interrupting = interrupt.try_with_locked([](std::function<void()>& callback) {
    if (callback) callback();
  });
  base::ignore_failure(interrupting, "the run still stops at its next check");
}

WorkflowRuns::WorkflowRuns(RunnerServices services) : services_(std::move(services)) {}

WorkflowRuns::~WorkflowRuns() {
  request_stop();
  stop();
}

void WorkflowRuns::start_next_queued_run() {
  // Each pass that ends with a run whose thread could not start tries the next queued run.
  while (start_one()) {
  }
}

bool WorkflowRuns::start_one() {
  if (stopping_.load(std::memory_order_acquire)) return false;
  if (services_.discover_active && services_.discover_active()) return false;
  auto store = services_.store.get();
  if (!store || !store->is_open()) return false;
  const auto oldest = oldest_queued_run(*store);
  if (!oldest || !*oldest) return false;
  const std::int64_t run_id = **oldest;

  // The run becomes active before it is loaded, so a second caller sees it and returns.
  auto handle = std::make_shared<RunHandle>();
  auto claimed = active_.with_locked([&](Active& active) {
    if (active.id) return false;
    active = Active{run_id, handle};
    return true;
  });
  if (!claimed) return false;

  auto run = load_run(*store, run_id);
  if (!run || run->status != "queued") {
    clear_active_run(run_id);
    return false;
  }
  run->status = "running";
  if (!save_run(*store, *run)) {
    clear_active_run(run_id);
    return false;
  }
  if (services_.runs_changed) services_.runs_changed();
  auto started = threads_.spawn("workflow-run", [this, record = *run, handle](std::stop_token token) mutable {
    // Exit stops the run like a cancel, but leaves it to the recovery at the next start.
    const std::stop_callback on_exit(token, [&handle] {
      handle->exiting.store(true, std::memory_order_release);
      handle->request_stop();
    });
    run_thread(*this, std::move(record), handle);
  });
  if (started) return false;
  // Exit began meanwhile: the run stays running and the next start marks it interrupted.
  // (A stopped group stays stopped, so asking it is the same as asking why the spawn was refused.)
  if (threads_.stopped()) {
    clear_active_run(run_id);
    return false;
  }
  // The run fails with the reason the thread could not start, and the queue goes on.
  run->status = "failed";
  run->error = started.error().text();
  base::ignore_failure(save_run(*store, *run), "another writer's state of the run stays");
  if (services_.count_failure) services_.count_failure();
  if (services_.runs_changed) services_.runs_changed();
  clear_active_run(run_id);
  return true;
}

void WorkflowRuns::clear_active_run(std::int64_t run_id) {
  active_.with_locked([&](Active& active) {
    if (active.id == run_id) active = Active{};
  });
}

void WorkflowRuns::cancel_active_run(std::int64_t run_id) {
  std::shared_ptr<RunHandle> handle;
  active_.with_locked([&](Active& active) {
    if (active.id == run_id) handle = active.handle;
  });
  if (!handle) return;
  handle->cancelled.store(true, std::memory_order_release);
  handle->request_stop();
}

std::optional<std::int64_t> WorkflowRuns::active_run() {
  auto id = active_.with_locked([](Active& active) { return active.id; });
  return id;
}

void WorkflowRuns::request_stop() {
  stopping_.store(true, std::memory_order_release);
  std::shared_ptr<RunHandle> handle;
  base::ignore_failure(active_.try_with_locked([&](Active& active) { handle = active.handle; }),
                       "with a poisoned lock no run can be reached");
  if (!handle) return;
  handle->exiting.store(true, std::memory_order_release);
  handle->request_stop();
}

void WorkflowRuns::stop() {
  threads_.stop_and_join();
}

void WorkflowRuns::join_runs() {
  // A run thread that ends starts the next queued run on a new thread before it returns.
  while (threads_.size() > 0) threads_.join_all();
}

}  // namespace corvalune::role_workflows
