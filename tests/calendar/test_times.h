#pragma once
// The fixed clock of the calendar tests, in milliseconds since the epoch like the calendar's own times.

#include <cstdint>

namespace corvalune::calendar::testing_times {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;

}  // namespace corvalune::calendar::testing_times
