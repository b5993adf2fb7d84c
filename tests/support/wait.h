#pragma once
// Waiting on a condition with a deadline, instead of sleeping a fixed time.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace corvalune::testing {

// How much longer than usual the tests' own deadlines run: CORVALUNE_TEST_TIME_SCALE (a number of at
// least 1; the browser suites read the same variable), set by `scripts/test --stress` for a loaded
// machine. Anything else reads as 1.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("CORVALUNE_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (*end == '\0' && value >= 1.0 && value <= 100.0) ? value : 1.0;
  }();
  return scale;
}

// A test's deadline stretched by time_scale().
inline std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(deadline.count()) * time_scale()));
}

// Polls `done` until it holds (true) or the deadline, stretched by time_scale(), passes (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + scaled(deadline);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvalune::testing
