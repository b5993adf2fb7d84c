#include "platform/exit_signals.h"

#include <poll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "base/unique_fd.h"
#include "base/wake_fd.h"

namespace corvalune::platform {
namespace {

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Without a signal descriptor the watcher looks at its stop flag this often instead.
constexpr long kWaitSliceNanoseconds = 200'000'000;

// Takes the signals as they come without waking for anything else: the signals through a descriptor,
// the stop through another. False when the descriptors could not be had.
bool watch_descriptors(const sigset_t& set, std::stop_token stop, const std::function<void(int)>& on_signal) {
  const base::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) return false;
  const auto stopped = base::WakeFd::make(stop);
  if (!stopped) return false;
  pollfd watched[2] = {{signals.get(), POLLIN, 0}, {stopped->fd(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return false;
    signalfd_siginfo info{};
    while (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_signal(static_cast<int>(info.ssi_signo));
    }
  }
  return true;
}

}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ExitSignalWatch::ExitSignalWatch(std::function<void(int)> on_signal)
    : thread_("exit-signals", [on_signal = std::move(on_signal)](std::stop_token stop) {
        const sigset_t set = exit_signal_set();
        // The thread inherits the blocked mask; it is blocked here again in case a caller forgot.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (watch_descriptors(set, stop, on_signal)) return;
        const timespec slice{0, kWaitSliceNanoseconds};
        while (!stop.stop_requested()) {
          const int received = sigtimedwait(&set, nullptr, &slice);
          if (received > 0) on_signal(received);
        }
      }) {}

}  // namespace corvalune::platform
