#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvalune::base {

class ManualClock::Time final : public Clock {
 public:
  explicit Time(std::int64_t unix_millis)
      : unix_millis_(unix_millis), monotonic_ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

  std::int64_t unix_millis() const override { return unix_millis_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(monotonic_ticks_.load(std::memory_order_acquire)));
  }
  void set_unix_millis(std::int64_t unix_millis) {
    unix_millis_.store(unix_millis, std::memory_order_release);
    wake_sleepers();
  }
  void advance(std::chrono::milliseconds step) {
    unix_millis_.fetch_add(step.count(), std::memory_order_acq_rel);
    if (step.count() > 0) {
      const auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count();
      monotonic_ticks_.fetch_add(ticks, std::memory_order_acq_rel);
    }
    wake_sleepers();
  }

 private:
  std::atomic<std::int64_t> unix_millis_;
  std::atomic<std::chrono::steady_clock::rep> monotonic_ticks_;
};

namespace {

// Constant-initialised, so it is in place before any code reads the clock, even from static initialisers.
constinit const SystemClock kSystemClock;
constinit std::atomic<const Clock*> current_clock{&kSystemClock};

// Every clock ever installed, never freed: nothing tells when the last thread that read one is done with
// it. A list pushed onto without a lock, so an override costs no lock of its own; tests install a few.
struct Kept {
  std::shared_ptr<const Clock> clock;
  Kept* next;
};
constinit std::atomic<Kept*> kept_clocks{nullptr};

void keep_for_the_process(std::shared_ptr<const Clock> clock) {
  auto* node = new Kept{std::move(clock), kept_clocks.load(std::memory_order_relaxed)};
  while (!kept_clocks.compare_exchange_weak(node->next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

// What sleep_until waits on: `wakes` counts the wake_sleepers calls, under the mutex, so a sleeper that
// has just read its clock and found it early cannot miss one.
struct Sleepers {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::uint64_t wakes = 0;
};

// Never freed, like the clocks: a thread may still sleep as the process ends.
Sleepers& sleepers() {
  static auto* instance = new Sleepers;
  return *instance;
}

}  // namespace

bool sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& done) {
  auto& shared = sleepers();
  std::unique_lock lock(shared.mutex);
  while (!stop.stop_requested()) {
    if (done && done()) return false;
    const Clock& now = clock();
    if (now.monotonic_now() >= deadline) return true;
    const std::uint64_t seen = shared.wakes;
    const auto woken = [&] { return shared.wakes != seen; };
    if (&now == &kSystemClock && deadline != std::chrono::steady_clock::time_point::max()) {
      shared.woken.wait_until(lock, stop, deadline, woken);
    } else {
      shared.woken.wait(lock, stop, woken);
    }
  }
  return false;
}

void wake_sleepers() {
  auto& shared = sleepers();
  {
    std::lock_guard lock(shared.mutex);
    ++shared.wakes;
  }
  shared.woken.notify_all();
}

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

ManualClock::ManualClock(std::int64_t unix_millis) : time_(std::make_shared<Time>(unix_millis)) {}

ManualClock::~ManualClock() = default;

std::int64_t ManualClock::unix_millis() const {
  return time_->unix_millis();
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  return time_->monotonic_now();
}

void ManualClock::set_unix_millis(std::int64_t unix_millis) {
  time_->set_unix_millis(unix_millis);
}

void ManualClock::advance(std::chrono::milliseconds step) {
  time_->advance(step);
}

ScopedClockOverride::ScopedClockOverride(const ManualClock& clock) {
  keep_for_the_process(clock.time_);
  previous_ = current_clock.exchange(clock.time_.get(), std::memory_order_acq_rel);
  wake_sleepers();
}

ScopedClockOverride::~ScopedClockOverride() {
  current_clock.store(previous_, std::memory_order_release);
  wake_sleepers();
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                         std::chrono::day{day}};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace corvalune::base
