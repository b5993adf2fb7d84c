/*
 * Starts child processes on pipes and collects their output. run_program builds the child's
 * environment, starts it through spawn_piped, reads both streams to their end and only then waits
 * for the exit status. Callers that use spawn_piped directly own the returned descriptors and must
 * reap the child themselves, for instance with reap_child.
 */
#include "support/run_program.h"

#include <cerrno>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalune::testing {
namespace {

// Keeps the "=", so a change to "PATH=" does not match "PATHEXT=".
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('=') + 1);
}

void close_both(const int (&ends)[2]) {
  for (const int end : ends) {
    if (end >= 0) ::close(end);
  }
}

void read_to_end(int fd, std::string& text) {
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
}

}  // namespace

// The program is not looked up in PATH, so argv[0] must be a usable path.
std::optional<PipedProcess> spawn_piped(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, bool with_input) {
  int in[2] = {-1, -1};
  int out[2];
  int err[2];
  if (with_input && ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    close_both(in);
    return std::nullopt;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    close_both(in);
    close_both(out);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All pipe ends are close-on-exec; the duplicates made here are not, so the child keeps just its
  // standard streams.
  if (with_input) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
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
      ::posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop the child's ends: while it held a write end open, reading the output
  // would never reach its end.
  if (with_input) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    if (with_input) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  return PipedProcess{pid, out[0], err[0], in[1]};
}

// Retries when a signal interrupts the wait. A failed wait also gives none, like a child still
// running.
std::optional<int> reap_child(pid_t pid, bool block) {
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid) return std::nullopt;
  return status;
}

ProgramOutcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool changed = false;
    for (const auto& change : changes) changed |= name_of(entry) == name_of(change);
    if (!changed) environment.emplace_back(entry);
  }
  for (const auto& change : changes) {
    // A change ending in "=" adds nothing back after its entry was dropped above. With PATH=/bin
    // inherited, "PATH=" leaves the child without PATH.
    if (!change.ends_with("=")) environment.push_back(change);
  }
  ProgramOutcome outcome;
  const auto process = spawn_piped(argv, environment);
  if (!process) {
    outcome.err = "cannot start " + (argv.empty() ? std::string() : argv.front());
    return outcome;
  }
  // A thread of its own for the error stream, since a child blocked on a full error pipe would
  // never end its output.
  std::thread err_reader([&] { read_to_end(process->err, outcome.err); });
  read_to_end(process->out, outcome.out);
  err_reader.join();
  int status = 0;
  while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace corvalune::testing
