#pragma once
// One injectable wall clock and monotonic clock for the whole process. Code reads the time through
// base::clock(); tests install a ManualClock with ScopedClockOverride.
//
// The process clock outlives every thread that reads it: a thread may have read base::clock() just before
// an override ends and go on calling it after, so a clock once installed is kept until the process ends
// (a test's ManualClock is a handle on it; the handle may go, the clock it installed stays).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace corvalune::base {

class Clock {
 public:
  virtual ~Clock();
  // Milliseconds since 1970-01-01T00:00:00Z (negative before it).
  virtual std::int64_t unix_millis() const = 0;
  // For durations and deadlines; never goes backwards.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Whole seconds since the epoch (floor of millis / 1000); 0 for a time before the epoch.
  std::int64_t unix_seconds() const;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  constexpr SystemClock() = default;
  std::int64_t unix_millis() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
};

// The process-wide clock: the system clock unless a test has installed another. Cheap and thread-safe.
const Clock& clock();
// The system clock itself, whatever is installed.
const Clock& system_clock();

// A clock that moves only when told to, for tests to install; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at `unix_millis`; its monotonic time starts at the real monotonic time of construction.
  explicit ManualClock(std::int64_t unix_millis = 0);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::int64_t unix_millis() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;

  // Sets the wall clock only (wall clocks may jump; the monotonic clock does not follow).
  void set_unix_millis(std::int64_t unix_millis);
  // Moves both clocks forward (a negative step moves the wall clock back and leaves the monotonic one).
  void advance(std::chrono::milliseconds step);

 private:
  friend class ScopedClockOverride;
  // The clock itself, shared with the process once installed.
  class Time;
  std::shared_ptr<Time> time_;
};

// Installs `clock` as the process-wide clock until destroyed, then puts back the one before; overrides end
// in the reverse order of their start. What `clock` shows stays readable after both are gone.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const ManualClock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const Clock* previous_ = nullptr;
};

// Sleeps until the process clock's monotonic time reaches `deadline`, stop is requested, or `done()`
// holds (read at the start and whenever sleepers are woken; it must not call wake_sleepers). On the system clock it is one wait to the
// deadline itself, never cut short to whole milliseconds; a manual clock wakes it each time it moves.
// True when the deadline came.
bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& done = {});
// Wakes every sleep_until so it reads its clock and its `done` again: whoever sets what a sleeper's
// `done` reads calls it after.
void wake_sleepers();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (negative before it); the month
// and day are taken as given, so a caller checks them first.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace corvalune::base
