/*
 * Pins the exact text of the JSON writer: number notation, string escapes, key order and the
 * refusal of invalid UTF-8. Much of the expected text is also checked against the nlohmann
 * library, by parsing it back to the same value or by comparing it with dump(). Sorting is tested
 * both through canonicalize_json_value and on records handed straight to write_json_text.
 */
#include "routes/native_v1/request_frame/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;

TEST(CanonicalJson, DoublesAreShortestWithPlainNotationFrom1eMinus5ToBelow1e16) {
    struct Case {
        double value;
        const char* expected;
    };
    // Digits are the fewest that read back to the same double, so 0.1 + 0.2 needs seventeen. Whole
    // values keep ".0" in plain notation, so they read back as doubles. 9999999999999998.0 is the
    // largest double below 1e16, since doubles there are 2 apart, and is the last plain one; 1e16
    // switches to an exponent without a plus sign. NaN and infinity have no JSON form and become
    // null.
    const Case cases[] = {
        {2.5, "2.5"},
        {100.0, "100.0"},
        {1e2, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.005, "1.005"},
        {-12.345, "-12.345"},
        {123456789.125, "123456789.125"},
        {1e-5, "0.00001"},
        {0.00012, "0.00012"},
        {1e-6, "1e-6"},
        {0.0000015, "1.5e-6"},
        {-2.5e-7, "-2.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {123456789012345680000.0, "1.2345678901234568e20"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_json_double(c.value), c.expected);
        // "null" cannot be read as a double, and NaN is not equal even to itself. Since -0.0 ==
        // 0.0, the sign of zero is checked only by the text comparison above.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(json::parse(c.expected).get<double>(), c.value);
        }
    }
}

TEST(CanonicalJson, NumbersKeepTheKindTheReaderGaveThem) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Text without a fraction or exponent stays an integer while it fits 64 bits:
    // 18446744073709551615 is 2^64 - 1 and is kept exactly, while one more overflows into a double
    // and loses digits. "-0" is read as an integer, which has no negative zero.
    const Case cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"1.00", "1.0"},
        {"1e2", "100.0"},
        {"-0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"1E21", "1e21"},
        {"0.0000015", "1.5e-6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(write_json_text(json::parse(c.input)), c.expected);
    }
}

TEST(CanonicalJson, StringsEscapeOnlyWhatJsonRequires) {
    struct Case {
        std::string value;
        const char* expected;
    };
    const Case cases[] = {
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"Caf\u00e9 \u20ac \U0001F600", "\"Caf\u00e9 \u20ac \U0001F600\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(write_json_text(json(c.value)), c.expected);
        EXPECT_EQ(json::parse(c.expected).get<std::string>(), c.value);
    }
}

// Plain runs are scanned eight bytes at a time: every byte that needs care, at every place
// in and around a word, is still escaped (or kept) exactly as the JSON library writes it,
// inside a string and inside a member name.
TEST(CanonicalJson, EveryByteNeedingCareIsFoundWhereverItSits) {
    std::vector<std::string> careful = {"\"", "\\", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (int c = 0; c < 0x20; ++c) careful.push_back(std::string(1, static_cast<char>(c)));
    // These sit right beside the bytes that need escaping: '!' and '#' around the quote, '[' and
    // ']' around the backslash, and the space just above the control characters. A range test that
    // is off by one would escape them.
    for (const char plain : {' ', '!', '#', '[', ']', '~'}) careful.push_back(std::string(1, plain));
    // Prefixes of 0 to 17 bytes put the special text at every offset of an eight-byte word, in the
    // first word and in later ones; the suffixes end just before, at and just after a word's
    // length.
    for (const std::string& special : careful)
        for (std::size_t before = 0; before <= 17; ++before)
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + special + std::string(after, 'z');
                SCOPED_TRACE(json(text).dump());
                const json member = json::object({{text, 1}});
                EXPECT_EQ(write_json_text(json(text)), json(text).dump());
                EXPECT_EQ(write_json_text(member), member.dump());
            }
}

// Members written one by one are the object's text, for names short and long.
TEST(CanonicalJson, ObjectTextMembersAreTheObjectsText) {
    for (std::size_t length : {1, 59, 60, 61, 200}) {
        // The second name starts with 'b' so that writing order equals the sorted order in which
        // nlohmann::json dumps its members.
        const std::string first(length, 'a'), second = std::string(length, 'b') + "_2";
        std::string out;
        JsonObjectText object(out);
        object.text(first, "x\"y");
        // An absent value is written as null; the member is not left out.
        object.optional_text(second, std::nullopt);
        object.close();
        const json expected = json::object({{first, "x\"y"}, {second, nullptr}});
        EXPECT_EQ(out, expected.dump()) << length;
    }
}

TEST(CanonicalJson, RefusesTextThatIsNotUtf8) {
    // In turn: a byte that never occurs in UTF-8, a sequence cut short, an encoded surrogate, an
    // overlong form of '/', and a code point above U+10FFFF.
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        EXPECT_THROW(write_json_text(json{{"k", bad}}), JsonWriteError) << bad;
    }
}

TEST(CanonicalJson, ObjectKeysInByteOrderAtEveryDepth) {
    // Keys sort by their UTF-8 bytes, not alphabetically: "B" (0x42) comes before "a" (0x61), "a"
    // before the longer "ab", and "é" (first byte 0xC3) after "z" (0x7A).
    const json value = json::parse(R"({"b":{"z":1,"a":[{"y":null,"x":true}]},"a":false,"B":"x","\u00e9":0,"z":0,"ab":1})");
    const std::string expected = "{\"B\":\"x\",\"a\":false,\"ab\":1,\"b\":{\"a\":[{\"x\":true,\"y\":null}],\"z\":1},"
                                 "\"z\":0,\"\u00e9\":0}";
    EXPECT_EQ(write_json_text(canonicalize_json_value(value)), expected);
    EXPECT_EQ(canonicalize_json_value(value), value);

    // A record built field by field is sorted on the way out as well.
    nlohmann::ordered_json record;
    // ordered_json keeps insertion order, here z, a, M, so the sorted output below must come from
    // the writer.
    record["z"] = 1;
    record["a"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"y", 1}, {"x", 2}}});
    record["M"] = "m";
    EXPECT_EQ(write_json_text(record), R"({"M":"m","a":[{"x":2,"y":1}],"z":1})");
}

TEST(CanonicalJson, ArraysKeepTheirOrderAndEmptyContainersStayCompact) {
    EXPECT_EQ(write_json_text(json::parse(R"([3, 1, 2, [], {}, [null]])")), "[3,1,2,[],{},[null]]");
    EXPECT_EQ(write_json_text(json::object()), "{}");
}

}  // namespace
}  // namespace corvane
