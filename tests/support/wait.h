#pragma once
// Waiting on a condition with a deadline, instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace corvalune::testing {

// Polls `done` until it holds (true) or the deadline passes (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvalune::testing
