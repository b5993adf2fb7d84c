#pragma once
// Everything a child process writes on one pipe, collected by a reader thread for tests to wait on.

#include <condition_variable>
#include <mutex>
#include <string>

namespace corvalune::testing {

struct PipeText {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool closed = false;  // the pipe reached its end

  // Reads `fd` to its end (then closes it), appending to `text` and waking waiters after every read.
  void drain(int fd);
};

}  // namespace corvalune::testing
