#include "app/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

}  // namespace
}  // namespace corvane
