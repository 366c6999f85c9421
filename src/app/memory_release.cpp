#include "app/memory_release.h"

#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

namespace {

// Blocks from this size on get their own mapping. Setting it also stops glibc from raising
// the threshold after each large free, which would keep later large blocks in the arenas.
constexpr int kMmapThresholdBytes = 256 * 1024;
// glibc's default is eight per core, each keeping its own freed memory.
constexpr int kMaxArenas = 4;

}  // namespace

void configure_allocator_for_serving() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

void release_large_request_memory(Request& request, std::size_t body_bytes) {
    if (body_bytes < kLargeRequestBodyBytes) return;
    request.json_body.reset();
    std::string().swap(request.body);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace corvane
