/*
 * Keeps the last lines the capture service wrote to stderr and turns the way it ended into
 * readable text. read_stderr_tail fills a StderrTail until the stream ends; take empties it, and
 * write_diagnostics_log writes such lines to a file together with the uptime and a status text
 * like the one format_exit_status makes. Failures to write the log are printed and not returned.
 */
#include "sidecar/diagnostics.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/result.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "sidecar/telemetry_hooks.h"

namespace corvalune::sidecar {
namespace {

constexpr std::size_t kDiagnosticsReadChunk = 8192;

void remove_line_end(std::string& line) {
  // The order matters: "\r" is at the end only once "\n" is gone, so "ready\r\n" becomes "ready".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void StderrTail::push(std::string line) {
  lines_.with_locked([&](std::deque<std::string>& lines) {
    // Makes room before adding, so the oldest line goes first and the count stays within
    // kMaxLines.
    if (lines.size() >= kMaxLines) lines.pop_front();
    lines.push_back(std::move(line));
  });
}

std::vector<std::string> StderrTail::take() {
  // Moving the lines out and clearing happen under one hold of the lock, so a line pushed
  // meanwhile is kept for the next take.
  auto taken = lines_.with_locked([](std::deque<std::string>& lines) {
    std::vector<std::string> out(std::make_move_iterator(lines.begin()),
                                 std::make_move_iterator(lines.end()));
    lines.clear();
    return out;
  });
  return taken;
}

void read_stderr_tail(int fd, StderrTail& tail) {
  std::string pending;
  bool collecting = true;
  char chunk[kDiagnosticsReadChunk];
  auto take_line = [&](std::string line) {
    if (!collecting) return;
    remove_line_end(line);
    if (!base::is_valid_utf8(line)) {
      // The first line that is not valid UTF-8 ends the collecting for good; lines already in the
      // tail stay.
      collecting = false;
      return;
    }
    tail.push(std::move(line));
  };
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading goes on after collecting has ended, because a pipe nobody drains fills up and blocks
    // the process writing to it.
    if (!collecting) continue;
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // Takes each complete line and leaves the rest for the next read: "one\ntwo" yields "one" and
    // keeps "two" pending.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      take_line(pending.substr(start, end + 1 - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // A last line without a line end, as a crash may leave, still counts.
  if (!pending.empty()) take_line(std::move(pending));
  ::close(fd);
}

std::optional<std::filesystem::path> diagnostics_log_path(const base::DataFolder& data_folder) {
  // Without a data folder there is no path, and write_diagnostics_log then does nothing.
  if (data_folder.path.empty()) return std::nullopt;
  return data_folder.path / "diagnostics" / "capture-service-latest.log";
}

void write_diagnostics_log(const std::optional<std::filesystem::path>& path, std::chrono::nanoseconds uptime,
                           const std::optional<std::string>& status, const std::vector<std::string>& lines) {
  if (!path) return;
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    fmt::print(stderr, "[corvalune] create capture-service diagnostics directory: {}\n", error.message());
    return;
  }
  const auto nanos = uptime.count();
  // Cut to milliseconds, not rounded: 12,345,678,901 ns gives "12.345s".
  std::string content = fmt::format("capture service exited after {}.{:03}s\n", nanos / 1'000'000'000,
                                    (nanos % 1'000'000'000) / 1'000'000);
  content += fmt::format("status: {}\n", status.value_or("not available"));
  if (lines.empty()) {
    content += "stderr: no output captured\n";
  } else {
    content += "stderr tail:\n";
    for (const auto& line : lines) {
      content += line;
      content += '\n';
    }
  }
  // O_TRUNC discards the previous log, so the file describes one exit only.
  const base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const auto written = fd.get() < 0 ? fail(uncoded, base::errno_text(errno)) : base::write_all(fd.get(), content);
  if (!written)
    fmt::print(stderr, "[corvalune] write capture-service diagnostics: {}\n", written.error().text());
}

std::string format_exit_status(int raw) {
  // Takes the raw wait status, not an exit code: on Linux 256 reads as "exit status: 1" and 9 as
  // "signal: 9 (SIGKILL)".
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int signal = WTERMSIG(raw);
    const char* name = ::sigabbrev_np(signal);
    std::string text =
        name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw)) {
    const int signal = WSTOPSIG(raw);
    const char* name = ::sigabbrev_np(signal);
    return name ? fmt::format("stopped (not terminated) by signal: {} (SIG{})", signal, name)
                : fmt::format("stopped (not terminated) by signal: {}", signal);
  }
  if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

std::string report_spawn_failure(Services& services, const std::filesystem::path& path,
                                 std::chrono::steady_clock::time_point started, int error) {
  // Reported before the text is chosen, so running out of file descriptors reaches telemetry too.
  report_spawn_failure_telemetry(services, started, error);
  if (error == ENFILE || error == EMFILE) return std::string(kResourceLimitText);
  return fmt::format("spawn {} failed: {} — {}", path.string(), base::errno_text(error), kDeveloperHint);
}

}  // namespace corvalune::sidecar
