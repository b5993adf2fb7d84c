/*
 * Starts the running test program again as a second process and controls its life from the parent.
 * The role, the argument and the number of a pipe descriptor travel in the child's environment;
 * the child writes one byte to that pipe when it is ready. The parent waits for the byte, then
 * kills and reaps the child, at the latest when its handle is destroyed.
 */
#include "support/test_child.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvalune::testing {
namespace {

constexpr const char* kChildReadyFd = "CORVALUNE_TEST_CHILD_READY_FD";

}  // namespace

void tell_parent_ready() {
  const char* fd = std::getenv(kChildReadyFd);
  if (fd == nullptr) return;
  const char byte = 'r';
  if (write(std::atoi(fd), &byte, 1) != 1) _exit(3);
}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the descriptor that now belongs here.
TestChild::TestChild(TestChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ready_fd_(std::exchange(other.ready_fd_, -1)) {}

TestChild::~TestChild() {
  if (pid_ > 0) kill_and_reap();
  if (ready_fd_ >= 0) close(ready_fd_);
}

bool TestChild::wait_ready(int seconds) {
  if (ready_fd_ < 0) return false;
  pollfd watch{.fd = ready_fd_, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = poll(&watch, 1, seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  char byte = 0;
  // poll also wakes when the child exits and the pipe hangs up; read then returns 0 rather than 1,
  // so an early exit counts as not ready.
  return ready == 1 && read(ready_fd_, &byte, 1) == 1;
}

bool TestChild::kill_and_reap() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // Once reaped, the number may be given to another process; clearing it keeps a second call or
  // the destructor from killing that one.
  pid_ = -1;
  return reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TestChild start_test_child(std::string_view role, std::string_view argument) {
  TestChild child;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return child;
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    close(ready[0]);
    close(ready[1]);
    return child;
  }
  const std::string program(path, static_cast<std::size_t>(length));
  std::vector<std::string> args = {program};
  std::vector<std::string> env;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry(*each);
    // Values inherited from this process are dropped, so the three appended below are the only
    // ones the child finds.
    if (entry.starts_with(kChildRoleVariable) || entry.starts_with(kChildArgumentVariable) || entry.starts_with(kChildReadyFd)) continue;
    env.emplace_back(entry);
  }
  // The child's end of the pipe is its descriptor 3, the only one it inherits beside the standard ones.
  env.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
  env.push_back(std::string(kChildArgumentVariable) + "=" + std::string(argument));
  env.push_back(std::string(kChildReadyFd) + "=3");
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of `args` and `env`, so neither vector may change before
  // the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 clears close-on-exec on the copy
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, the child holds the last write end, and its exit ends the pipe.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    return child;
  }
  child.pid_ = pid;
  child.ready_fd_ = ready[0];
  return child;
}

}  // namespace corvalune::testing
