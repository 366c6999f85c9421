#pragma once

// A small ZIP writer over zlib. Each entry records Unix as its host with the mode in the
// upper half of the external attributes, the time in UTC, and no extra field of any kind;
// files are deflated at level 6, folders stored. No ZIP64: an archive that would need it is
// refused instead of written wrong.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipWriter {
public:
    // Writes through `file`, which the caller opened for writing and closes after finish().
    explicit ZipWriter(std::FILE* file);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // `name` ends with "/". Throws ZipError.
    void add_folder(const std::string& name);
    // Starts a deflated file entry; feed it with write() and close it with end_file().
    void begin_file(const std::string& name);
    void write(const char* bytes, size_t size);
    void end_file();
    // Writes the central directory. Throws ZipError.
    void finish();

private:
    struct Entry {
        std::string name;
        uint16_t method = 0;
        uint16_t time = 0;
        uint16_t date = 0;
        uint32_t crc = 0;
        uint64_t compressed = 0;
        uint64_t size = 0;
        uint32_t external = 0;
        uint64_t offset = 0;
    };
    void write_local_header(const Entry& entry);
    void put(const void* bytes, size_t size);
    void deflate_chunk(const char* bytes, size_t size, int flush);

    std::FILE* file_;
    std::vector<Entry> entries_;
    uint64_t position_ = 0;
    bool in_file_ = false;
    void* stream_ = nullptr;  // z_stream of the open file entry
    std::vector<unsigned char> out_;
};

}  // namespace corvane
