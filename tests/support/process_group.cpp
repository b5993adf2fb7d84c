#include "support/process_group.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalune::testing {
namespace {

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The keeper, in the child of a process that may have other threads: only calls that are safe there.
[[noreturn]] void keep(pid_t parent, const char* program, char* const* argv, int output) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  // Told when the thread that started the group ends: the test process dying, or the owner's end.
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
  const pid_t child = ::fork();
  if (child < 0) _exit(127);
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) _exit(127);
    ::execve(program, argv, environ);
    _exit(127);
  }
  if (output >= 0) ::close(output);
  while (true) {
    siginfo_t info;
    if (::sigwaitinfo(&watched, &info) < 0) continue;
    // Anything else that ended was started by the program and already gone.
    if (info.si_signo == SIGCHLD) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != child) continue;
    }
    // The program ended or the test is gone: nothing of the group stays, the keeper last.
    ::kill(0, SIGKILL);
    _exit(0);
  }
}

}  // namespace

ProcessGroup::ProcessGroup(const std::vector<std::string>& argv, int output) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  const auto program = find_program(argv[0]);
  if (!program) {
    error_ = argv[0] + " is not installed";
    return;
  }
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    error_ = argv[0] + " could not be started";
    return;
  }
  if (keeper == 0) keep(parent, program->c_str(), pointers.data(), output);
  // Set here too, so the group exists before either side goes on.
  ::setpgid(keeper, keeper);
  keeper_ = keeper;
}

ProcessGroup::~ProcessGroup() {
  kill_all();
}

void ProcessGroup::kill_all() {
  if (keeper_ <= 0) return;
  ::kill(-keeper_, SIGKILL);
  while (::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeper_ = -1;
}

}  // namespace corvalune::testing
