#pragma once
// The process's one pool of threads for short tasks: the application's asynchronous commands and
// background work (lib::TaskRuntime) and the MCP service's connections and requests run on it.
//
// A thread starts when a task finds none idle, so a process at rest runs none; a thread that finished its
// task waits up to the idle limit for the next one instead of ending, since starting a fresh thread for
// every task costs a scheduler tick on a busy machine. The pool bounds nothing itself: every task sent has
// a thread counted for it (an idle one it claimed, or one started for it), so a task never waits behind
// another. Who needs a bound (the runtime's size, the MCP service's sessions) keeps it on its side.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/thread_group.h"

namespace corvalune::base {

class ShortTasks {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::seconds(30);
  static constexpr std::string_view kThreadName = "corvalune-task";

  explicit ShortTasks(std::chrono::milliseconds idle_limit = kIdleLimit,
                      std::string thread_name = std::string(kThreadName));
  // Refuses later tasks, ends the idle threads and joins every thread after its task.
  ~ShortTasks();
  ShortTasks(const ShortTasks&) = delete;
  ShortTasks& operator=(const ShortTasks&) = delete;

  // Runs `task` on an idle thread, or on a new one when none is idle. False (the task dropped; the caller
  // answers for it) when no thread could be started or the pool is closing. A task must not throw.
  bool run(std::function<void()> task);

  // Threads alive now (idle or busy), and those waiting for a task that no task was sent for (tests).
  unsigned thread_count();
  unsigned idle_count();

 private:
  using Tasks = Channel<std::function<void()>>;
  struct State {
    unsigned threads = 0;
    unsigned idle = 0;  // idle threads not claimed by a task on its way
    bool closing = false;
  };
  void serve();

  const std::chrono::milliseconds idle_limit_;
  const std::string thread_name_;
  Tasks tasks_;
  Guarded<State> state_;
  // Last, so its threads are joined while the state they use still exists.
  ThreadGroup threads_;
};

// The process's pool, made at its first use and ended at the process's exit.
ShortTasks& short_tasks();

}  // namespace corvalune::base
