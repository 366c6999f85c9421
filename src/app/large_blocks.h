#pragma once

#include <sqlite3.h>

#include <cstddef>

// Blocks of a few megabytes (a large document's lines, its answer and search texts) get a
// mapping of their own, aligned to and marked for huge pages: they are then faulted in two
// megabytes at a time instead of four kilobytes, which on a virtual machine costs a tenth of
// the time. The process's operator new sends such blocks here (main.cpp); smaller ones go to
// malloc as before.
namespace corvane::large_blocks {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// A block of at least `bytes`, starting on a huge page; nullptr when no mapping can be made
// or too many blocks are out, and the caller takes the block from malloc.
void* allocate(std::size_t bytes) noexcept;

// Unmaps `block` when allocate gave it; false for any other pointer, which the caller frees.
bool release(void* block) noexcept;

// The length of `block` when allocate gave it, else 0.
std::size_t length_of(const void* block) noexcept;

// SQLite's allocator: malloc's, but blocks of 2 MiB and more (the record of a large answer
// or audit row) from allocate. Installed before SQLite starts (main.cpp).
const sqlite3_mem_methods& sqlite_methods() noexcept;

}  // namespace corvane::large_blocks
