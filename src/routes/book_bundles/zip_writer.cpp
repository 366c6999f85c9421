/*
 * Writes a ZIP archive to a stdio stream entry by entry, compressing file contents with zlib as
 * they arrive. begin_file writes a provisional local header, write feeds the deflate stream, and
 * end_file goes back to fill in the checksum and sizes. entries_ gathers what finish needs for the
 * central directory, and position_ counts the bytes appended, from which the offsets are taken.
 * One file entry can be open at a time, and finish comes last. Failures leave as ZipError,
 * including archives too large for the format's 16 and 32-bit fields.
 */
#include "routes/book_bundles/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane {

namespace {

constexpr uint32_t kLimit32 = 0xffffffffu;
constexpr uint16_t kVersion = 20;                         // 2.0: deflate and folders
constexpr uint16_t kMadeByUnix = (3u << 8) | kVersion;    // host system 3 is Unix
constexpr uint32_t kFolderMode = 0040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kUtf8Names = 0x0800;

// ZIP fields are little-endian whatever the host is: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The current time in UTC as the archive's date and time fields (two-second steps).
void dos_time_now(uint16_t& time, uint16_t& date) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int year = utc.tm_year + 1900;
    // The year field has seven bits counted from 1980, so it ends at 1980 + 127 = 2107; years
    // outside are clamped, as they would spill out of the field.
    if (year < 1980) year = 1980;
    if (year > 2107) year = 2107;
    // 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079; the seconds are halved to fit five bits.
    time = static_cast<uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    // 9 March 2024 gives 44 << 9 | 3 << 5 | 9 = 22633; tm_mon counts from 0, hence the + 1.
    date = static_cast<uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
}

bool ascii_only(std::string_view name) {
    for (unsigned char c : name)
        if (c >= 0x80) return false;
    return true;
}

// The headers hold the length in 16 bits, so a longer name is refused rather than cut, which would
// make readers lose their place.
uint16_t name_length(const std::string& name) {
    if (name.size() > 0xffff) throw ZipError("entry name is too long");
    return static_cast<uint16_t>(name.size());
}

z_stream& zstream(void* stream) { return *static_cast<z_stream*>(stream); }

}  // namespace

// The stream must be seekable, and entry offsets are used as absolute positions in it. The writer
// does not close it.
ZipWriter::ZipWriter(std::FILE* file) : file_(file), out_(256 * 1024) {}

// Frees a deflate stream left open when writing stopped midway. It does not finish the archive.
ZipWriter::~ZipWriter() {
    if (stream_) {
        deflateEnd(&zstream(stream_));
        delete static_cast<z_stream*>(stream_);
    }
}

// position_ moves only after a complete write. Appended bytes have to pass through here, or the
// offsets recorded later would be off.
void ZipWriter::put(const void* bytes, size_t size) {
    if (size == 0) return;
    if (std::fwrite(bytes, 1, size, file_) != size) throw ZipError(std::strerror(errno));
    position_ += size;
}

// For a file the checksum and sizes written here are still those of an empty entry. The fields
// before the checksum take 4 + 5 * 2 = 14 bytes, the distance end_file relies on, so their order
// and widths must stay.
void ZipWriter::write_local_header(const Entry& entry) {
    std::string header;
    put32(header, 0x04034b50);
    put16(header, kVersion);
    put16(header, ascii_only(entry.name) ? 0 : kUtf8Names);
    put16(header, entry.method);
    put16(header, entry.time);
    put16(header, entry.date);
    put32(header, entry.crc);
    put32(header, static_cast<uint32_t>(entry.compressed));
    put32(header, static_cast<uint32_t>(entry.size));
    put16(header, name_length(entry.name));
    put16(header, 0);  // no extra field
    header += entry.name;
    put(header.data(), header.size());
}

// A folder is a header without data, so its zero sizes are final. The name is written as given;
// the caller supplies the trailing slash by which ZIP readers know a folder.
void ZipWriter::add_folder(const std::string& name) {
    if (in_file_) throw ZipError("a file entry is still open");
    // The end record counts entries in 16 bits, so 65535 is the most, and an offset has to fit 32
    // bits.
    if (entries_.size() >= 0xffff || position_ > kLimit32) throw ZipError("archive would need ZIP64");
    Entry entry;
    entry.name = name;
    entry.method = 0;
    dos_time_now(entry.time, entry.date);
    // The upper half holds the Unix mode: 0040755 is 0x41ed, which makes 0x41ed0010 with the
    // folder bit.
    entry.external = (kFolderMode << 16) | 0x10;  // and the DOS folder bit
    entry.offset = position_;
    write_local_header(entry);
    entries_.push_back(std::move(entry));
}

void ZipWriter::begin_file(const std::string& name) {
    if (in_file_) throw ZipError("a file entry is still open");
    if (entries_.size() >= 0xffff || position_ > kLimit32) throw ZipError("archive would need ZIP64");
    Entry entry;
    entry.name = name;
    entry.method = 8;
    dos_time_now(entry.time, entry.date);
    entry.external = kFileMode << 16;
    entry.offset = position_;
    entry.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    write_local_header(entry);
    entries_.push_back(std::move(entry));
    auto* stream = new z_stream{};
    // Negative window bits ask zlib for raw deflate data without its own header and trailer, which
    // is what a ZIP entry holds. stream_ is set only after this succeeds, so the destructor never
    // ends a stream that was not started.
    if (deflateInit2(stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        throw ZipError("failed to start deflate");
    }
    stream_ = stream;
    in_file_ = true;
}

void ZipWriter::deflate_chunk(const char* bytes, size_t size, int flush) {
    z_stream& stream = zstream(stream_);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream.avail_in = static_cast<uInt>(size);
    Entry& entry = entries_.back();
    int rc = Z_OK;
    // A full output buffer may mean that more is waiting, so the loop goes on until some room is
    // left over, by which point the input has been used up. When finishing it also runs on to
    // Z_STREAM_END. Z_BUF_ERROR is no failure here: it only says that nothing was left to do after
    // a buffer filled exactly.
    do {
        stream.next_out = out_.data();
        stream.avail_out = static_cast<uInt>(out_.size());
        rc = deflate(&stream, flush);
        if (rc == Z_STREAM_ERROR) throw ZipError("deflate failed");
        const size_t produced = out_.size() - stream.avail_out;
        put(out_.data(), produced);
        entry.compressed += produced;
    } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void ZipWriter::write(const char* bytes, size_t size) {
    if (!in_file_) throw ZipError("no file entry is open");
    Entry& entry = entries_.back();
    // zlib counts in 32-bit pieces.
    while (size > 0) {
        // A write of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB, each within zlib's 32-bit
        // length.
        const size_t piece = std::min<size_t>(size, 1u << 30);
        entry.crc = static_cast<uint32_t>(crc32(entry.crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(piece)));
        entry.size += piece;
        deflate_chunk(bytes, piece, Z_NO_FLUSH);
        bytes += piece;
        size -= piece;
    }
}

void ZipWriter::end_file() {
    if (!in_file_) throw ZipError("no file entry is open");
    // Finishing brings out what deflate still holds back, so entry.compressed is final only after
    // this call. An entry without any write also gets its valid empty deflate stream here.
    deflate_chunk(nullptr, 0, Z_FINISH);
    deflateEnd(&zstream(stream_));
    delete static_cast<z_stream*>(stream_);
    stream_ = nullptr;
    in_file_ = false;
    Entry& entry = entries_.back();
    if (entry.size > kLimit32 || entry.compressed > kLimit32) throw ZipError("entry would need ZIP64");
    // The sizes and checksum are known only now: they go back into the local header.
    std::string fields;
    put32(fields, entry.crc);
    put32(fields, static_cast<uint32_t>(entry.compressed));
    put32(fields, static_cast<uint32_t>(entry.size));
    // Written directly rather than through put, since these bytes replace earlier ones and
    // position_ must not move. The second seek returns to the end, where the next entry is
    // appended.
    if (fseeko(file_, static_cast<off_t>(entry.offset + 14), SEEK_SET) != 0 ||
        std::fwrite(fields.data(), 1, fields.size(), file_) != fields.size() ||
        fseeko(file_, static_cast<off_t>(position_), SEEK_SET) != 0)
        throw ZipError(std::strerror(errno));
}

void ZipWriter::finish() {
    // A file entry still open is closed first, so its sizes are known to the directory.
    if (in_file_) end_file();
    if (position_ > kLimit32) throw ZipError("archive would need ZIP64");
    const uint64_t directory_offset = position_;
    std::string directory;
    for (const Entry& entry : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, kMadeByUnix);
        put16(directory, kVersion);
        put16(directory, ascii_only(entry.name) ? 0 : kUtf8Names);
        put16(directory, entry.method);
        put16(directory, entry.time);
        put16(directory, entry.date);
        put32(directory, entry.crc);
        put32(directory, static_cast<uint32_t>(entry.compressed));
        put32(directory, static_cast<uint32_t>(entry.size));
        put16(directory, name_length(entry.name));
        put16(directory, 0);  // extra field
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, entry.external);
        put32(directory, static_cast<uint32_t>(entry.offset));
        directory += entry.name;
    }
    put(directory.data(), directory.size());
    // The directory's offset and size are both no greater than position_, so this one check covers
    // the two 32-bit casts below.
    if (position_ > kLimit32) throw ZipError("archive would need ZIP64");
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in an
    // archive of one part.
    put16(end, static_cast<uint16_t>(entries_.size()));
    put16(end, static_cast<uint16_t>(entries_.size()));
    put32(end, static_cast<uint32_t>(directory.size()));
    put32(end, static_cast<uint32_t>(directory_offset));
    put16(end, 0);  // no comment
    put(end.data(), end.size());
    // Flushing brings out write errors that stdio was still holding, so a return from here means
    // the stream accepted the whole archive.
    if (std::fflush(file_) != 0) throw ZipError(std::strerror(errno));
}

}  // namespace corvane
