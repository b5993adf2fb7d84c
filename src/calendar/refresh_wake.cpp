/*
 * Counts wakes under a mutex, so a sleeper that passes the count it read earlier does not miss one
 * that came in between.
 */
#include "calendar/refresh_wake.h"

namespace corvalune::calendar {

std::uint64_t RefreshWake::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void RefreshWake::wake() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  woken_.notify_all();
}

bool RefreshWake::wait(std::stop_token stop, std::uint64_t seen, std::chrono::steady_clock::duration longest) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a spurious one does not end
  // the wait.
  woken_.wait_for(lock, stop, longest, [&] { return count_ != seen; });
  return !stop.stop_requested();
}

RefreshWake& refresh_wake() {
  static RefreshWake wake;
  return wake;
}

}  // namespace corvalune::calendar
