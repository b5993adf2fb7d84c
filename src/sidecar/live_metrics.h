#pragma once
// The application's own resident memory, reported beside the capture service's figures. Sampling is
// cached for two minutes because the dispatcher asks on every metrics event, with the state lock held.

#include <chrono>

namespace corvalune::sidecar::live_metrics {

// How long one sample is reused.
inline constexpr auto kHostMemoryCacheAge = std::chrono::seconds(120);

// Resident memory of this process in mebibytes, at most kHostMemoryCacheAge old; 0 when it cannot be
// measured (and that 0 is cached like a real value).
double host_rss_mb();

}  // namespace corvalune::sidecar::live_metrics
