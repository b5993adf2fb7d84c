#pragma once
// Runs a program to its end and keeps what it wrote: for tests of one-shot modes of the real binary.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvalune::testing {

// A started program whose standard output and error arrive on the two read ends, and whose standard
// input, when asked for, is the write end `in`.
struct PipedProcess {
  pid_t pid = 0;
  int out = -1;
  int err = -1;
  int in = -1;
};

// Starts argv[0] with exactly `environment`, its output streams (and with `with_input` its input) on
// pipes; none when it cannot start.
std::optional<PipedProcess> spawn_piped(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& environment, bool with_input = false);

// The raw wait status of the child `pid` once it has ended; none while it runs (`block` waits for it).
std::optional<int> reap_child(pid_t pid, bool block);

struct ProgramOutcome {
  int code = -1;  // the exit status; -1 when a signal ended it or it could not start
  std::string out;
  std::string err;
};

// Runs argv[0] with this process's environment changed by `changes`: "NAME=value" sets NAME and
// "NAME=" removes it. Both output streams are read while the program runs, so neither can fill up.
ProgramOutcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& changes = {});

}  // namespace corvalune::testing
