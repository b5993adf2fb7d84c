// corvalune-sidecar, the stand-in for the capture service: reads commands as JSON lines on standard
// input, writes events as JSON lines on standard output, and plays scripted scenarios instead of recording
// (README.md). Standard input reaching its end ends the program with status 0.

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "output.h"
#include "service.h"
#include "settings.h"
#include "timeline.h"

namespace {

using namespace corvalune::capture_standin;

// Longer command lines are dropped whole; no command the application sends comes near this.
constexpr std::size_t kLongestCommand = 32 * 1024 * 1024;

[[noreturn]] void hang_forever() {
  for (;;) ::pause();
}

// Reads standard input line by line until its end, handing each line to the service.
void read_commands(Service& service) {
  std::string pending;
  bool dropping = false;  // inside a line that grew too long
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view segment = chunk.substr(0, end);
      if (!dropping) pending.append(segment);
      if (pending.size() > kLongestCommand) {
        pending.clear();
        if (!dropping) diagnostic("ignored a command line longer than 32 MiB");
        dropping = true;
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!dropping) {
        std::string_view line = pending;
        if (line.ends_with('\r')) line.remove_suffix(1);
        service.handle_line(line);
      }
      pending.clear();
      dropping = false;
      if (service.hung()) hang_forever();
    }
  }
  if (!dropping && !pending.empty()) service.handle_line(pending);
  if (service.hung()) hang_forever();
}

}  // namespace

int main() {
  // A closed standard output is noticed as a write error, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);

  const Settings settings = Settings::from_environment();
  Output output(STDOUT_FILENO, settings);
  output.crash_if_due();
  Timeline timeline(settings.speed);
  Service service(settings, output, timeline);

  service.start_up();
  read_commands(service);

  diagnostic("standard input ended; exiting");
  // The timeline's steps refer to the service: end them before the service goes.
  timeline.stop();
  return 0;
}
