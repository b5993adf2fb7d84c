#include "lib/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/result.h"

namespace corvalune::lib {
namespace {

// The runtime whose worker the calling thread runs now, if any.
thread_local const TaskRuntime* worker_of = nullptr;

}  // namespace

std::size_t TaskRuntime::default_thread_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 4, 16);
}

TaskRuntime::TaskRuntime(std::size_t thread_count, base::ShortTasks& pool)
    : pool_(pool), max_workers_(std::max<std::size_t>(thread_count, 1)) {}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  return workers_.with_locked([&](Workers& workers) {
    // The queue is unbounded, so a task is refused only once the runtime stops.
    if (workers.stopped) return false;
    if (workers.running < max_workers_) {
      ++workers.running;
      // The new worker waits for this lock before it looks at the queue, so it finds the task.
      if (!pool_.run([this] { run_worker(); })) {
        --workers.running;
        // No worker would run it: with none running it would wait forever, so it is refused.
        if (workers.running == 0) return false;
      }
    }
    return tasks_.try_send(task) == base::ChannelSent::sent;
  });
}

std::size_t TaskRuntime::thread_count() const {
  return workers_.with_locked_const([](const Workers& workers) { return workers.running; });
}

void TaskRuntime::shutdown() {
  workers_.with_locked([](Workers& workers) { workers.stopped = true; });
  // Tasks that never started are destroyed outside every lock: whatever they captured may take locks of
  // its own when released.
  { auto dropped = tasks_.close_and_take(); }
  const std::size_t own = worker_of == this ? 1 : 0;
  base::ignore_failure(
      workers_.wait([&](const Workers& workers) { return workers.running <= own; }, [](Workers&) {}),
      "a poisoned runtime has no workers left to wait for");
}

void TaskRuntime::run_worker() {
  worker_of = this;
  while (true) {
    std::optional<std::function<void()>> task = tasks_.try_receive();
    if (!task) {
      // Leaves only when the queue is still empty under the lock that queues tasks.
      const bool leave = workers_.with_locked([&](Workers& workers) {
        if (tasks_.size() != 0) return false;
        --workers.running;
        worker_of = nullptr;
        // Woken under the lock: a shutdown that sees no worker left may destroy the runtime once it has it.
        workers_.notify_all();
        return true;
      });
      if (leave) return;
      continue;
    }
    try {
      (*task)();
    } catch (const base::PoisonedLock& poisoned) {
      // The task met the failure of another one; the lock's text says so and carries nothing of the task.
      std::fprintf(stderr, "[corvalune] background task failed: %s\n", poisoned.what());
    } catch (...) {
      // A task has no caller to report to; the line says only that one failed.
      std::fputs("[corvalune] background task failed\n", stderr);
    }
    task.reset();  // what the task holds is released before the worker looks for the next one
  }
}

}  // namespace corvalune::lib
