#include "lib/task_runtime.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace corvalune::lib {

std::size_t TaskRuntime::default_thread_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 4, 16);
}

TaskRuntime::TaskRuntime(std::size_t thread_count) {
  thread_count = std::max<std::size_t>(thread_count, 1);
  workers_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) {
    workers_.push_back(std::make_unique<base::NamedThread>(std::string(kThreadName),
                                                           [this](std::stop_token) { run_worker(); }));
  }
}

TaskRuntime::~TaskRuntime() {
  shutdown();
}

bool TaskRuntime::spawn(std::function<void()> task) {
  auto queued = queue_.with_locked([&](Queue& queue) {
    if (queue.stopping) return false;
    queue.tasks.push_back(std::move(task));
    return true;
  });
  if (!queued || !*queued) return false;
  queue_.notify_one();
  return true;
}

void TaskRuntime::shutdown() {
  std::deque<std::function<void()>> dropped;
  base::ignore_failure(queue_.with_locked([&](Queue& queue) {
    queue.stopping = true;
    dropped.swap(queue.tasks);
  }),
                       "with the queue's lock poisoned no task can be taken either");
  queue_.notify_all();
  // Tasks that never started are destroyed here, outside the lock: whatever they captured may take
  // locks of its own when released.
  dropped.clear();
  for (auto& worker : workers_) worker->join();
}

void TaskRuntime::run_worker() {
  while (true) {
    std::function<void()> task;
    auto taken = queue_.wait([](Queue& queue) { return queue.stopping || !queue.tasks.empty(); },
                             [&](Queue& queue) {
                               if (queue.stopping) return false;
                               task = std::move(queue.tasks.front());
                               queue.tasks.pop_front();
                               return true;
                             });
    if (!taken || !*taken) return;
    try {
      task();
    } catch (...) {
      // A task has no caller to report to; the line says only that one failed.
      std::fputs("[corvalune] background task failed\n", stderr);
    }
  }
}

}  // namespace corvalune::lib
