#pragma once
// Set-up helpers shared by the benchmarks: a temporary folder, and unwrapping results that must
// succeed (a failed set-up aborts the run with its reason). A bench that includes this keeps what it
// printed when it aborts: its standard output is written line by line.

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvalune::bench {

// Standard output goes out at the end of each line, before main runs: a bench whose output goes to a file
// or a pipe would otherwise hold its figures in the buffer that abort() throws away.
inline const bool kOutputByLine = [] { return ::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0; }();

// Ends the run on a failed set-up or a wrong answer, with its reason (the figures printed before it stay).
[[noreturn]] inline void stop_run(const std::string& reason) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", reason);
  std::abort();
}

// Which threads a CPU clock reading counts.
enum class CpuOf {
  process,  // every thread of the process: a worker the measured call waits on counts too
  thread,   // the calling thread alone
};

// The CPU time used so far, in milliseconds. Read beside the wall time: the benches run on a shared
// machine, where wall time also counts the waits for a core.
inline double cpu_millis(CpuOf of = CpuOf::process) {
  timespec now{};
  ::clock_gettime(of == CpuOf::process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalune-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) stop_run(fmt::format("no temporary folder {}", pattern));
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T, class E>
T must(Result<T, E> result) {
  if (!result) stop_run(fmt::format("bench setup failed: {}", base::error_text(result.error())));
  return std::move(*result);
}

inline void must(Result<void> result) {
  if (!result) stop_run(fmt::format("bench setup failed: {}", result.error().text()));
}

// The history sizes named on the command line, or `defaults` when none is; a count that is not a positive
// number prints the usage and ends the program with status 2.
inline std::vector<int> history_sizes(int argc, char** argv, std::span<const int> defaults) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::string listed;
      for (const int size_by_default : defaults) {
        if (!listed.empty()) listed += ' ';
        listed += std::to_string(size_by_default);
      }
      fmt::print(stderr, "usage: {} [recordings …] (default: {})\n", argv[0], listed);
      std::exit(2);
    }
    sizes.push_back(size);
  }
  if (sizes.empty()) sizes.assign(defaults.begin(), defaults.end());
  return sizes;
}

}  // namespace corvalune::bench
