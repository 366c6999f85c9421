#include "app/large_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvane {
namespace {

bool on_huge_page(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % large_blocks::kHugePageBytes == 0;
}

TEST(LargeBlocks, GivesWritableBlocksOnHugePagesAndTakesOnlyItsOwnBack) {
    for (const std::size_t bytes : {large_blocks::kHugePageBytes, large_blocks::kHugePageBytes + 1,
                                    std::size_t{5} * large_blocks::kHugePageBytes + 12345}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(large_blocks::allocate(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(on_huge_page(block));
        // Every byte asked for is there, and the neighbours' bytes are not touched.
        std::memset(block, 0xab, bytes);
        EXPECT_EQ(block[0], 0xab);
        EXPECT_EQ(block[bytes - 1], 0xab);
        // An aligned address inside a block is not a block.
        if (bytes > large_blocks::kHugePageBytes) {
            EXPECT_FALSE(large_blocks::release(block + large_blocks::kHugePageBytes));
        }
        EXPECT_TRUE(large_blocks::release(block));
        EXPECT_FALSE(large_blocks::release(block)) << "a block is given back once";
    }
    void* from_malloc = std::malloc(64);
    EXPECT_FALSE(large_blocks::release(from_malloc));
    std::free(from_malloc);
    EXPECT_FALSE(large_blocks::release(nullptr));
    EXPECT_EQ(large_blocks::allocate(0), nullptr);
}

TEST(LargeBlocks, WhenTooManyAreOutTheCallerFallsBackAndFreedSlotsServeAgain) {
    std::vector<void*> out;
    for (void* block = large_blocks::allocate(1); block != nullptr; block = large_blocks::allocate(1)) {
        out.push_back(block);
        ASSERT_LT(out.size(), 100000u) << "the table of blocks has no bound";
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(large_blocks::allocate(1), nullptr) << "past the bound the caller takes malloc's";
    ASSERT_TRUE(large_blocks::release(out.back()));
    out.pop_back();
    void* again = large_blocks::allocate(large_blocks::kHugePageBytes);
    EXPECT_NE(again, nullptr);
    if (again != nullptr) out.push_back(again);
    for (void* block : out) EXPECT_TRUE(large_blocks::release(block));
}

// SQLite keeps a block's bytes across a resize and asks for its size: both hold whether the
// block sits in malloc or in a mapping of its own, and across the bound either way.
TEST(LargeBlocks, SqliteAllocatorKeepsTheBytesAcrossTheBound) {
    const sqlite3_mem_methods& sqlite = large_blocks::sqlite_methods();
    const int below = static_cast<int>(large_blocks::kHugePageBytes) - 100;
    const int above = static_cast<int>(large_blocks::kHugePageBytes) * 3 + 7;
    struct Resize {
        int from;
        int to;
    };
    for (const Resize& resize : {Resize{64, below}, Resize{below, above}, Resize{above, 64}, Resize{above, above * 2},
                                 Resize{above, above - 4096}, Resize{64, above}}) {
        SCOPED_TRACE(std::to_string(resize.from) + " -> " + std::to_string(resize.to));
        auto* block = static_cast<unsigned char*>(sqlite.xMalloc(resize.from));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(on_huge_page(block) && large_blocks::length_of(block) > 0,
                  resize.from >= static_cast<int>(large_blocks::kHugePageBytes));
        EXPECT_GE(sqlite.xSize(block), resize.from);
        for (int at = 0; at < resize.from; ++at) block[at] = static_cast<unsigned char>(at * 7);
        block = static_cast<unsigned char*>(sqlite.xRealloc(block, resize.to));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(sqlite.xSize(block), resize.to);
        const int kept = std::min(resize.from, resize.to);
        int differing = 0;
        for (int at = 0; at < kept; ++at) differing += block[at] != static_cast<unsigned char>(at * 7);
        EXPECT_EQ(differing, 0);
        block[resize.to - 1] = 1;  // the whole new size is there
        sqlite.xFree(block);
    }
    EXPECT_EQ(sqlite.xSize(nullptr), 0);
    EXPECT_EQ(sqlite.xMalloc(0), nullptr);
    // SQLite's largest block, rounded up to whole pages, passes what an int holds: its size
    // is still given as at least what was asked. Address space only: nothing is touched.
    constexpr int kLargest = 0x7fffff00;
    if (void* largest = sqlite.xMalloc(kLargest)) {
        EXPECT_GE(sqlite.xSize(largest), kLargest);
        sqlite.xFree(largest);
    }
}

}  // namespace
}  // namespace corvane
