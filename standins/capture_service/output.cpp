/*
 * Writes whole lines to a file descriptor and acts out the configured faults on the way. An event
 * becomes text and passes through line, which takes the lock and calls write_line. The line count,
 * the garbage position and the two stop flags sit together in the guarded sink, so all writing
 * threads share them.
 */
#include "output.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "base/json.h"

namespace corvalune::capture_standin {
namespace {

// What CORVALUNE_CAPTURE_GARBAGE puts between the lines, in turn: none of them is JSON.
constexpr std::array<std::string_view, 4> kGarbage = {
    "stand-in garbage: these words are not JSON",
    R"({"event":"notice","text":"a line cut short)",
    R"({"event": notice})",
    R"({"event":"notice","text":"one value too many"} {"event":"notice"})",
};

}  // namespace

// Only a reference to the settings is kept, so they must outlive this object.
Output::Output(int fd, const Settings& settings) : settings_(settings), sink_(Sink{.fd = fd}) {}

void Output::event(const nlohmann::ordered_json& event) {
  line(base::json::to_compact_string(event));
}

void Output::line(std::string_view bytes) {
  sink_.with_locked([&](Sink& sink) {
    write_line(sink, bytes);
    if (settings_.garbage) {
      // Garbage goes through write_line too and counts towards the crash limit: with a limit of 3,
      // the process ends right after the second real line.
      write_line(sink, kGarbage[sink.next_garbage]);
      sink.next_garbage = (sink.next_garbage + 1) % kGarbage.size();
    }
  });
}

void Output::fall_silent() {
  sink_.with_locked([](Sink& sink) { sink.silent = true; });
}

void Output::crash_if_due() {
  // Zero needs its own check, since write_line tests the limit only after a line is out.
  if (settings_.crash_after && *settings_.crash_after == 0) {
    diagnostic("crashing on purpose before writing anything (CORVALUNE_CAPTURE_CRASH_AFTER=0)");
    end_abruptly(settings_.crash_code, settings_.crash_signal);
  }
}

void Output::write_line(Sink& sink, std::string_view bytes) {
  if (sink.silent || sink.broken) return;
  std::string text;
  text.reserve(bytes.size() + 1);
  text.append(bytes);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(sink.fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      sink.broken = true;
      diagnostic("standard output is closed; dropping further events");
      return;
    }
    // A write may take only part of the text; the loop sends the rest.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ++sink.lines;
  if (settings_.crash_after && sink.lines >= *settings_.crash_after) {
    diagnostic(
        fmt::format("crashing on purpose after {} output lines (CORVALUNE_CAPTURE_CRASH_AFTER)", sink.lines));
    end_abruptly(settings_.crash_code, settings_.crash_signal);
  }
}

void diagnostic(std::string_view line) {
  const std::string text = fmt::format("corvalune-sidecar (stand-in): {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void end_abruptly(int exit_code, int signal_number) {
  if (signal_number != 0) {
    struct sigaction action {};
    // An ignored signal, as main does with SIGPIPE, would make the raise below do nothing.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    // A blocked signal would stay pending instead of ending the process.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
  }
  // Also when the signal's default action does not end a process.
  ::_exit(exit_code);
}

}  // namespace corvalune::capture_standin
