#pragma once
// State shared between threads: a mutex with the data inside, reached only through it. When a holder fails
// while holding it (an exception leaves with_locked, or unwinds past a held Locked), the lock is poisoned for
// the rest of the process and no later attempt reaches the data: with_locked throws PoisonedLock, which
// unwinds to the boundary that reports a failed task (the task runtime's worker, a thread's entry, the
// command dispatcher), and try_with_locked answers the poisoned text for a caller that acts on it.
//
// Not reentrant: taking the same Guarded again on the thread that holds it deadlocks.
//
// A Guarded can also be waited on: a thread waits under the lock until a condition on the data holds (or a
// deadline passes), and whoever changes the data wakes it with notify_all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace corvalune::base {

// The text every store lock answers once its holder failed.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// What with_locked throws on a poisoned lock; what() is the lock's poisoned text. Nothing is caught on the
// way: the task, thread or command that met it fails as a whole, where that failure is reported.
class PoisonedLock : public std::runtime_error {
 public:
  explicit PoisonedLock(const std::string& poisoned_text) : std::runtime_error(poisoned_text) {}
};

namespace detail {

// A mutex, its poison mark and the condition its waiters sleep on; shared by Guarded<T> and Gate.
//
// The mark is set with the mutex held and every waiter is woken right after, on each path that poisons:
// a waiter checks the mark under the mutex before it sleeps, so it either sees the mark or is asleep when
// the wake-up comes, never in between.
class PoisonableMutex {
 public:
  explicit PoisonableMutex(std::string poisoned_text) : poisoned_text_(std::move(poisoned_text)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Poisons from a thread that does not hold the mutex (it must not: the mutex is taken here).
  void poison() {
    {
      std::lock_guard lock(mutex_);
      poisoned_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }
  // Poisons from the thread that holds the mutex (a holder failing inside).
  void poison_while_held() {
    poisoned_.store(true, std::memory_order_release);
    changed_.notify_all();
  }
  const std::string& poisoned_text() const { return poisoned_text_; }
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> poisoned_{false};
  const std::string poisoned_text_;
};

// Holds a PoisonableMutex until destroyed; poisons it when destroyed by unwinding from an exception that
// was thrown while it was held.
class Hold {
 public:
  explicit Hold(PoisonableMutex& owner)
      : lock_(owner.mutex()), owner_(&owner), exceptions_at_start_(std::uncaught_exceptions()) {}
  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&&) = delete;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) owner_->poison_while_held();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  PoisonableMutex* owner_;
  int exceptions_at_start_;
};

}  // namespace detail

template <class T>
class Guarded {
 public:
  // Access to the data for as long as it lives; move-only.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(detail::Hold hold, T* value) : hold_(std::move(hold)), value_(value) {}

    detail::Hold hold_;
    T* value_;
  };

  explicit Guarded(T value = T{}, std::string poisoned_text = std::string(kPoisonedLock))
      : core_(std::move(poisoned_text)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(T&) under the lock and returns what it returns. A poisoned lock throws PoisonedLock without
  // calling f; an exception from f poisons the lock and propagates.
  template <class F>
  auto with_locked(F&& f) -> std::invoke_result_t<F&, T&> {
    return run_locked(f, value_);
  }
  // Read-only access through a const Guarded. A separate name, so generic lambdas (`auto&`) given to
  // with_locked are never instantiated with a const value during overload resolution.
  template <class F>
  auto with_locked_const(F&& f) const -> std::invoke_result_t<F&, const T&> {
    return run_locked(f, value_);
  }
  // The same for a caller that acts on a poisoned lock itself: it answers the poisoned text instead of
  // throwing. An exception from f still poisons the lock and propagates.
  template <class F>
  auto try_with_locked(F&& f) -> Result<std::invoke_result_t<F&, T&>> {
    return try_run_locked(f, value_);
  }
  template <class F>
  auto try_with_locked_const(F&& f) const -> Result<std::invoke_result_t<F&, const T&>> {
    return try_run_locked(f, value_);
  }

  // Holds the lock until the returned guard is destroyed, e.g. to take two locks in a stated order.
  Result<Locked> lock() {
    detail::Hold hold(core_);
    if (core_.is_poisoned()) return fail(uncoded, core_.poisoned_text());
    return Locked(std::move(hold), &value_);
  }

  // Waits until ready(T&) holds or `deadline` passes on the monotonic clock, then runs f(T&, bool ready)
  // under the same lock and returns what it returns. A poisoned lock, before or during the wait, answers
  // its poisoned text without calling f; an exception from ready or f poisons the lock and propagates.
  template <class Ready, class F>
  auto wait_until(Ready&& ready, std::chrono::steady_clock::time_point deadline, F&& f)
      -> Result<std::invoke_result_t<F&, T&, bool>> {
    return run_waiting(ready, &deadline,
                       [&](T& value, bool settled) { return std::invoke(f, value, settled); });
  }
  // The same without a deadline: waits for as long as ready(T&) does not hold, then runs f(T&).
  template <class Ready, class F>
  auto wait(Ready&& ready, F&& f) -> Result<std::invoke_result_t<F&, T&>> {
    return run_waiting(ready, nullptr, [&](T& value, bool) { return std::invoke(f, value); });
  }
  // Wakes the waiters after a change to the data. Callable with or without the lock held.
  void notify_all() { core_.changed().notify_all(); }

  bool is_poisoned() const { return core_.is_poisoned(); }
  // Marks the lock failed without an exception (for code paths that detect the failure themselves) and
  // wakes every waiter, which answers the poisoned text. Takes the lock: not for a thread that holds it.
  void poison() { core_.poison(); }
  const std::string& poisoned_text() const { return core_.poisoned_text(); }

 private:
  template <class Ready, class F>
  auto run_waiting(Ready& ready, const std::chrono::steady_clock::time_point* deadline, F f)
      -> Result<std::invoke_result_t<F&, T&, bool>> {
    using R = std::invoke_result_t<F&, T&, bool>;
    static_assert(!std::is_reference_v<R>, "return a copy, not a reference into the guarded data");
    std::unique_lock lock(core_.mutex());
    if (core_.is_poisoned()) return fail(uncoded, core_.poisoned_text());
    try {
      // A holder that fails meanwhile ends the wait too, so nobody waits on data left half-changed.
      const auto settled_or_poisoned = [&] {
        return core_.is_poisoned() || static_cast<bool>(ready(value_));
      };
      bool settled = true;
      if (deadline) {
        settled = core_.changed().wait_until(lock, *deadline, settled_or_poisoned);
      } else {
        core_.changed().wait(lock, settled_or_poisoned);
      }
      if (core_.is_poisoned()) return fail(uncoded, core_.poisoned_text());
      if constexpr (std::is_void_v<R>) {
        f(value_, settled);
        return ok();
      } else {
        return Result<R>(std::in_place, f(value_, settled));
      }
    } catch (...) {
      core_.poison_while_held();
      throw;
    }
  }

  template <class F, class Value>
  auto run_locked(F& f, Value& value) const -> std::invoke_result_t<F&, Value&> {
    static_assert(!std::is_reference_v<std::invoke_result_t<F&, Value&>>,
                  "return a copy, not a reference into the guarded data");
    std::lock_guard lock(core_.mutex());
    if (core_.is_poisoned()) throw PoisonedLock(core_.poisoned_text());
    try {
      return std::invoke(f, value);
    } catch (...) {
      core_.poison_while_held();
      throw;
    }
  }

  template <class F, class Value>
  auto try_run_locked(F& f, Value& value) const -> Result<std::invoke_result_t<F&, Value&>> {
    using R = std::invoke_result_t<F&, Value&>;
    static_assert(!std::is_reference_v<R>, "return a copy, not a reference into the guarded data");
    std::lock_guard lock(core_.mutex());
    if (core_.is_poisoned()) return fail(uncoded, core_.poisoned_text());
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, value);
        return ok();
      } else {
        return Result<R>(std::in_place, std::invoke(f, value));
      }
    } catch (...) {
      core_.poison_while_held();
      throw;
    }
  }

  mutable detail::PoisonableMutex core_;
  T value_;
};

// A poisonable lock with no data, e.g. a write gate that lets one writer through at a time.
class Gate {
 public:
  class GateHold {
   public:
    GateHold(GateHold&&) noexcept = default;
    GateHold& operator=(GateHold&&) = delete;

   private:
    friend class Gate;
    explicit GateHold(detail::Hold hold) : hold_(std::move(hold)) {}

    detail::Hold hold_;
  };

  explicit Gate(std::string poisoned_text = std::string(kPoisonedLock)) : core_(std::move(poisoned_text)) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Passes the gate until the returned hold is destroyed; a poisoned gate answers its poisoned text.
  Result<GateHold> hold() {
    detail::Hold held(core_);
    if (core_.is_poisoned()) return fail(uncoded, core_.poisoned_text());
    return GateHold(std::move(held));
  }

  bool is_poisoned() const { return core_.is_poisoned(); }
  // Takes the gate to mark it: not for a thread that holds it.
  void poison() { core_.poison(); }
  const std::string& poisoned_text() const { return core_.poisoned_text(); }

 private:
  detail::PoisonableMutex core_;
};

using GateHold = Gate::GateHold;

}  // namespace corvalune::base
