#include "lib/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/guarded.h"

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
  std::lock_guard lock(mutex_);
  // The queue is unbounded, so a task is refused only once the runtime stops.
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  if (workers_ < max_workers_) {
    ++workers_;
    if (!pool_.run([this] { run_worker(); })) {
      --workers_;
      // No worker runs it: with none running it would wait forever, so it is refused.
      if (workers_ == 0) {
        auto dropped = std::move(queue_.back());
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void TaskRuntime::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mutex_);
  stopped_ = true;
  dropped.swap(queue_);
  // Tasks that never started are destroyed outside the lock: whatever they captured may take locks of
  // its own when released.
  lock.unlock();
  dropped.clear();
  lock.lock();
  const std::size_t own = worker_of == this ? 1 : 0;
  workers_done_.wait(lock, [&] { return workers_ <= own; });
}

void TaskRuntime::run_worker() {
  worker_of = this;
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const base::PoisonedLock& poisoned) {
      // The task met the failure of another one; the lock's text says so and carries nothing of the task.
      std::fprintf(stderr, "[corvalune] background task failed: %s\n", poisoned.what());
    } catch (...) {
      // A task has no caller to report to; the line says only that one failed.
      std::fputs("[corvalune] background task failed\n", stderr);
    }
    task = nullptr;  // what the task holds is released before the worker looks for the next one
    lock.lock();
  }
  --workers_;
  worker_of = nullptr;
  // Woken under the lock: a shutdown that sees no worker left may destroy the runtime once it has it.
  workers_done_.notify_all();
}

}  // namespace corvalune::lib
