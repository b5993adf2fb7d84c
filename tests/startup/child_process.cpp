/*
 * Starts a program with pipes on its standard output and error, and lets a test wait on what it
 * prints and how it ends. Two reader threads drain the pipes into out_ and err_, and callers look
 * at that text under the buffer's mutex. Questions about the child's end go through reap, which
 * keeps the raw wait status in status_, so they can be asked again after the child is gone.
 */
#include "startup/child_process.h"

#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_program.h"

namespace corvalune::testing {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment) {
  const auto process = spawn_piped(argv, environment);
  if (!process) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(process->pid, process->out, process->err));
}

// The readers use the two buffers as soon as their threads start, so the header must declare the
// buffers before them.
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
    // Each wake-up scans from the first line again, so match can see a line many times; a last
    // piece without a newline is not offered.
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      if (match(text.substr(0, end))) {
        found = std::string(text.substr(0, end));
        return true;
      }
      text.remove_prefix(end + 1);
    }
    // Closed output ends the wait early with nothing found.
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
  if (!status_) status_ = reap_child(pid_, block);
  return status_.has_value();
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
