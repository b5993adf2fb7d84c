#include "lib/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/person_wait.h"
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

bool TaskRuntime::start_worker(Workers& workers) {
  if (workers.running >= max_workers_) return true;
  ++workers.running;
  // The new worker waits for this lock before it looks at the queue, so it finds the task.
  if (pool_.run([this] { run_worker(); })) return true;
  --workers.running;
  return false;
}

bool TaskRuntime::spawn(std::function<void()> task) {
  return workers_.with_locked([&](Workers& workers) {
    // The queue is unbounded, so a task is refused only once the runtime stops.
    if (workers.stopped) return false;
    // No worker would run it: with none running it would wait forever, so it is refused.
    if (!start_worker(workers) && workers.running == 0) return false;
    return tasks_.try_send(task) == base::ChannelSent::sent;
  });
}

void TaskRuntime::waiting_for_person() {
  workers_.with_locked([&](Workers& workers) {
    --workers.running;
    ++workers.waiting;
    // The tasks queued behind this one run meanwhile.
    // When the pool starts none, the queued tasks wait for the next worker that frees.
    if (tasks_.size() != 0 && !workers.stopped) static_cast<void>(start_worker(workers));
  });
}

void TaskRuntime::person_answered() {
  try {
    workers_.with_locked([](Workers& workers) {
      --workers.waiting;
      // Counted again, even above the runtime's size for a while: it finishes its task, then leaves.
      ++workers.running;
    });
  } catch (const base::PoisonedLock&) {
    // A poisoned runtime runs nothing more; its shutdown waits on nothing.
  }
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
      workers_.wait([&](const Workers& workers) { return workers.running + workers.waiting <= own; },
                    [](Workers&) {}),
      "a poisoned runtime has no workers left to wait for");
}

void TaskRuntime::run_worker() {
  worker_of = this;
  base::PersonWait::set_host(this);
  while (true) {
    // Leaves when the queue is empty under the lock that queues tasks, or when more run than the
    // runtime's size (a task came back from a person's answer): the others, at least the runtime's size,
    // take the queue.
    const bool leave = workers_.with_locked([&](Workers& workers) {
      if (tasks_.size() != 0 && workers.running <= max_workers_) return false;
      --workers.running;
      worker_of = nullptr;
      base::PersonWait::set_host(nullptr);
      // Woken under the lock: a shutdown that sees no worker left may destroy the runtime once it has it.
      workers_.notify_all();
      return true;
    });
    if (leave) return;
    std::optional<std::function<void()>> task = tasks_.try_receive();
    if (!task) continue;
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
