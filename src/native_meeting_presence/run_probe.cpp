// Running the probe as a child: its output is read while the child is polled, so a full pipe can never
// hold the child up until the time limit.

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "native_meeting_presence/observer.h"
#include "platform/spawn_signals.h"

extern char** environ;

namespace corvalune::native_meeting_presence {
namespace {

constexpr std::size_t kOutputLimit = 131'072;

std::string system_error(int error) {
  return std::system_category().message(error);
}

using Fd = base::UniqueFd;

// Reads what is there now; false once the pipe has ended or failed (error set on failure).
bool drain(int fd, std::string& output, int& error) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      const std::size_t room = kOutputLimit - std::min(kOutputLimit, output.size());
      output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    error = errno;
    return false;
  }
}

}  // namespace

Result<ProbeEnvelope> run_probe(const std::filesystem::path& program, bool zoom, bool teams,
                                const ObserverTimings& timings) {
  std::string platforms;
  if (zoom) platforms = "zoom";
  if (teams) platforms += platforms.empty() ? "microsoft-teams" : ",microsoft-teams";
  const std::string platforms_arg = "--meeting-platforms=" + platforms;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("start native meeting helper: " + system_error(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, platform::reset_child_signals(attributes));
  std::string program_text = program.string();
  std::string probe_flag(kProbeFlag);
  char* argv[] = {program_text.data(), probe_flag.data(), const_cast<char*>(platforms_arg.c_str()), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program_text.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail("start native meeting helper: " + system_error(spawned));
  write_end.reset();
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  std::string output;
  int read_error = 0;
  bool pipe_open = true;
  const auto deadline = std::chrono::steady_clock::now() + timings.probe_limit;
  int status = 0;
  for (;;) {
    if (pipe_open) pipe_open = drain(read_end.get(), output, read_error);
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) break;
    if (waited < 0 && errno != EINTR) {
      const int error = errno;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return fail("wait for native meeting helper: " + system_error(error));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return fail("probe timed out");
    }
    pollfd waiting{read_end.get(), POLLIN, 0};
    ::poll(&waiting, pipe_open ? 1 : 0, static_cast<int>(timings.poll.count()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(
        fmt::format("native meeting helper exited with {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  // The rest of what the child wrote before it exited.
  while (pipe_open && output.size() < kOutputLimit) {
    pipe_open = drain(read_end.get(), output, read_error);
    if (pipe_open) {
      pollfd waiting{read_end.get(), POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(timings.poll.count())) <= 0) break;
    }
  }
  if (read_error != 0) return fail("read native meeting helper: " + system_error(read_error));
  auto envelope = parse_envelope(output);
  if (!envelope) return fail("read native meeting helper response: " + envelope.error());
  if (envelope->version != kEnvelopeVersion) return fail("native meeting helper version mismatch");
  if (!envelope->accessibility_granted) return fail("native meeting helper returned no Accessibility grant");
  if (!*envelope->accessibility_granted &&
      (!envelope->observations.empty() || !envelope->applications.empty()))
    return fail("native meeting helper returned data without Accessibility access");
  return envelope;
}

}  // namespace corvalune::native_meeting_presence
