#pragma once
// What wakes the calendar refresh threads before their next check is due: a refresh asked for, a change
// the desktop calendar reported, a calendar that answered after a read went on without it. The threads
// otherwise sleep until that check, so a calendar at rest costs no wake-ups between its reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace corvalune::calendar {

class RefreshWake {
 public:
  // The wakes so far; a thread reads it before it looks at what it waits for, so a wake that comes
  // between that look and its sleep ends the sleep at once.
  std::uint64_t count() const;
  // Wakes every refresh thread that sleeps (each looks at what concerns it and sleeps again).
  void wake();
  // Sleeps for at most `longest`, until a wake after `seen` or a stop request; true when woken or the
  // time passed, false when stopped.
  bool wait(std::stop_token stop, std::uint64_t seen, std::chrono::steady_clock::duration longest);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any woken_;
  std::uint64_t count_ = 0;
};

// The process's one: the desktop calendar's watcher reaches it without knowing the manager.
RefreshWake& refresh_wake();

}  // namespace corvalune::calendar
