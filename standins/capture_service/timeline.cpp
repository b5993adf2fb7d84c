/*
 * Keeps actions in a time-ordered map under one mutex, while a single thread sleeps until the
 * earliest is due, takes it out and runs it. at() adds an entry and wakes the thread, which looks
 * again at what comes first. stop() clears the map, marks it closed and joins the thread, so later
 * calls of at() add nothing.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "output.h"

namespace corvalune::capture_standin {

Timeline::Timeline(double speed)
    : speed_(speed), thread_("sidecar-player", [this](std::stop_token stop) { run(stop); }) {}

Timeline::~Timeline() {
  stop();
}

Timeline::Clock::time_point Timeline::later(Clock::time_point from,
                                            std::chrono::milliseconds scripted) const {
  // 1000 ms at speed 4 become 250,000 microseconds. The cap of 1e15 keeps a tiny speed from
  // overflowing llround.
  const double micros = std::min(static_cast<double>(scripted.count()) * 1000.0 / speed_, 1e15);
  return from + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(std::max(micros, 0.0))));
}

void Timeline::at(Clock::time_point when, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    schedule_.emplace(when, std::move(action));
  }
  changed_.notify_all();
}

void Timeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    schedule_.clear();
  }
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void Timeline::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (schedule_.empty()) {
      changed_.wait(lock, stop, [&] { return !schedule_.empty(); });
      continue;
    }
    const auto due = schedule_.begin()->first;
    if (Clock::now() < due) {
      // Wakes early when something sooner is scheduled or stop is requested.
      changed_.wait_until(lock, stop, due,
                          [&] { return !schedule_.empty() && schedule_.begin()->first < due; });
      continue;
    }
    auto action = std::move(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
    // The action runs without the lock, so it can call at() itself; the mutex is not recursive.
    lock.unlock();
    try {
      action();
    } catch (const std::exception& error) {
      diagnostic(fmt::format("a scheduled step failed: {}", error.what()));
    }
    lock.lock();
  }
}

}  // namespace corvalune::capture_standin
