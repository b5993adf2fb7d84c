#pragma once
// The one shared runtime on which asynchronous commands (and other short-lived background work) run: a
// small pool of named worker threads taking tasks from one queue. A worker starts when a task finds no
// idle one (up to the pool's size), so an application at rest runs none. Spawning never blocks the
// caller. Shutdown stops taking tasks, drops the ones not yet started and joins the workers after the
// running tasks have returned.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"

namespace corvalune::lib {

class TaskRuntime {
 public:
  static constexpr std::string_view kThreadName = "corvalune-task";

  // At least four workers, so a few tasks that wait on a dialog or the network cannot stall the rest;
  // more on machines with more cores, up to sixteen.
  static std::size_t default_thread_count();

  // `thread_count`: the most workers that run at once.
  explicit TaskRuntime(std::size_t thread_count = default_thread_count());
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task` to run on a worker; false (and `task` dropped) once shutdown has begun. An exception
  // escaping a task is caught and logged, never taken down the worker.
  bool spawn(std::function<void()> task);

  // Idempotent; called by the owner's shutdown and by the destructor. From a worker thread it cannot
  // wait for that worker, which then ends after its task returns.
  void shutdown();

  // Workers started so far (tests).
  std::size_t thread_count() const;

 private:
  void run_worker();

  // Closed at shutdown; a poisoned queue reads as closed, so it takes no tasks and ends the workers.
  base::Channel<std::function<void()>> queue_;
  std::size_t max_workers_;
  // Guards the workers and the counts that decide when one more starts: tasks sent and not yet taken,
  // and workers waiting for a task. A task that outnumbers the idle workers starts one.
  mutable std::mutex mutex_;
  std::size_t waiting_tasks_ = 0;
  std::size_t idle_workers_ = 0;
  bool stopped_ = false;
  std::vector<std::unique_ptr<base::NamedThread>> workers_;
};

}  // namespace corvalune::lib
