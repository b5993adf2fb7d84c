#pragma once
// A real child process for tests: started with an argument vector and an environment of its own, its
// standard output and error collected as they arrive, every wait bounded by a deadline. The child is
// killed and reaped when the object goes away.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/thread.h"
#include "support/pipe_text.h"

namespace corvalune::testing {

class ChildProcess {
 public:
  // Nothing when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first whole line of standard output that `match` accepts.
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Everything written to standard error so far.
  std::string error_output() const;
  // True while the process has not ended.
  bool running();
  // The exit status once the process ends by itself; nothing at the deadline or when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd);
  bool reap(bool block);

  pid_t pid_;
  std::optional<int> status_;  // the raw wait status once reaped
  PipeText out_;
  PipeText err_;
  base::NamedThread out_reader_;
  base::NamedThread err_reader_;
};

}  // namespace corvalune::testing
