#include "app/large_blocks.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// Every block starts on a huge page, so anything else is malloc's without a look, and
// without the table's mutex: every free in the process comes this way.
bool may_be_mapped(const void* block) {
    return block != nullptr && reinterpret_cast<std::uintptr_t>(block) % kHugePageBytes == 0;
}

// The slot of `block` when allocate gave it; the caller holds the table's mutex.
Block* slot_of(Blocks& kept, const void* block) {
    for (Block& slot : kept.table)
        if (slot.start == block) return &slot;
    return nullptr;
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
    if (!may_be_mapped(block)) return false;
    Blocks& kept = blocks();
    std::size_t length = 0;
    {
        std::lock_guard lock(kept.mutex);
        Block* slot = slot_of(kept, block);
        if (slot == nullptr) return false;
        length = slot->bytes;
        *slot = {};
    }
    munmap(block, length);
    return true;
}

std::size_t length_of(const void* block) noexcept {
    if (!may_be_mapped(block)) return 0;
    Blocks& kept = blocks();
    std::lock_guard lock(kept.mutex);
    const Block* slot = slot_of(kept, block);
    return slot == nullptr ? 0 : slot->bytes;
}

namespace {

// SQLite asks its allocator for a block's size (xSize) and may grow a block past the bound,
// so a block moves between malloc and a mapping of its own by copy.
void* sqlite_allocate(int bytes) {
    if (bytes <= 0) return nullptr;
    const auto wanted = static_cast<std::size_t>(bytes);
    if (wanted >= kHugePageBytes)
        if (void* block = allocate(wanted)) return block;
    return std::malloc(wanted);
}

void sqlite_free(void* block) {
    if (!release(block)) std::free(block);
}

int sqlite_size(void* block) {
    if (block == nullptr) return 0;
    // A block is rounded up (a mapping to whole pages, malloc's to its size class): one near
    // SQLite's largest can pass what an int holds, and SQLite needs only that the block holds
    // what it asked for.
    std::size_t length = length_of(block);
    if (length == 0) length = malloc_usable_size(block);
    return static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<int>::max()));
}

void* sqlite_reallocate(void* block, int bytes) {
    if (bytes <= 0) return nullptr;
    const auto wanted = static_cast<std::size_t>(bytes);
    const std::size_t length = length_of(block);
    if (length == 0 && wanted < kHugePageBytes) return std::realloc(block, wanted);
    if (length != 0 && wanted >= kHugePageBytes && wanted <= length) return block;
    void* moved = sqlite_allocate(bytes);
    if (moved == nullptr) return nullptr;
    if (block != nullptr) {
        const std::size_t held = length != 0 ? length : malloc_usable_size(block);
        std::memcpy(moved, block, std::min(held, wanted));
        sqlite_free(block);
    }
    return moved;
}

int sqlite_roundup(int bytes) { return (bytes + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

}  // namespace

const sqlite3_mem_methods& sqlite_methods() noexcept {
    static const sqlite3_mem_methods methods{sqlite_allocate, sqlite_free,    sqlite_reallocate, sqlite_size,
                                             sqlite_roundup,  sqlite_init,    sqlite_shutdown,   nullptr};
    return methods;
}

}  // namespace corvane::large_blocks
