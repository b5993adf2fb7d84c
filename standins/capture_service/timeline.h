#pragma once
// The player: one thread that runs scheduled actions at their time (scenario steps, import progress,
// enrolment and dictation steps, delayed model replies). Actions due at the same instant run in the order
// they were scheduled.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "base/thread.h"

namespace corvalune::capture_standin {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timeline(double speed);
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  Clock::time_point now() const { return Clock::now(); }
  // `scripted` milliseconds after `from`, divided by the speed factor.
  Clock::time_point later(Clock::time_point from, std::chrono::milliseconds scripted) const;
  // Runs `action` on the player thread at `when` (at once when that has passed).
  void at(Clock::time_point when, std::function<void()> action);
  void after(std::chrono::milliseconds scripted, std::function<void()> action) {
    at(later(now(), scripted), std::move(action));
  }
  // Drops whatever is still scheduled and ends the player thread; waits for a running action.
  void stop();

 private:
  void run(std::stop_token stop);

  const double speed_;
  // The schedule and its wake-up; the condition variable needs the bare mutex beside the data.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::function<void()>> schedule_;
  bool stopped_ = false;
  base::NamedThread thread_;  // last: starts once the members above exist
};

}  // namespace corvalune::capture_standin
