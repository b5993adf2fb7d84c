#pragma once
// SIGTERM, SIGINT and SIGHUP as requests to quit: blocked in every thread and taken by one watcher thread,
// so a logout, a `kill` or Ctrl-C runs the same orderly exit as the Quit item instead of ending the process
// mid-recording.

#include <functional>

#include "base/thread.h"

namespace corvalune::platform {

// Blocks the three signals in the calling thread; threads it starts later inherit the mask. Call it before
// any other thread exists, so no thread is left where the default action would kill the process.
// Children get a fresh mask at spawn (reset_child_signals).
void block_exit_signals();

// Waits for the blocked signals on its own thread ("exit-signals") and calls `on_signal` with each one that
// arrives, from that thread. Destruction stops and joins the thread.
class ExitSignalWatch {
 public:
  explicit ExitSignalWatch(std::function<void(int signal)> on_signal);

 private:
  base::NamedThread thread_;
};

}  // namespace corvalune::platform
