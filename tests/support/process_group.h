#pragma once
// A program a test starts that must not outlive the test: it runs in a process group of its own, headed by
// a small keeper process. The keeper is told by the kernel when the test process dies (a crash, an abort,
// ctest's timeout killing it), and kills the whole group then: the program and everything it started,
// such as the services a private bus activates. Ending the ProcessGroup kills the group as well, so a
// failed assertion that leaves a fixture early leaves nothing running either. The kernel's notice comes
// when the thread that started the group ends, so a group is started on a thread that outlives it (the
// test's main thread).

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvalune::testing {

class ProcessGroup {
 public:
  // Starts argv[0] (looked up in PATH when it has no "/") with this process's environment, its standard
  // output on `output` when that is a descriptor; the reason in `error()` when it could not start.
  ProcessGroup(const std::vector<std::string>& argv, int output = -1);
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  // The group's id (the keeper's process id); -1 when nothing started.
  pid_t group() const { return keeper_; }
  // Kills every process of the group and waits for the keeper.
  void kill_all();

 private:
  pid_t keeper_ = -1;
  std::optional<std::string> error_;
};

}  // namespace corvalune::testing
