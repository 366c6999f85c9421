#include "db/memory_statement_journal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::db {

namespace {
namespace memory_journal {

// Large enough that a gigabyte is a hundred or so pieces; the system backs each with
// memory only where it is written.
constexpr sqlite3_int64 kPiece = 8 << 20;

// Kept as plain data: SQLite allocates and frees the memory of a file itself.
struct MemoryFile {
    sqlite3_file base;  // first, so that SQLite's pointer is ours
    char** pieces;
    int piece_count;
    sqlite3_int64 size;
};

MemoryFile* as_memory(sqlite3_file* file) { return reinterpret_cast<MemoryFile*>(file); }

char* new_piece() {
    void* piece = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return piece == MAP_FAILED ? nullptr : static_cast<char*>(piece);
}

// Makes sure the pieces cover `end` bytes.
int reserve(MemoryFile* f, sqlite3_int64 end) {
    const sqlite3_int64 needed = (end + kPiece - 1) / kPiece;
    if (needed <= f->piece_count) return SQLITE_OK;
    if (needed > 1 << 20) return SQLITE_FULL;
    auto** pieces = static_cast<char**>(std::realloc(f->pieces, sizeof(char*) * static_cast<std::size_t>(needed)));
    if (!pieces) return SQLITE_NOMEM;
    f->pieces = pieces;
    while (f->piece_count < needed) {
        char* piece = new_piece();
        if (!piece) return SQLITE_NOMEM;
        f->pieces[f->piece_count++] = piece;
    }
    return SQLITE_OK;
}

// Visits the pieces that hold [offset, offset + amount).
template <typename Visit>
void each_span(MemoryFile* f, sqlite3_int64 offset, sqlite3_int64 amount, Visit&& visit) {
    sqlite3_int64 done = 0;
    while (done < amount) {
        const sqlite3_int64 at = offset + done;
        const sqlite3_int64 in_piece = at % kPiece;
        const sqlite3_int64 length = std::min(amount - done, kPiece - in_piece);
        visit(f->pieces[at / kPiece] + in_piece, done, static_cast<std::size_t>(length));
        done += length;
    }
}

void zero(MemoryFile* f, sqlite3_int64 from, sqlite3_int64 to) {
    if (to > from) each_span(f, from, to - from, [](char* at, sqlite3_int64, std::size_t length) { std::memset(at, 0, length); });
}

int close_file(sqlite3_file* file) {
    MemoryFile* f = as_memory(file);
    for (int i = 0; i < f->piece_count; ++i) ::munmap(f->pieces[i], kPiece);
    std::free(f->pieces);
    f->pieces = nullptr;
    f->piece_count = 0;
    return SQLITE_OK;
}

int read_file(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    MemoryFile* f = as_memory(file);
    auto* out = static_cast<char*>(data);
    const sqlite3_int64 available = std::clamp<sqlite3_int64>(f->size - offset, 0, amount);
    each_span(f, offset, available, [&](char* at, sqlite3_int64 done, std::size_t length) { std::memcpy(out + done, at, length); });
    if (available == amount) return SQLITE_OK;
    std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
    return SQLITE_IOERR_SHORT_READ;
}

int write_file(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    MemoryFile* f = as_memory(file);
    const sqlite3_int64 end = offset + amount;
    if (const int rc = reserve(f, end)) return rc == SQLITE_NOMEM ? SQLITE_IOERR_NOMEM : rc;
    // A gap left by a write past the end reads as zeros, whatever an earlier, longer
    // content left there.
    zero(f, f->size, offset);
    const auto* in = static_cast<const char*>(data);
    each_span(f, offset, amount, [&](char* at, sqlite3_int64 done, std::size_t length) { std::memcpy(at, in + done, length); });
    f->size = std::max(f->size, end);
    return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
    MemoryFile* f = as_memory(file);
    if (size > f->size) {
        if (const int rc = reserve(f, size)) return rc == SQLITE_NOMEM ? SQLITE_IOERR_NOMEM : rc;
        zero(f, f->size, size);
    }
    f->size = size;
    return SQLITE_OK;
}

int sync_file(sqlite3_file*, int) { return SQLITE_OK; }
int file_size(sqlite3_file* file, sqlite3_int64* size) {
    *size = as_memory(file)->size;
    return SQLITE_OK;
}
int lock_file(sqlite3_file*, int) { return SQLITE_OK; }
int check_reserved_lock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int control_file(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_size(sqlite3_file*) { return 4096; }
int device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// In the order SQLite declares them; a journal has no shared memory and no mapping.
constexpr sqlite3_io_methods kMethods = {
    1, close_file, read_file, write_file, truncate_file, sync_file, file_size, lock_file, lock_file,
    check_reserved_lock, control_file, sector_size, device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace memory_journal
}  // namespace

int memory_statement_journal_size() { return static_cast<int>(sizeof(memory_journal::MemoryFile)); }

int open_memory_statement_journal(sqlite3_file* out, int flags, int* out_flags) {
    auto* f = new (out) memory_journal::MemoryFile{};
    f->base.pMethods = &memory_journal::kMethods;
    if (out_flags) *out_flags = flags;
    return SQLITE_OK;
}

}  // namespace corvane::db
