#include "platform/run_program.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/unique_fd.h"
#include "platform/spawn_signals.h"

namespace corvalune::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code system_error(int error) {
  return {error, std::system_category()};
}

// One captured output stream: the parent's reading end and where its bytes go.
struct Stream {
  base::UniqueFd fd;
  std::string* into = nullptr;
  bool open() const { return fd.get() >= 0; }
};

// Reads what the pipe holds now, keeping at most `limit` bytes; closes the stream at its end or on a
// failed read (the first failure is recorded).
void drain(Stream& stream, std::size_t limit, int& read_error) {
  char buffer[8192];
  while (stream.open()) {
    const ssize_t got = ::read(stream.fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      const std::size_t room = limit - std::min(limit, stream.into->size());
      stream.into->append(buffer, std::min(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got < 0 && read_error == 0) read_error = errno;
    stream.fd.reset();
  }
}

// Waits up to `timeout` for output on the open streams (a plain pause when none is open); true when
// one became readable or closed.
bool wait_for_output(std::array<Stream, 2>& streams, Clock::duration timeout) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (const Stream& stream : streams) {
    if (stream.open()) fds[count++] = {stream.fd.get(), POLLIN, 0};
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Clock::duration::zero()));
  const int ready = ::poll(fds.data(), count, static_cast<int>(ms.count()));
  return ready > 0 || (ready < 0 && errno == EINTR);
}

// Kills the child and waits for it; failures are recorded, and a child that could not be killed is
// not waited for.
void kill_and_reap(pid_t child, ProgramOutcome& outcome) {
  if (::kill(child, SIGKILL) != 0) {
    outcome.kill_error = errno;
    return;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno == EINTR) continue;
    outcome.reap_error = errno;
    return;
  }
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool ProgramOutcome::exited_with(int code) const {
  return end == ProgramEnd::exited && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::expected<ProgramOutcome, std::error_code> run_program(const ProgramRun& run) {
  ProgramOutcome outcome;
  // Index 0 is standard output, 1 standard error.
  std::array<Stream, 2> streams{Stream{base::UniqueFd(), &outcome.out},
                                Stream{base::UniqueFd(), &outcome.err}};
  std::array<base::UniqueFd, 2> write_ends;
  const std::array<ChildOutput, 2> modes{run.standard_output, run.standard_error};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (modes[i] != ChildOutput::capture) continue;
    // Close-on-exec, so no other child started meanwhile keeps the pipe open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
    streams[i].fd = base::UniqueFd(fds[0]);
    write_ends[i] = base::UniqueFd(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::array<int, 2> targets{STDOUT_FILENO, STDERR_FILENO};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (write_ends[i].get() >= 0) {
      posix_spawn_file_actions_adddup2(&actions, write_ends[i].get(), targets[i]);
    } else {
      posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", O_WRONLY, 0);
    }
  }
  // Only the standard streams pass to the program: a descriptor the application holds without
  // close-on-exec (a connection the web server accepted, say) would otherwise live as long as it does.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, reset_child_signals(attributes));

  std::string program = run.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv = pointers_to(argv_text);
  std::vector<std::string> env_text = base::child_environment(run.inherited, run.environment);
  std::vector<char*> envp = pointers_to(env_text);
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(system_error(spawned));
  // Only the child writes now: the pipes end when it (and whatever it started) closes them.
  for (base::UniqueFd& end : write_ends) end.reset();
  for (Stream& stream : streams) {
    if (stream.open()) ::fcntl(stream.fd.get(), F_SETFL, ::fcntl(stream.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  auto drain_all = [&] {
    for (Stream& stream : streams) drain(stream, run.output_limit, outcome.read_error);
  };

  const auto deadline = Clock::now() + run.time_limit;
  for (;;) {
    drain_all();
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) {
      outcome.status = status;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      outcome.end = ProgramEnd::wait_failed;
      outcome.wait_error = errno;
      kill_and_reap(child, outcome);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome.end = ProgramEnd::timed_out;
      kill_and_reap(child, outcome);
      break;
    }
    wait_for_output(streams, std::min<Clock::duration>(run.poll_interval, deadline - now));
  }

  // What is left in the pipes.
  auto wanted = [&] {
    return std::ranges::any_of(
        streams, [&](const Stream& s) { return s.open() && s.into->size() < run.output_limit; });
  };
  for (;;) {
    drain_all();
    if (!wanted() || Clock::now() >= deadline) break;
    if (!wait_for_output(streams, run.poll_interval)) break;
  }
  return outcome;
}

}  // namespace corvalune::platform
