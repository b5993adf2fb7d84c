#pragma once
// A service that comes into being after assembly (the store opens during start-up, the capture service
// state after it): empty until set, then the same object for every reader. Readers on any thread get a
// shared reference, so a service stays alive while a call that took it is still using it.

#include <atomic>
#include <memory>
#include <utility>

namespace corvalune::base {

template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The service, or null while it does not exist yet.
  std::shared_ptr<T> get() const { return value_.load(std::memory_order_acquire); }
  explicit operator bool() const { return get() != nullptr; }

  // Sets the service once; a second set is refused (false) and leaves the first in place.
  bool set(std::shared_ptr<T> value) {
    std::shared_ptr<T> expected;
    return value_.compare_exchange_strong(expected, std::move(value), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace corvalune::base
