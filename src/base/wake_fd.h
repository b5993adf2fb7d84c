#pragma once
// A descriptor to poll beside the ones a thread serves, readable once the thread should look again: its
// stop was requested, or another thread called wake(). A thread at rest then sleeps in poll() without a
// time-out, waking only for its descriptors, a deadline of its own or its stop.

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/unique_fd.h"

namespace corvalune::base {

class WakeFd {
 public:
  // Throws std::system_error when the kernel gives no descriptor (as starting a thread does).
  WakeFd();
  // Also readable once stop is requested on `stop` (at once when it already is).
  explicit WakeFd(std::stop_token stop);
  // The same, or null when the kernel gives no descriptor: the caller then looks at its stop every so often.
  static std::unique_ptr<WakeFd> make(std::stop_token stop) noexcept;
  // How long a poll() of a caller given `wake` sleeps at most: without end (-1) when it has the
  // descriptor, else `fallback_ms`, so its stop is still seen.
  static int poll_timeout(const WakeFd* wake, int fallback_ms) { return wake ? -1 : fallback_ms; }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Readable from now on once stop is requested on `stop`, for a descriptor made before its thread.
  void follow(std::stop_token stop);

  int fd() const { return fd_.get(); }
  // Makes the descriptor readable; safe from any thread and from a stop callback.
  void wake() const;
  // Reads the wake-ups so far, so the next poll sleeps again.
  void drain() const;

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}

  struct OnStop {
    const WakeFd* self;
    void operator()() const { self->wake(); }
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

}  // namespace corvalune::base
