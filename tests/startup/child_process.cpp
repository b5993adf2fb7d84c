#include "startup/child_process.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvalune::testing {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> arg_pointers;
  std::vector<char*> env_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  for (auto& entry : env) env_pointers.push_back(entry.data());
  arg_pointers.push_back(nullptr);
  env_pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0]));
}

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd)
    : pid_(pid),
      out_reader_("child-stdout", [this, out_fd](std::stop_token) { out_.drain(out_fd); }),
      err_reader_("child-stderr", [this, err_fd](std::stop_token) { err_.drain(err_fd); }) {}

ChildProcess::~ChildProcess() {
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // The pipes reach their end once the child is gone.
  out_reader_.join();
  err_reader_.join();
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                       std::chrono::milliseconds deadline) {
  std::unique_lock lock(out_.mutex);
  std::optional<std::string> found;
  const auto seen = [&] {
    std::string_view text = out_.text;
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      if (match(text.substr(0, end))) {
        found = std::string(text.substr(0, end));
        return true;
      }
      text.remove_prefix(end + 1);
    }
    return out_.closed;
  };
  out_.changed.wait_for(lock, deadline, seen);
  return found;
}

std::string ChildProcess::error_output() const {
  std::lock_guard lock(err_.mutex);
  return err_.text;
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  status_ = status;
  return true;
}

bool ChildProcess::running() {
  return !reap(false);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

}  // namespace corvalune::testing
