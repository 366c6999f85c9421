/*
 * Reduces a scope and a JSON payload to one fixed-length text that can be compared for equality:
 * the payload is written out whole, then digested after the scope and spelled in hex.
 */
#include "routes/native_v1/request_frame/request_hash.h"

#include <openssl/evp.h>

#include <memory>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"

namespace corvane {

std::string scoped_request_hash(std::string_view scope, const nlohmann::json& payload) {
    std::string text;
    try {
        // The writer already puts object keys in byte order at every depth, so it writes
        // the canonical form without first copying a possibly large payload.
        text = write_json_text(payload);
    } catch (const JsonWriteError& e) {
        throw ApiError::internal(e.what());
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // Marks where the scope ends: without it, scope "a" with payload 12 and scope "a1" with
    // payload 2 would both digest "a12".
    const char line_feed = '\n';
    // The null test comes first, so no digest call receives a missing context.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), scope.data(), scope.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &line_feed, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
        throw ApiError::internal("failed to compute request hash");
    }

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_length * 2);
    for (unsigned int i = 0; i < digest_length; ++i) {
        // High half first: byte 0x3A becomes "3", then "a".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

}  // namespace corvane
