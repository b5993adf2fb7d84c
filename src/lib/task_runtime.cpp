#include "lib/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "base/guarded.h"

namespace corvalune::lib {

std::size_t TaskRuntime::default_thread_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 4, 16);
}

TaskRuntime::TaskRuntime(std::size_t thread_count) : max_workers_(std::max<std::size_t>(thread_count, 1)) {
  workers_.reserve(max_workers_);
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // The queue is unbounded, so a task is refused only once it is closed.
  if (stopped_ || queue_.try_send(task) != base::ChannelSent::sent) return false;
  ++waiting_tasks_;
  if (waiting_tasks_ > idle_workers_ && workers_.size() < max_workers_) {
    // Counted idle before it starts, so the next task does not start another one for this task.
    ++idle_workers_;
    workers_.push_back(std::make_unique<base::NamedThread>(std::string(kThreadName),
                                                           [this](std::stop_token) { run_worker(); }));
  }
  return true;
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void TaskRuntime::shutdown() {
  {
    // No worker starts after this, so the list stays as it is while they are joined.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Tasks that never started are destroyed here, outside the queue's lock: whatever they captured may
  // take locks of its own when released.
  queue_.close_and_take().clear();
  for (auto& worker : workers_) worker->join();
}

void TaskRuntime::run_worker() {
  while (true) {
    std::function<void()> task;
    const auto waited = queue_.receive(task);
    {
      std::lock_guard lock(mutex_);
      --idle_workers_;
      if (waited == base::ChannelWait::item) --waiting_tasks_;
    }
    if (waited != base::ChannelWait::item) return;
    try {
      task();
    } catch (const base::PoisonedLock& poisoned) {
      // The task met the failure of another one; the lock's text says so and carries nothing of the task.
      std::fprintf(stderr, "[corvalune] background task failed: %s\n", poisoned.what());
    } catch (...) {
      // A task has no caller to report to; the line says only that one failed.
      std::fputs("[corvalune] background task failed\n", stderr);
    }
    task = nullptr;  // what the task holds is released before the worker counts as idle
    std::lock_guard lock(mutex_);
    ++idle_workers_;
  }
}

}  // namespace corvalune::lib
