#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "support/wait.h"

namespace corvalune::base {
namespace {

using namespace std::chrono_literals;

using corvalune::testing::eventually;

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Clock, SystemClockByDefault) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t millis = clock().unix_millis();
  EXPECT_GE(millis, before);
  EXPECT_LT(millis - before, 60'000);
  EXPECT_EQ(&clock(), &system_clock());
  const auto a = clock().monotonic_now();
  EXPECT_LE(a, clock().monotonic_now());
}

TEST(Clock, UnixSecondsFloorsAndClampsBeforeTheEpoch) {
  struct Case {
    std::int64_t millis;
    std::int64_t seconds;
  };
  for (const Case c : {Case{0, 0}, Case{999, 0}, Case{1000, 1}, Case{1'700'000'000'999, 1'700'000'000},
                       Case{-1, 0}, Case{-5000, 0}}) {
    ManualClock manual(c.millis);
    EXPECT_EQ(manual.unix_seconds(), c.seconds) << c.millis;
  }
}

TEST(Clock, ManualClockOverrideAndRestore) {
  ManualClock manual(1'700'000'000'000);
  {
    ScopedClockOverride override_clock(manual);
    EXPECT_NE(&clock(), &system_clock());
    EXPECT_EQ(clock().unix_millis(), 1'700'000'000'000);
    const auto start = clock().monotonic_now();

    manual.advance(1500ms);
    EXPECT_EQ(clock().unix_millis(), 1'700'000'001'500);
    EXPECT_EQ(clock().unix_seconds(), 1'700'000'001);
    EXPECT_EQ(clock().monotonic_now() - start, 1500ms);

    manual.set_unix_millis(5);  // the wall clock jumps; the monotonic one stays
    EXPECT_EQ(clock().unix_millis(), 5);
    EXPECT_EQ(clock().monotonic_now() - start, 1500ms);

    ManualClock inner(42);
    {
      ScopedClockOverride nested(inner);
      EXPECT_EQ(clock().unix_millis(), 42);
    }
    EXPECT_EQ(clock().unix_millis(), 5);
  }
  EXPECT_EQ(&clock(), &system_clock());
}

TEST(Clock, AnInstalledClockOutlivesItsHandleForAThreadStillReadingIt) {
  const Clock* read_before_the_end = nullptr;
  std::chrono::steady_clock::time_point monotonic;
  {
    ManualClock manual(42);
    ScopedClockOverride installed(manual);
    read_before_the_end = &clock();
    monotonic = clock().monotonic_now();
    manual.advance(3ms);
  }
  // A worker that read base::clock() just before the override ended reads on after the handle is gone:
  // the same clock, where the test left it.
  EXPECT_EQ(&clock(), &system_clock());
  EXPECT_EQ(read_before_the_end->unix_millis(), 45);
  EXPECT_EQ(read_before_the_end->monotonic_now() - monotonic, 3ms);
}

TEST(Clock, ManualClockIsSafeAcrossThreads) {
  ManualClock manual(0);
  ScopedClockOverride override_clock(manual);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::int64_t last = 0;
    while (!stop.load()) {
      const std::int64_t now = clock().unix_millis();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (int i = 0; i < 10'000; ++i) manual.advance(1ms);
  stop = true;
  reader.join();
  EXPECT_EQ(manual.unix_millis(), 10'000);
}

TEST(NamedThread, SetsItsName) {
  std::mutex mutex;
  std::condition_variable seen;
  std::string name;
  NamedThread thread("corvalune-io", [&](std::stop_token) {
    const std::string own = own_thread_name();
    std::lock_guard lock(mutex);
    name = own;
    seen.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(seen.wait_for(lock, 5s, [&] { return !name.empty(); }));
  EXPECT_EQ(name, "corvalune-io");
  EXPECT_EQ(thread.name(), "corvalune-io");
}

TEST(NamedThread, LongNamesAreCut) {
  EXPECT_EQ(os_thread_name("short"), "short");
  EXPECT_EQ(os_thread_name("exactly-15-byte"), "exactly-15-byte");
  EXPECT_EQ(os_thread_name("corvalune-summary-worker"), "corvalune-summa");
  // 14 ASCII bytes then a 3-byte character: cut before it, not inside it.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xE6\x97\xA5"), "abcdefghijklmn");

  std::string name;
  std::atomic<bool> done{false};
  {
    NamedThread thread("corvalune-summary-worker", [&](std::stop_token) {
      name = own_thread_name();
      done = true;
    });
  }  // joined here, so `name` is written before it is read
  EXPECT_TRUE(done);
  EXPECT_EQ(name, "corvalune-summa");
}

TEST(NamedThread, StopsPromptlyViaItsStopToken) {
  std::atomic<bool> started{false};
  std::atomic<bool> slept_through{true};
  NamedThread thread("sleeper", [&](std::stop_token stop) {
    started = true;
    slept_through = sleep_unless_stopped(stop, 1h);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  const auto before = std::chrono::steady_clock::now();
  thread.request_stop();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(slept_through);
  thread.join();  // idempotent
}

TEST(NamedThread, DestructorStopsAndJoins) {
  std::atomic<int> loops{0};
  std::atomic<bool> finished{false};
  {
    NamedThread thread("looper", [&](std::stop_token stop) {
      while (sleep_unless_stopped(stop, 200ms)) ++loops;
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// A body that meets a lock another thread left poisoned ends there with one line, instead of ending the
// process; the steps after the lock never run.
TEST(NamedThread, BodyThatMeetsAPoisonedLockEndsWithALine) {
  Guarded<int> shared(0, "shared lock poisoned");
  shared.poison();
  std::atomic<bool> went_on{false};
  ::testing::internal::CaptureStderr();
  NamedThread thread("lock-reader", [&](std::stop_token) {
    shared.with_locked([](int& n) { ++n; });
    went_on = true;
  });
  thread.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvalune] thread lock-reader ended: shared lock poisoned\n");
  EXPECT_TRUE(thread.finished());
  EXPECT_FALSE(went_on);
}

// A body that releases its own owner destroys its NamedThread on the thread itself, which cannot wait for
// itself: the body runs on to its end, and the thread is joined later instead of ending the process.
TEST(NamedThread, DestroyedOnItsOwnThreadRunsOnToItsEnd) {
  static std::atomic<bool> ran_on{false};  // static: the body may still be returning when the test ends
  static std::unique_ptr<NamedThread> owned;
  static std::atomic<bool> handed{false};
  // A repeated run starts from nothing handed and nothing run: the body must not release itself before
  // it is owned.
  ran_on = false;
  handed = false;
  owned = std::make_unique<NamedThread>("releases-itself", [](std::stop_token) {
    while (!handed.load()) std::this_thread::yield();
    owned.reset();
    ran_on = true;
  });
  handed = true;
  ASSERT_TRUE(eventually([] { return ran_on.load(); }));
  // Later threads are made and joined as usual, the released one among them once it has returned.
  NamedThread next("after", [](std::stop_token) {});
}

TEST(SleepUnlessStopped, ReturnsTrueWhenTheTimePassed) {
  std::stop_source source;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_unless_stopped(source.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

TEST(SleepUnlessStopped, ReturnsAtOnceWhenAlreadyStopped) {
  std::stop_source source;
  source.request_stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(SleepUnlessStopped, WakesWhenStoppedFromAnotherThread) {
  std::stop_source source;
  std::atomic<bool> result{true};
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    result = sleep_unless_stopped(source.get_token(), 1h);
    returned = true;
  });
  source.request_stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  sleeper.join();
  EXPECT_FALSE(result);
}

// sleep_until on each clock and each way it ends: the deadline itself on the system clock, a manual clock
// that moves past it, a stop, and a `done` that a wake_sleepers call makes it read again.
TEST(SleepUntil, EndsAtItsDeadlineOrAsSoonAsWoken) {
  struct Case {
    std::string name;
    bool manual;
    std::function<void(std::stop_source&, std::atomic<bool>&, ManualClock&)> end;  // from another thread
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a manual clock moved past the deadline", true,
       [](std::stop_source&, std::atomic<bool>&, ManualClock& clock) { clock.advance(2h); }, true},
      {"a stop", false, [](std::stop_source& stop, std::atomic<bool>&, ManualClock&) { stop.request_stop(); },
       false},
      {"done, then the sleepers woken", false,
       [](std::stop_source&, std::atomic<bool>& flag, ManualClock&) {
         flag = true;
         wake_sleepers();
       },
       false},
  };
  for (const auto& c : cases) {
    ManualClock manual(1'700'000'000'000);
    std::optional<ScopedClockOverride> installed;
    if (c.manual) installed.emplace(manual);
    std::stop_source stop;
    std::atomic<bool> flag{false};
    std::atomic<bool> returned{false};
    bool result = !c.expected;
    const auto deadline = clock().monotonic_now() + 1h;
    std::thread sleeper([&] {
      result = sleep_until(stop.get_token(), deadline, [&] { return flag.load(); });
      returned = true;
    });
    // A manual clock moved only a little, or nothing at all, leaves it asleep; whether the end below comes
    // before or after it fell asleep, sleep_until reads the same state and ends the same way.
    if (c.manual) manual.advance(1min);
    EXPECT_FALSE(returned) << c.name;
    c.end(stop, flag, manual);
    EXPECT_TRUE(eventually([&] { return returned.load(); })) << c.name;
    sleeper.join();
    EXPECT_EQ(result, c.expected) << c.name;
  }
  // On the system clock: the deadline itself, never before it.
  const auto deadline = std::chrono::steady_clock::now() + 30ms;
  EXPECT_TRUE(sleep_until({}, deadline));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(sleep_until_unless_stopped({}, std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
}  // namespace corvalune::base
