#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace corvane::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void append_hex(std::string& out, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 0x0f]);
    }
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                         uint32_t(uint8_t(bytes[i + 2]));
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        uint32_t group = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Decodes unpadded base64 text; `text` holds only the symbols.
std::string decode_symbols(std::string_view text, const char* alphabet) {
    std::array<int8_t, 256> value{};
    value.fill(-1);
    for (int8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;

    if (text.size() % 4 == 1) throw DecodeError("invalid base64 length");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        int8_t v = value[static_cast<unsigned char>(c)];
        if (v < 0) throw DecodeError("invalid base64 character");
        group = (group << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, so that every byte string has exactly one encoding.
    if (bits > 0 && (group & ((1u << bits) - 1)) != 0) throw DecodeError("invalid base64 trailing bits");
    return out;
}

// SHA-256 fetched once: naming it by EVP_sha256() makes OpenSSL look the algorithm up
// again at every digest, under a lock every request's thread shares.
const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                    &EVP_MD_free);
    if (!md) throw std::runtime_error("SHA-256 digest failed");
    return md.get();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    std::string out;
    out.reserve(length * 2);
    append_hex(out, digest.data(), length);
    return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_md(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    std::string out;
    out.reserve(length * 2);
    append_hex(out, digest.data(), length);
    return out;
}

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        int chunk = static_cast<int>(std::min<size_t>(count - done, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
            throw std::runtime_error("failed to read the cryptographic random source");
        }
        done += static_cast<size_t>(chunk);
    }
    return out;
}

namespace {

// The UUID text of 16 random bytes, made version 4 and of the RFC 4122 variant.
std::string uuid_text(unsigned char* bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    append_hex(out, bytes, 4);
    out.push_back('-');
    append_hex(out, bytes + 4, 2);
    out.push_back('-');
    append_hex(out, bytes + 6, 2);
    out.push_back('-');
    append_hex(out, bytes + 8, 2);
    out.push_back('-');
    append_hex(out, bytes + 10, 6);
    return out;
}

// Random bytes for ids, read from the random source a few hundred at a time per thread:
// each read takes locks every request's thread shares. A forked child never reuses its
// parent's bytes.
class IdRandomBytes {
public:
    // 16 bytes, valid until the next call on this thread.
    unsigned char* next16() {
        if (used_ == kSize || owner_ != getpid()) {
            const std::string fresh = random_bytes(kSize);
            std::memcpy(bytes_.data(), fresh.data(), kSize);
            used_ = 0;
            owner_ = getpid();
        }
        unsigned char* out = bytes_.data() + used_;
        used_ += 16;
        return out;
    }

private:
    static constexpr size_t kSize = 512;
    std::array<unsigned char, kSize> bytes_{};
    size_t used_ = kSize;
    pid_t owner_ = 0;
};

}  // namespace

std::string uuid_v4() {
    thread_local IdRandomBytes random;
    unsigned char* bytes = random.next16();
    return uuid_text(bytes);
}

std::vector<std::string> uuid_v4s(size_t count) {
    if (count <= 8) {
        std::vector<std::string> ids;
        ids.reserve(count);
        for (size_t i = 0; i < count; ++i) ids.push_back(uuid_v4());
        return ids;
    }
    std::string raw = random_bytes(16 * count);
    std::vector<std::string> ids;
    ids.reserve(count);
    for (size_t i = 0; i < count; ++i) ids.push_back(uuid_text(reinterpret_cast<unsigned char*>(raw.data()) + 16 * i));
    return ids;
}

std::vector<std::string> ascending_uuid_v4s(size_t count) {
    // One random head for the batch (the first eight bytes, the version among them) and a
    // random tail for each id (the last eight, the variant among them), the tails sorted: a
    // batch then lies in one stretch of an index on its ids. Ids drawn each on its own would
    // land all over the index of a large book, and a 10,000-line document would rewrite most
    // of that index's pages.
    std::vector<std::array<unsigned char, 16>> raw(count);
    if (count == 0) return {};
    const std::string head = random_bytes(8);
    for (;;) {
        const std::string tails = random_bytes(8 * count);
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(raw[i].data(), head.data(), 8);
            std::memcpy(raw[i].data() + 8, tails.data() + 8 * i, 8);
            raw[i][6] = static_cast<unsigned char>((raw[i][6] & 0x0f) | 0x40);
            raw[i][8] = static_cast<unsigned char>((raw[i][8] & 0x3f) | 0x80);
        }
        // The bytes in order are the texts in order: each byte is two lowercase hex digits.
        std::sort(raw.begin(), raw.end());
        // Sixty-two random bits a tail: a repeat is all but impossible, and drawn again.
        if (std::adjacent_find(raw.begin(), raw.end()) == raw.end()) break;
    }
    std::vector<std::string> ids;
    ids.reserve(count);
    for (auto& id : raw) ids.push_back(uuid_text(id.data()));
    return ids;
}

std::string base64_url_nopad_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_url_nopad_decode(std::string_view text) { return decode_symbols(text, kUrlAlphabet); }

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) throw DecodeError("invalid base64 length");
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string_view symbols = text.substr(0, text.size() - padding);
    // Padding must make up exactly the missing symbols of the last group.
    if (padding > 0 && symbols.size() % 4 != 4 - padding) throw DecodeError("invalid base64 padding");
    return decode_symbols(symbols, kStandardAlphabet);
}

}  // namespace corvane::crypto
