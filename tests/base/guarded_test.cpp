/*
 * Exercises a value guarded by a lock that becomes poisoned when an exception leaves code holding
 * it. The value is reached through callbacks run under the lock, through a movable guard, and
 * through waits that check a condition again after a wake-up. On a poisoned lock the with_locked
 * calls throw, while try_with_locked, lock and the waits answer an error with the lock's text. In
 * the threaded wait tests the condition sets an atomic flag while the lock is held, and the main
 * thread spins on that flag before it notifies or poisons. Gate follows the same poisoning rules
 * with no value inside.
 */
#include "base/guarded.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::base {
namespace {

TEST(Guarded, WithLockedReturnsWhatTheFunctionReturns) {
  Guarded<std::vector<int>> numbers(std::vector<int>{1, 2});
  const std::size_t size = numbers.with_locked([](std::vector<int>& v) {
    v.push_back(3);
    return v.size();
  });
  EXPECT_EQ(size, 3u);

  numbers.with_locked([](std::vector<int>& v) { v.clear(); });
  EXPECT_TRUE(numbers.with_locked([](const std::vector<int>& v) { return v.empty(); }));
  // The vector was cleared above, so the size wrapped in the Result is 0.
  EXPECT_EQ(numbers.try_with_locked([](std::vector<int>& v) { return v.size(); }), Result<std::size_t>(0u));
  EXPECT_FALSE(numbers.is_poisoned());
}

TEST(Guarded, ConstAccessReadsUnderTheLock) {
  // The object itself is const, so this builds only if the const accessors can lock without a
  // mutable Guarded.
  const Guarded<std::string> text(std::string("abc"));
  EXPECT_EQ(text.with_locked_const([](const std::string& s) { return s.size(); }), 3u);
  EXPECT_EQ(text.try_with_locked_const([](const std::string& s) { return s.size(); }), Result<std::size_t>(3u));
}

// Once a holder failed inside, no access reaches the data: with_locked throws PoisonedLock with the lock's
// text, try_with_locked and lock() answer that text, and none of them runs the function.
TEST(Guarded, PoisonedLockRefusesEveryAccess) {
  struct Case {
    const char* name;
    const char* poisoned_text;  // nullptr: the shared default
    std::function<void(Guarded<int>&)> poison;
  };
  const std::vector<Case> cases = {
      {"holder throws inside with_locked", nullptr,
       [](Guarded<int>& value) {
         EXPECT_THROW(value.with_locked([](int& n) {
           // The write lands before the throw and nothing rolls it back. Poisoning is what keeps
           // later callers from reading this 5.
           n = 5;
           throw std::runtime_error("failed inside");
         }),
                      std::runtime_error);
       }},
      {"holder throws inside try_with_locked", "counter_poisoned",
       [](Guarded<int>& value) {
         // The callback's own exception passes through try_with_locked unchanged; only a lock that
         // is already poisoned becomes an error Result. The lambda has no return statement, so its
         // int result type has to be spelled out.
         EXPECT_THROW((void)value.try_with_locked([](int&) -> int { throw std::runtime_error("failed inside"); }),
                      std::runtime_error);
       }},
      {"explicit poison", "lock_poisoned", [](Guarded<int>& value) { value.poison(); }},
      {"a holder that meets a poisoned lock inside fails too", nullptr,
       [](Guarded<int>& value) {
         Guarded<int> inner(0);
         inner.poison();
         // The PoisonedLock thrown by inner leaves the callback of value like any other exception,
         // so the failure spreads outwards and poisons value as well.
         EXPECT_THROW(value.with_locked([&](int&) { return inner.with_locked([](int& n) { return n; }); }),
                      PoisonedLock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nullptr cases still pass the shared text to the constructor. A Guarded built without a
    // text has its own test below.
    const std::string text = c.poisoned_text ? c.poisoned_text : std::string(kPoisonedLock);
    Guarded<int> value(0, text);
    c.poison(value);
    EXPECT_TRUE(value.is_poisoned());

    // One flag serves several of the accesses below, so the check at the end catches a callback
    // that ran in any of those that set it.
    bool called = false;
    try {
      value.with_locked([&](int&) { called = true; });
      ADD_FAILURE() << "with_locked ran on a poisoned lock";
    } catch (const PoisonedLock& poisoned) {
      EXPECT_EQ(poisoned.what(), text);
    }
    const Result<int> tried = value.try_with_locked([&](int& n) {
      called = true;
      return n;
    });
    EXPECT_EQ(tried, Result<int>(fail(uncoded, text)));
    const Guarded<int>& read_only = value;
    EXPECT_THROW(read_only.with_locked_const([&](const int& n) {
      called = true;
      return n;
    }),
                 PoisonedLock);
    EXPECT_EQ(read_only.try_with_locked_const([](const int& n) { return n; }).error().text(), text);
    EXPECT_EQ(value.lock().error().text(), text);
    EXPECT_FALSE(called);
  }
}

TEST(Guarded, DefaultPoisonedTextIsTheSharedOne) {
  Guarded<int> value;
  EXPECT_EQ(value.poisoned_text(), "poisoned lock: another task failed inside");
}

TEST(Guarded, LockedGuardGivesAccessAndReleases) {
  Guarded<std::string> text(std::string("a"));
  {
    // The first star on the Result reaches the guard and the second reaches the string. The guard
    // sits in an inner scope because the with_locked call after it needs the lock to be free
    // again.
    auto locked = text.lock();
    ASSERT_TRUE(locked.has_value());
    **locked += "b";
    EXPECT_EQ((*locked)->size(), 2u);
    auto moved = std::move(*locked);  // the guard moves; the lock stays held once
    moved->push_back('c');
  }
  EXPECT_EQ(text.with_locked([](std::string& s) { return s; }), "abc");
  EXPECT_FALSE(text.is_poisoned());
}

TEST(Guarded, HeldGuardUnwoundByAnExceptionPoisons) {
  Guarded<int> first(1);
  Guarded<int> second(2);
  try {
    // Both guards are locals of the try block, so unwinding destroys b, then a, before the catch
    // is entered. Each one has to poison its own lock.
    auto a = first.lock();
    ASSERT_TRUE(a.has_value());
    auto b = second.lock();  // two locks in a stated order
    ASSERT_TRUE(b.has_value());
    **b = 3;
    throw std::runtime_error("failed while holding both");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(first.is_poisoned());
  EXPECT_TRUE(second.is_poisoned());
  EXPECT_EQ(first.lock().error().text(), kPoisonedLock);
}

TEST(Guarded, GuardTakenAndReleasedDuringUnwindingDoesNotPoison) {
  Guarded<int> value(1);
  struct ReadsInDestructor {
    Guarded<int>* guarded;
    // Runs while the unrelated exception is already in flight, so the count of uncaught exceptions
    // is 1 both when the guard is taken and when it is released. A guard that poisoned whenever an
    // exception was active would fail here; what matters is whether a new one appeared while it
    // was held.
    ~ReadsInDestructor() {
      auto locked = guarded->lock();  // taken and released inside the unwinding, not unwound itself
      if (locked) **locked = 2;
    }
  };
  try {
    ReadsInDestructor reader{&value};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(value.with_locked([](int& n) { return n; }), 2);
}

TEST(Guarded, GuardReleasedNormallyAfterACaughtExceptionDoesNotPoison) {
  Guarded<int> value(1);
  {
    auto locked = value.lock();
    ASSERT_TRUE(locked.has_value());
    // The exception starts and ends while the guard is held, so none is in flight when the guard
    // is released.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, SerialisesThreads) {
  Guarded<long> total(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        // Even steps use the callback and odd steps the guard, so the two routes must exclude each
        // other on the same lock. A lost increment would leave the total below 4 * 10'000.
        if (i % 2 == 0) {
          total.with_locked([](long& n) { ++n; });
        } else {
          auto locked = total.lock();
          ASSERT_TRUE(locked.has_value());
          ++**locked;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total.with_locked([](long& n) { return n; }), 40'000);
}

// Both kinds of wait, woken by one change: the waiters see the value the notifier wrote.
TEST(GuardedWait, ChangeAndNotifyWakesEveryWaiter) {
  Guarded<int> value(0);
  // Far enough away that the first waiter can only settle through the notification, not by running
  // out of time.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  std::atomic<bool> first_checked{false};
  std::atomic<bool> second_checked{false};
  // Both results start as failures, so a wait that never stored its answer cannot pass.
  Result<std::pair<int, bool>> with_deadline = fail(uncoded, "not run");
  Result<int> without_deadline = fail(uncoded, "not run");
  std::thread first([&] {
    // The body of wait_until also receives whether the condition was met before the deadline. A
    // wait without a deadline has no such case, so its body takes the value alone.
    with_deadline = value.wait_until(
        [&](int& n) {
          first_checked = true;
          return n > 0;
        },
        far,
        [](int& n, bool settled) {
          return std::pair{n, settled};
        });
  });
  std::thread second([&] {
    without_deadline = value.wait(
        [&](int& n) {
          second_checked = true;
          return n > 0;
        },
        [](int& n) { return n; });
  });
  // Both have looked at the value under the lock, so they are waiting once the lock is taken below.
  while (!first_checked || !second_checked) std::this_thread::yield();
  value.notify_all();  // nothing changed: they keep waiting
  // The change is made under the lock, so it cannot fall between a waiter's check and its sleep.
  // Notifying afterwards lets the woken threads read 7.
  value.with_locked([](int& n) { n = 7; });
  value.notify_all();
  // The results are plain variables, so both threads are joined before they are read.
  first.join();
  second.join();
  ASSERT_TRUE(with_deadline.has_value());
  EXPECT_EQ(*with_deadline, (std::pair{7, true}));
  ASSERT_TRUE(without_deadline.has_value());
  EXPECT_EQ(*without_deadline, 7);
}

TEST(GuardedWait, DeadlineEndsTheWaitWithTheConditionUnmet) {
  Guarded<int> value(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  const auto waited = value.wait_until([](int& n) { return n > 0; }, deadline,
                                       [](int& n, bool settled) {
                                         n = 3;  // f still runs under the lock
                                         return settled;
                                       });
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // Running out of time is not an error: the Result still has a value, and that value is what the
  // body returned, here settled as false.
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(*waited);
  EXPECT_EQ(value.with_locked([](int& n) { return n; }), 3);
  // A condition that holds already does not wait for a deadline in the past.
  EXPECT_EQ(
      value.wait_until([](int& n) { return n == 3; }, deadline, [](int&, bool settled) { return settled; }),
      Result<bool>(true));
}

TEST(GuardedWait, PoisonedLockAnswersItsTextWithoutRunningTheBody) {
  struct Case {
    const char* name;
    bool while_waiting;  // poisoned once the waiter waits, else before it starts
    std::function<void(Guarded<int>&)> poison;
  };
  const std::vector<Case> cases = {
      {"poisoned before the wait", false, [](Guarded<int>& value) { value.poison(); }},
      {"holder fails during the wait", true,
       [](Guarded<int>& value) {
         try {
           value.with_locked([](int&) { throw std::runtime_error("holder failed"); });
         } catch (const std::runtime_error&) {
         }
         value.notify_all();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded<int> value(0, "queue_poisoned");
    std::atomic<bool> checked{false};
    bool ran = false;
    // Starts as a success, so the failure checked below must have come from the wait.
    Result<void> waited = ok();
    if (!c.while_waiting) c.poison(value);
    std::thread waiter([&] {
      // The condition never holds and there is no deadline, so only the poisoned lock can end this
      // wait.
      waited = value.wait(
          [&](int&) {
            checked = true;
            return false;
          },
          [&](int&) { ran = true; });
    });
    if (c.while_waiting) {
      while (!checked) std::this_thread::yield();
      c.poison(value);
    }
    waiter.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().text(), "queue_poisoned");
    EXPECT_FALSE(ran);
  }

  // A condition that throws poisons the lock for everyone after it.
  Guarded<int> value(0);
  // The condition throws on its first call, so the deadline plays no part.
  EXPECT_THROW((void)value.wait_until([](int&) -> bool { throw std::runtime_error("condition failed"); },
                                      std::chrono::steady_clock::now(), [](int&, bool) {}),
               std::runtime_error);
  EXPECT_EQ(value.try_with_locked([](int& n) { return n; }).error().text(), kPoisonedLock);
}

// Every way a lock gets poisoned wakes the threads waiting on it, with or without a deadline, and they answer
// the poisoned text at once instead of sleeping until their deadline (or for ever).
TEST(GuardedWait, EveryPoisoningWakesEveryKindOfWaiter) {
  struct Path {
    const char* name;
    std::function<void(Guarded<int>&)> poison;  // runs on another thread while the waiter sleeps
  };
  const std::vector<Path> paths = {
      {"explicit poison", [](Guarded<int>& value) { value.poison(); }},
      {"exception inside with_locked",
       [](Guarded<int>& value) {
         EXPECT_THROW((void)value.with_locked([](int&) { throw std::runtime_error("holder failed"); }),
                      std::runtime_error);
       }},
      {"exception through a held Locked",
       [](Guarded<int>& value) {
         try {
           // The guard belongs to the try block, so it is unwound, and the lock poisoned, before
           // the catch swallows the exception.
           auto locked = value.lock();
           ASSERT_TRUE(locked.has_value());
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"exception inside another wait",
       [](Guarded<int>& value) {
         // The condition holds at once, so this wait does not sleep; its body throws while it has
         // the lock that the other waiter needs to wake up.
         EXPECT_THROW((void)value.wait_until([](int&) { return true; }, std::chrono::steady_clock::now(),
                                            [](int&, bool) { throw std::runtime_error("holder failed"); }),
                      std::runtime_error);
       }},
  };
  // Much longer than the ten seconds allowed below, so a waiter that merely slept until its
  // deadline cannot pass for one that was woken.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (const auto& path : paths) {
    for (const bool with_deadline : {false, true}) {
      SCOPED_TRACE(std::string(path.name) + (with_deadline ? ", waiter with a deadline" : ", waiter without one"));
      Guarded<int> value(0, "queue_poisoned");
      std::atomic<bool> checked{false};
      const auto not_yet = [&](int&) {
        checked = true;
        return false;
      };
      // Waiting on a future can be given a time limit. Joining the thread directly would hang the
      // test if the waiter were never woken.
      std::promise<Result<void>> answered;
      std::thread waiter([&] {
        answered.set_value(with_deadline ? value.wait_until(not_yet, far, [](int&, bool) {})
                                         : value.wait(not_yet, [](int&) {}));
      });
      // The waiter has looked at the value under the lock; poisoning takes or holds the lock, so the waiter
      // sleeps by then.
      while (!checked) std::this_thread::yield();
      std::thread holder([&] { path.poison(value); });
      // Joined first, so the ten seconds below start once the poisoning is complete.
      holder.join();
      auto answer = answered.get_future();
      const bool woken = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends
      // the process.
      EXPECT_TRUE(woken) << "the waiter still sleeps after the lock was poisoned";
      if (!woken) value.notify_all();  // let the thread end so the test can report
      waiter.join();
      const Result<void> result = answer.get();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "queue_poisoned");
    }
  }
}

TEST(Gate, HoldsAndPoisons) {
  Gate gate("write_gate_poisoned");
  {
    // The gate is held for as long as this result lives, so each hold gets its own scope to let
    // the next one in.
    auto hold = gate.hold();
    ASSERT_TRUE(hold.has_value());
  }
  {
    auto again = gate.hold();  // released by the first hold
    ASSERT_TRUE(again.has_value());
  }
  try {
    // The hold is unwound by the exception, which poisons the gate just as a guard poisons its
    // value's lock.
    auto hold = gate.hold();
    ASSERT_TRUE(hold.has_value());
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(gate.is_poisoned());
  const auto refused = gate.hold();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "write_gate_poisoned");
}

TEST(Gate, ExplicitPoison) {
  Gate gate;
  gate.poison();
  // No text was given, so the refusal carries the shared default.
  EXPECT_EQ(gate.hold().error().text(), kPoisonedLock);
}

}  // namespace
}  // namespace corvalune::base
