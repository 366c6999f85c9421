/*
 * Checks that scoped_request_hash gives equal hashes for equal JSON under the same scope and
 * different ones otherwise. Most bodies go through hash_of, which parses the text first, so
 * spacing and escapes are gone before hashing; the last two tests pass JSON values directly, for
 * the empty object and for a string that cannot be serialised.
 */
#include "routes/native_v1/request_frame/request_hash.h"

#include <gtest/gtest.h>

#include "error/api_error.h"

namespace corvane {
namespace {

using nlohmann::json;

std::string hash_of(std::string_view scope, std::string_view body) {
    return scoped_request_hash(scope, json::parse(body));
}

TEST(RequestHash, ReproducesTheReferenceHash) {
    EXPECT_EQ(hash_of("POST /v1/companies", R"({"name": "Acme", "tags": [{"z": 1, "a": 2.5}], "active": true})"),
              "f487e2e54c4697bc9887a725568c0fe289da63f789f6a519c90ddea5daf8b6ae");
    // The same payload with its keys reordered and the spaces removed, at both levels of nesting,
    // must give the very same digest.
    EXPECT_EQ(hash_of("POST /v1/companies", R"({"active":true,"tags":[{"a":2.5,"z":1}],"name":"Acme"})"),
              "f487e2e54c4697bc9887a725568c0fe289da63f789f6a519c90ddea5daf8b6ae");
}

TEST(RequestHash, EqualOnlyForTheSamePayloadUnderTheSameScope) {
    struct Case {
        const char* scope_a;
        const char* body_a;
        const char* scope_b;
        const char* body_b;
        bool equal;
    };
    // Array order, letter case and the number's type count: 1 stays an integer and 1.0 a float.
    // Spellings of one float do not: 100.0 and 1e2 parse to the same double.
    const Case cases[] = {
        {"POST /v1/x", R"({"a":{"c":1,"b":2},"d":3})", "POST /v1/x", "{ \"d\" : 3,\n \"a\" : { \"b\" : 2, \"c\" : 1 } }",
         true},
        {"POST /v1/x", "[1,2]", "POST /v1/x", "[2,1]", false},
        {"POST /v1/x", R"({"n":1})", "POST /v1/x", R"({"n":1.0})", false},
        {"POST /v1/x", R"({"n":1.0})", "POST /v1/x", R"({"n":1.00})", true},
        {"POST /v1/x", R"({"n":100.0})", "POST /v1/x", R"({"n":1e2})", true},
        {"POST /v1/x", R"({"A":1})", "POST /v1/x", R"({"a":1})", false},
        {"POST /v1/companies", "{}", "POST /v1/books", "{}", false},
        {"POST /v1/x", R"({"s":"é"})", "POST /v1/x", R"({"s":"\u00e9"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body_a) + " vs " + c.body_b);
        EXPECT_EQ(hash_of(c.scope_a, c.body_a) == hash_of(c.scope_b, c.body_b), c.equal);
    }
}

TEST(RequestHash, IsSixtyFourLowerCaseHexDigits) {
    // A bodiless request hashes as the empty object; sha256("POST /v1/x\n{}").
    const std::string hash = scoped_request_hash("POST /v1/x", json::object());
    EXPECT_EQ(hash, "9994bdf2f23d5c4995758646e8c6e2dc2882729208a898f58cf564ed6f79699d");
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RequestHash, AnUnwritablePayloadIsAnInternalError) {
    try {
        // The value is built directly because json::parse would already reject the byte 0xff; here
        // it fails when written out.
        scoped_request_hash("POST /v1/x", json{{"name", "\xff"}});
        FAIL() << "expected an internal error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_EQ(e.code(), "INTERNAL_ERROR");
        EXPECT_EQ(e.message(), "invalid UTF-8 byte at index 0: 0xff");
    }
}

}  // namespace
}  // namespace corvane
