/*
 * Turns the kernel's page count for this process into mebibytes, and keeps the last result under
 * one lock, so calls within the reuse window never touch /proc.
 */
#include "sidecar/live_metrics.h"

#include <fstream>
#include <optional>

#include <unistd.h>

#include "base/clock.h"
#include "base/guarded.h"

namespace corvalune::sidecar::live_metrics {
namespace {

struct HostMemoryCache {
  std::optional<std::chrono::steady_clock::time_point> sampled_at;
  double megabytes = 0;
};

base::Guarded<HostMemoryCache>& host_memory_cache() {
  static base::Guarded<HostMemoryCache> cache;
  return cache;
}

// The second field of /proc/self/statm is the resident set in pages.
double sample_resident_megabytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long total_pages = 0;
  unsigned long long resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return 0;
  // For example, 25600 resident pages of 4096 bytes give 100.0. Both factors become doubles first,
  // so the product cannot overflow an integer.
  return static_cast<double>(resident_pages) * static_cast<double>(page_size) / (1024.0 * 1024.0);
}

}  // namespace

double host_rss_mb() {
  auto value = host_memory_cache().with_locked([](HostMemoryCache& cache) {
    const auto now = base::clock().monotonic_now();
    // An empty sampled_at forces the first sample; an age of exactly kHostMemoryCacheAge already
    // samples again.
    if (cache.sampled_at && now - *cache.sampled_at < kHostMemoryCacheAge) return cache.megabytes;
    cache.megabytes = sample_resident_megabytes();
    cache.sampled_at = now;
    return cache.megabytes;
  });
  return value;
}

}  // namespace corvalune::sidecar::live_metrics
