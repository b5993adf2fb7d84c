#include "platform/heap.h"

#include <malloc.h>

// A sanitizer brings its own allocator: glibc's heap is then not the one in use, tuning it is meaningless,
// and ThreadSanitizer crashes inside malloc_trim. GCC names the sanitizer with a macro, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVALUNE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CORVALUNE_OWN_ALLOCATOR 1
#endif
#endif

namespace corvalune::platform {

namespace {
// Blocks of this size and more are mapped on their own and unmapped when freed, and a free top of the
// heap this large is given back. Without fixed values glibc raises both after every large free, up to
// 32 MiB, and the transcript buffers of one long recording then stay resident.
constexpr int kLargeBlockBytes = 256 * 1024;
constexpr int kArenas = 2;

#ifdef CORVALUNE_OWN_ALLOCATOR
constexpr bool kGlibcHeapInUse = false;
#else
constexpr bool kGlibcHeapInUse = true;
#endif
}  // namespace

void tune_heap_for_long_runs() {
  if constexpr (kGlibcHeapInUse) {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
  }
}

void return_free_heap() {
  if constexpr (kGlibcHeapInUse) ::malloc_trim(0);
}

}  // namespace corvalune::platform
