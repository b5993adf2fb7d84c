#include "sidecar/protocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/json.h"
#include "base/write_all.h"
#include "sidecar/diagnostics.h"
#include "sidecar/process.h"

namespace corvalune::sidecar {
namespace {

// Writes all of `bytes` to a pipe, continuing after interrupted and partial writes. A reader that went
// away must not end the application with SIGPIPE: the signal is blocked on this thread for the write
// and a SIGPIPE that the write raised is taken back before it is unblocked.
Result<void> write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  int error = 0;
  auto written = base::write_all(bytes, [&](std::string_view rest) {
    const ssize_t moved = ::write(fd, rest.data(), rest.size());
    if (moved < 0 && errno != EINTR) error = errno;
    return moved;
  });
  if (error == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// With its sentence, so a command that passes it up answers the page by its template.
Failure exited_text(int status) {
  return Failure(uncoded, base::sentence(kExitedText, format_exit_status(status)));
}

}  // namespace

Result<void> write_command(Sidecar& sidecar, std::string_view line) {
  auto slot = TRY(sidecar.child.lock());
  if (!*slot) return fail(uncoded, std::string(kNotRunningText));
  ChildRecord& record = **slot;
  if (record.exit_status()) return fail(exited_text(*record.exit_status()));
  if (TRY(record.poll_exit())) return fail(exited_text(*record.exit_status()));
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  return write_to_pipe(record.stdin_fd(), framed);
}

Result<void> write_json_command(Sidecar& sidecar, const nlohmann::json& command) {
  // Line feeds inside strings are escaped, so the command stays one line.
  return write_command(sidecar, base::json::to_compact_string(command));
}

Result<void> send_command(Sidecar& sidecar, const nlohmann::json& command) {
  const std::string line = base::json::to_compact_string(command);
  auto hold = TRY(sidecar.command_lock.hold());
  return write_command(sidecar, line);
}

nlohmann::json audio_devices_command(Sidecar& sidecar) {
  auto preference = sidecar.audio_device_preference.with_locked([](AudioDevicePreference& p) { return p; });
  const AudioDevicePreference chosen = preference;
  nlohmann::json command;
  command["command"] = "set_audio_devices";
  command["microphone_device_id"] =
      chosen.microphone_device_id ? nlohmann::json(*chosen.microphone_device_id) : nlohmann::json(nullptr);
  command["bypass_echo_cancellation"] = chosen.bypass_echo_cancellation;
  return command;
}

}  // namespace corvalune::sidecar
