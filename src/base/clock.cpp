#include "base/clock.h"

namespace corvalune::base {
namespace {

// Constant-initialised, so it is in place before any code reads the clock, even from static initialisers.
constinit const SystemClock kSystemClock;
constinit std::atomic<const Clock*> current_clock{&kSystemClock};

}  // namespace

Clock::~Clock() = default;

std::int64_t Clock::unix_seconds() const {
  const std::int64_t millis = unix_millis();
  return millis < 0 ? 0 : millis / 1000;
}

std::int64_t SystemClock::unix_millis() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
  return std::chrono::steady_clock::now();
}

const Clock& clock() {
  return *current_clock.load(std::memory_order_acquire);
}

const Clock& system_clock() {
  return kSystemClock;
}

ManualClock::ManualClock(std::int64_t unix_millis)
    : unix_millis_(unix_millis),
      monotonic_ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

std::int64_t ManualClock::unix_millis() const {
  return unix_millis_.load(std::memory_order_acquire);
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(monotonic_ticks_.load(std::memory_order_acquire)));
}

void ManualClock::set_unix_millis(std::int64_t unix_millis) {
  unix_millis_.store(unix_millis, std::memory_order_release);
}

void ManualClock::advance(std::chrono::milliseconds step) {
  unix_millis_.fetch_add(step.count(), std::memory_order_acq_rel);
  if (step.count() > 0) {
    const auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count();
    monotonic_ticks_.fetch_add(ticks, std::memory_order_acq_rel);
  }
}

ScopedClockOverride::ScopedClockOverride(const Clock& clock)
    : previous_(current_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
  current_clock.store(previous_, std::memory_order_release);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                         std::chrono::day{day}};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace corvalune::base
