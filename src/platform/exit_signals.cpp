#include "platform/exit_signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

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

// The watcher wakes this often to notice its stop flag.
constexpr long kWaitSliceNanoseconds = 200'000'000;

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
        const timespec slice{0, kWaitSliceNanoseconds};
        while (!stop.stop_requested()) {
          const int received = sigtimedwait(&set, nullptr, &slice);
          if (received > 0) on_signal(received);
        }
      }) {}

}  // namespace corvalune::platform
