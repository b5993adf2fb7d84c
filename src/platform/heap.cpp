#include "platform/heap.h"

#include <malloc.h>

namespace corvalune::platform {

namespace {
// Blocks of this size and more are mapped on their own and unmapped when freed, and a free top of the
// heap this large is given back. Without fixed values glibc raises both after every large free, up to
// 32 MiB, and the transcript buffers of one long recording then stay resident.
constexpr int kLargeBlockBytes = 256 * 1024;
constexpr int kArenas = 2;
}  // namespace

void tune_heap_for_long_runs() {
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
  ::mallopt(M_ARENA_MAX, kArenas);
}

void return_free_heap() {
  ::malloc_trim(0);
}

}  // namespace corvalune::platform
