#pragma once
// The runtime on which asynchronous commands (and other short-lived background work) run: tasks taken
// from one queue by at most `thread_count` workers at once, each a task of the process's pool of
// short-task threads (base/short_tasks.h). A worker starts when a task is queued and fewer than the
// runtime's size run, and ends when the queue is empty, so an application at rest runs none and the pool
// keeps the threads for reuse. Spawning never blocks the caller. Shutdown stops taking tasks, drops the
// ones not yet started and waits for the running ones to return. A task that waits for a person (a
// dialog, base::PersonWait) is not counted among the workers that run meanwhile, so no number of
// unanswered dialogs keeps the other tasks waiting.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/person_wait.h"
#include "base/short_tasks.h"

namespace corvalune::lib {

class TaskRuntime final : private base::PersonWait::Host {
 public:
  // At least four workers, so a few tasks that wait on a dialog or the network cannot stall the rest;
  // more on machines with more cores, up to sixteen.
  static std::size_t default_thread_count();

  // `thread_count`: the most workers that run at once.
  explicit TaskRuntime(std::size_t thread_count = default_thread_count(),
                       base::ShortTasks& pool = base::short_tasks());
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task` to run on a worker; false (and `task` dropped) once shutdown has begun. An exception
  // escaping a task is caught and logged, never taken down the worker.
  bool spawn(std::function<void()> task);

  // Idempotent; called by the owner's shutdown and by the destructor. From a worker it cannot wait for
  // that worker, which then ends after its task returns.
  void shutdown();

  // Workers running now, those waiting for a person left out (tests).
  std::size_t thread_count() const;

 private:
  // Who runs: a task is queued and a worker leaves only under this lock (taken before the queue's), so a
  // worker never leaves while a task it did not see waits.
  struct Workers {
    std::size_t running = 0;
    // Workers whose task waits for a person: alive, but not counted in `running`.
    std::size_t waiting = 0;
    bool stopped = false;
  };

  void run_worker();
  // Starts a worker for a queued task when fewer than the runtime's size run; under the workers' lock.
  // False when the pool started none.
  bool start_worker(Workers& workers);
  void waiting_for_person() override;
  void person_answered() override;

  base::ShortTasks& pool_;
  std::size_t max_workers_;
  base::Guarded<Workers> workers_;
  base::Channel<std::function<void()>> tasks_;
};

}  // namespace corvalune::lib
