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
  // The queue is unbounded, so a task is refused only once it is closed.
  return queue_.try_send(task) == base::ChannelSent::sent;
}

void TaskRuntime::shutdown() {
  // Tasks that never started are destroyed here, outside the queue's lock: whatever they captured may
  // take locks of its own when released.
  queue_.close_and_take().clear();
  for (auto& worker : workers_) worker->join();
}

void TaskRuntime::run_worker() {
  while (true) {
    std::function<void()> task;
    if (queue_.receive(task) != base::ChannelWait::item) return;
    try {
      task();
    } catch (...) {
      // A task has no caller to report to; the line says only that one failed.
      std::fputs("[corvalune] background task failed\n", stderr);
    }
  }
}

}  // namespace corvalune::lib
