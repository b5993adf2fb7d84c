#pragma once
// What is kept when the capture service fails: the last lines it wrote to standard error, the log
// written after every unexpected exit, and the text of a failed start.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_folder.h"
#include "base/guarded.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

inline constexpr std::string_view kResourceLimitText =
    "Corvalune has reached a system resource limit. Quit and reopen Corvalune, then try again.";
// Follows "corvalune-sidecar binary not found — " and a failed spawn.
inline constexpr std::string_view kDeveloperHint =
    "build the capture service with `cmake --build <build folder> --target corvalune_sidecar`, which places "
    "corvalune-sidecar next to corvalune";

// The newest lines of one launch's standard error, oldest first. One per launch, shared by its stderr
// tail thread and its output reader.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 200;

  void push(std::string line);
  // Takes every line out, leaving the tail empty.
  std::vector<std::string> take();

 private:
  base::Guarded<std::deque<std::string>> lines_;
};

// Body of the stderr tail thread: reads `fd` to its end, keeping complete lines, then closes it. A line
// that is not UTF-8 ends the collecting (the log keeps what came before), but the stream is still
// drained, so the service never blocks or fails on a write to its standard error.
void read_stderr_tail(int fd, StderrTail& tail);

// <data>/diagnostics/capture-service-latest.log; none before start-up has resolved the data folder.
std::optional<std::filesystem::path> diagnostics_log_path(const base::DataFolder& data_folder);

// Replaces the log with the exit's uptime, status text ("not available" when none) and stderr lines.
// Problems are written to standard error and otherwise ignored.
void write_diagnostics_log(const std::optional<std::filesystem::path>& path, std::chrono::nanoseconds uptime,
                           const std::optional<std::string>& status, const std::vector<std::string>& lines);

// The wording of a wait status: "exit status: 1", "signal: 9 (SIGKILL)", "… (core dumped)".
std::string format_exit_status(int raw);

// The user text for a spawn that failed with errno `error`.
std::string report_spawn_failure(Services& services, const std::filesystem::path& path,
                                 std::chrono::steady_clock::time_point started, int error);

}  // namespace corvalune::sidecar
