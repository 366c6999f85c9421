#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::crypto {

// Raised by the decoders on text that is not in their alphabet or form.
class DecodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for content read in chunks. Throws std::runtime_error when
// the digest fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed, as 64 lower-case hexadecimal digits; call once.
    std::string hex();

private:
    void* context_;
};

// A version-4 UUID in lower-case hyphenated form, from the cryptographic random source.
std::string uuid_v4();
// `count` of them from one read of the random source: a large document's rows take
// thousands at once.
std::vector<std::string> uuid_v4s(size_t count);
// The same in ascending order and next to one another among all other ids (they share
// their first eight bytes), for the rows of one write that meet their indexes in that order.
std::vector<std::string> ascending_uuid_v4s(size_t count);

// `count` bytes from the cryptographic random source. Throws std::runtime_error when the
// source fails.
std::string random_bytes(size_t count);

// Base64 with the URL-safe alphabet ('-', '_') and no padding. The decoder refuses
// padding, white space, characters of the standard alphabet and non-canonical endings.
std::string base64_url_nopad_encode(std::string_view bytes);
std::string base64_url_nopad_decode(std::string_view text);

// Standard base64 ('+', '/') with '=' padding. The decoder requires the padding.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace corvane::crypto
