#include "app/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace corvane::large_blocks {

namespace {

// The blocks out, by start. A fixed table: it is searched under operator new, where
// allocating would recurse, and a few dozen large blocks are out at most.
struct Block {
    void* start = nullptr;
    std::size_t bytes = 0;
};

struct Blocks {
    std::mutex mutex;
    std::array<Block, 256> table{};
};

// Never destroyed: blocks may still be freed while the process exits.
Blocks& blocks() {
    static Blocks* const kept = new Blocks;
    return *kept;
}

std::size_t page_rounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
    if (bytes == 0 || bytes > (std::size_t{1} << 46)) return nullptr;
    const std::size_t length = page_rounded(bytes);
    // Mapped one huge page longer, then trimmed to an aligned start and its own length.
    void* mapped = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (base + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::size_t head = start - base;
    if (head > 0) munmap(mapped, head);
    if (kHugePageBytes - head > 0) munmap(reinterpret_cast<char*>(start) + length, kHugePageBytes - head);
    void* block = reinterpret_cast<void*>(start);
    // Only a hint: without transparent huge pages the block is an ordinary mapping.
    madvise(block, length, MADV_HUGEPAGE);
    Blocks& kept = blocks();
    {
        std::lock_guard lock(kept.mutex);
        for (Block& slot : kept.table) {
            if (slot.start != nullptr) continue;
            slot = {block, length};
            return block;
        }
    }
    munmap(block, length);
    return nullptr;
}

bool release(void* block) noexcept {
    // Every block starts on a huge page; anything else is malloc's without a look.
    if (block == nullptr || reinterpret_cast<std::uintptr_t>(block) % kHugePageBytes != 0) return false;
    Blocks& kept = blocks();
    std::size_t length = 0;
    {
        std::lock_guard lock(kept.mutex);
        for (Block& slot : kept.table) {
            if (slot.start != block) continue;
            length = slot.bytes;
            slot = {};
            break;
        }
    }
    if (length == 0) return false;
    munmap(block, length);
    return true;
}

}  // namespace corvane::large_blocks
