#pragma once
// A guarded value's waiters woken by a stop request, so a wait that also reads the stop ends with it.

#include <stop_token>
#include <utility>

#include "base/guarded.h"
#include "base/ignore_failure.h"

namespace corvalune::base {

// Wakes the waiters of `guarded` once stop is requested on `stop`, for as long as it lives, so a wait whose
// ready condition also reads the stop ends with it. The lock is taken and released first: a waiter that
// has just found stop not requested is asleep by the time the wake-up comes.
template <class T>
class StopWakesWaiters {
 public:
  StopWakesWaiters(Guarded<T>& guarded, std::stop_token stop) : callback_(std::move(stop), Wake{&guarded}) {}

 private:
  struct Wake {
    Guarded<T>* guarded;
    void operator()() const {
      ignore_failure(guarded->try_with_locked([](T&) {}), "a poisoned lock wakes its waiters itself");
      guarded->notify_all();
    }
  };
  std::stop_callback<Wake> callback_;
};

}  // namespace corvalune::base
