#pragma once
// Runs a program to completion under a time limit: started with an argument vector (never a shell),
// standard input on /dev/null and a fresh signal state; its captured output is read all the while it
// runs, so a child that fills a pipe is never held up until the limit; killed and reaped once the limit
// has passed. For short helper calls, not for children that live alongside the application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvalune::platform {

// What becomes of one of the child's output streams.
enum class ChildOutput : std::uint8_t { discard, capture };

struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  // The environment the child inherits, as "NAME=value" entries: the application's own
  // (base::Environment::entries), so the child sees what the program was started with.
  std::vector<std::string> inherited;
  // Set in the child's environment on top of `inherited`; an inherited value is replaced.
  std::vector<std::pair<std::string, std::string>> environment;
  ChildOutput standard_output = ChildOutput::discard;
  ChildOutput standard_error = ChildOutput::discard;
  // Bytes kept of each captured stream; the rest is still read, so the child never blocks, and dropped.
  std::size_t output_limit = std::size_t{1} << 20;
  std::chrono::milliseconds time_limit{10'000};
  // The longest single wait for output or for the child's end before the child is asked again.
  std::chrono::milliseconds poll_interval{50};
};

enum class ProgramEnd : std::uint8_t {
  exited,       // `status` holds the wait status
  timed_out,    // still running at the time limit: killed
  wait_failed,  // its status could not be read (`wait_error`): killed
};

struct ProgramOutcome {
  ProgramEnd end = ProgramEnd::exited;
  int status = 0;
  int wait_error = 0;
  // Set when killing the child failed; it was then not waited for.
  int kill_error = 0;
  // Set when waiting for the killed child failed.
  int reap_error = 0;
  // The first failed read of a captured stream; what was read before it is kept.
  int read_error = 0;
  std::string out;
  std::string err;

  // Ended by exiting with `code` (not by a signal, a time-out or a failed wait).
  bool exited_with(int code) const;
};

// Starts `run.program` and waits for it to end, as described at the top. Fails with the system's error
// when a pipe or the child cannot be created. After the child's end, what it left in the pipes is read
// until they close, stay quiet for one poll interval (a program it started may still hold them) or the
// time limit passes.
std::expected<ProgramOutcome, std::error_code> run_program(const ProgramRun& run);

}  // namespace corvalune::platform
