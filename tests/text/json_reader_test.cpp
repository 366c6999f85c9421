/*
 * Checks the bounded JSON reader against nlohmann's own parser, then checks its refusals and the
 * keys built from parsed values. A read gives a result that tests false on refusal, with the
 * reason put in an optional error string. Accepted text must equal what json::parse yields, while
 * refused text is matched on its reason, so a refusal for the wrong cause fails too. Two small
 * builders supply nesting of an exact depth for the limit tests.
 */
#include "text/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}. The innermost key needs a value to be valid JSON, and the scalar 1
// adds no level of its own.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(ParseJsonBounded, ReadsWhatThePlainReaderReads) {
    const std::vector<std::string> texts = {
        R"({"name":"Acme","tags":[{"z":1,"a":2.5}],"active":true,"none":null})",
        R"( [1, -2, 18446744073709551615, 1.5e300, "\u00e9", false] )",
        R"("just a string")",
        "0",
        "123456789012345678901234567890",  // too long for an integer: read as a double, as before
    };
    for (const auto& text : texts) {
        std::string error;
        auto parsed = parse_json_bounded(text, {}, &error);
        ASSERT_TRUE(parsed) << text << ": " << error;
        EXPECT_EQ(*parsed, json::parse(text)) << text;
    }
}

TEST(ParseJsonBounded, RefusesMalformedAndOutOfRangeTextWithTheReason) {
    // The 400 nines overflow because they exceed the largest double, about 1.8e308, whereas a
    // 30-digit integer still fits as a double. The text with the NUL passes its length, 9, since
    // otherwise the string would end at the NUL and fail merely for being cut short.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":1e400})", "number overflow"},
        {"-1e400", "number overflow"},
        {"[1E+999999999]", "number overflow"},
        {"1.7976931348623157e309", "number overflow"},
        {std::string(400, '9'), "number overflow"},
        {"", "parse error"},
        {"{\"a\":1} x", "parse error"},
        {"{\"a\":}", "parse error"},
        {std::string("{\"a\":\"\0\"}", 9), "parse error"},
        {"[\"\xff\"]", "parse error"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parse_json_bounded(text, {}, &error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << " gave: " << error;
    }
}

TEST(ParseJsonBounded, NestingIsBoundedForArraysAndObjects) {
    EXPECT_TRUE(parse_json_bounded(nested_arrays(kMaxJsonDepth)));
    EXPECT_TRUE(parse_json_bounded(nested_objects(kMaxJsonDepth)));
    // The million opening brackets are never closed, yet the depth message is expected, so the
    // limit has to be reported before the end of the text is.
    for (const std::string& text : {nested_arrays(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1),
                                    nested_arrays(50'000), std::string(1'000'000, '['),
                                    nested_objects(100'000)}) {
        std::string error;
        EXPECT_FALSE(parse_json_bounded(text, {}, &error)) << text.size();
        EXPECT_EQ(error, "nesting deeper than 256 levels");
    }
}

TEST(ParseJsonBounded, StoredTextHasTheWiderBound) {
    EXPECT_TRUE(parse_stored_json(nested_arrays(kMaxStoredJsonDepth)));
    EXPECT_FALSE(parse_stored_json(nested_arrays(kMaxStoredJsonDepth + 1)));
    // With a limit of 2, [[1]] just fits because the number inside is not counted as a level.
    JsonReadOptions shallow;
    shallow.max_depth = 2;
    EXPECT_TRUE(parse_json_bounded("[[1]]", shallow));
    EXPECT_FALSE(parse_json_bounded("[[[1]]]", shallow));
}

TEST(ParseJsonBounded, RepeatedKeysKeepTheLastValueUnlessRefused) {
    const std::string text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
    auto lenient = parse_json_bounded(text);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(*lenient, json::parse(R"({"a":3,"b":{"c":2}})"));

    JsonReadOptions strict;
    strict.refuse_duplicate_keys = true;
    std::string error;
    EXPECT_FALSE(parse_json_bounded(text, strict, &error));
    // The inner c repeats before the second a is reached, so c is the key named.
    EXPECT_EQ(error, "duplicate object key 'c'");
    EXPECT_TRUE(parse_json_bounded(R"({"a":{"x":1},"b":{"x":2}})", strict)) << "same key in sibling objects";
}

// The key is appended to the string given, so it starts empty here to hold this value alone.
std::string value_key(const json& value) {
    std::string key;
    append_json_value_key(value, key);
    return key;
}

// A value's key stands for its text: equal texts share it, and values that write differently
// never do, however their parts line up.
TEST(JsonValueKey, IsSharedExactlyByEqualValues) {
    // Several entries differ only in type or in where parts split: ["ab","c"] and ["a","bc"] both
    // join to abc, and 1 differs from 1.0. The last two look alike on screen but hold different
    // code points.
    const std::vector<std::string> texts = {
        "null", "true", "false", "0", "-1", "1", "1.0", "1.5", "\"\"", "\"1\"", "\"null\"", "[]", "{}",
        "[\"ab\",\"c\"]", "[\"a\",\"bc\"]", "[\"abc\"]", "[[\"a\"]]", "[\"a\",[]]",
        "{\"a\":\"b\"}", "{\"ab\":\"\"}", "{\"a\":[\"b\"]}", "{\"a\":\"b\",\"c\":null}",
        R"([{"dimension_id":"d1","dimension_value_id":"v1"}])", R"([{"dimension_id":"d1","dimension_value_id":"v2"}])",
        R"([{"dimension_id":"d1","dimension_value_id":"v1"},{"dimension_id":"d2","dimension_value_id":"v1"}])",
        "\"\u00e9\"", "\"e\\u0301\""};
    // Pairing each text with itself covers the equal case, and dump() decides what counts as
    // equal.
    for (const std::string& a : texts) {
        for (const std::string& b : texts) {
            const json left = json::parse(a);
            const json right = json::parse(b);
            EXPECT_EQ(value_key(left) == value_key(right), left.dump() == right.dump()) << a << " and " << b;
        }
    }
    // Members in another order are the same object, as the text written from either is.
    EXPECT_EQ(value_key(json::parse(R"({"b":1,"a":[2]})")), value_key(json::parse(R"({"a":[2],"b":1})")));
}

}  // namespace
}  // namespace corvane
