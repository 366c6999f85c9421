/*
 * Pins how the request layer reads strings, dates, statuses, lists and integers out of a JSON
 * payload. One group of readers takes the payload and a key, the other a pointer to a value and
 * the path to report, where a null pointer means the value is absent. Simple readers share
 * run_field_cases, which builds a payload per row and compares the text read or the error raised;
 * the rest have tables of their own. Much of the detail lies in how each reader treats absent,
 * null, blank and wrong-kind values, since neighbouring readers differ there on purpose of the
 * rows.
 */
#include "routes/native_v1/request_frame/payload_readers.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;

// A payload {"f": value} for the JSON text of the value, or {} when it is absent.
json payload_with(const char* value) {
    // A default json is null, so the payload is made an object explicitly; an absent field is then
    // tested on {} and not on null.
    json payload = json::object();
    // The text "null" stores a key holding JSON null, while nullptr stores no key at all. The
    // tables use both.
    if (value != nullptr) payload["f"] = json::parse(value);
    return payload;
}

// One read of the field "f": the expected text (nullptr for none) or the expected message.
struct FieldCase {
    const char* value;
    const char* expected;
    // When set, the read must fail with this message at path "f", and `expected` is not used.
    const char* error = nullptr;
};

// `read` must return something that converts to std::optional<std::string>, and it must read the
// key "f", because that path is expected in errors. Readers that return a plain string are wrapped
// by their tests.
template <typename Read>
void run_field_cases(const FieldCase* begin, const FieldCase* end, Read read) {
    for (const FieldCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->value ? c->value : "absent");
        const json payload = payload_with(c->value);
        if (c->error) {
            EXPECT_TRUE(raises_validation([&] { read(payload); }, c->error, "f"));
        } else {
            const std::optional<std::string> got = read(payload);
            // "none" stands for an empty result on both sides, so no row may use it as real text.
            EXPECT_EQ(got.value_or("none"), c->expected ? c->expected : "none");
        }
    }
}

TEST(PayloadReaders, ValidationFailedCarriesOneDetailAtThePath) {
    // validation_failed builds and returns the error; raising it is left to the caller, so no try
    // block is needed here.
    const ApiError error = validation_failed("must be a string", "lines[0].memo");
    EXPECT_EQ(error.status(), 400);
    EXPECT_EQ(error.code(), "VALIDATION_FAILED");
    EXPECT_EQ(error.message(), "must be a string");
    // A fatal check, because the next statement dereferences the details.
    ASSERT_TRUE(error.details());
    EXPECT_EQ(*error.details(),
              (std::vector<ErrorDetail>{{"lines[0].memo", "VALIDATION_FAILED", "must be a string"}}));
}

TEST(PayloadReaders, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Trimming works on whole UTF-8 characters, not on bytes. A lone \xC3 starts a two-byte
    // sequence that never ends, so it is kept while the spaces before it go. Text made up of white
    // space becomes empty.
    const Case cases[] = {
        {"  Acme  ", "Acme"},
        {"\t\n\v\f\r Acme \r\n", "Acme"},
        {"\u00A0\u3000Acme\u2029\u0085", "Acme"},   // no-break, ideographic, paragraph separator, next line
        {"\u2003 a b \u202F", "a b"},
        {"\u200BAcme\u200B", "\u200BAcme\u200B"},   // zero-width space is not white space
        {"\xFF Acme \xFE", "\xFF Acme \xFE"},       // ill-formed bytes stop the trim
        {"  \xC3", "\xC3"},                         // truncated sequence at the end
        {"\u3000\u3000", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(trim_white_space(c.text), c.expected);
    }
    // Every ASCII character around a word is trimmed exactly when Unicode calls it white space.
    for (int c = 0; c < 0x80; ++c) {
        // Built with an explicit length so that character 0 becomes a one-character string; from a
        // C string it would be empty.
        const std::string around(1, static_cast<char>(c));
        const std::string text = around + around + "a" + around;
        // The ICU property decides, not isspace or a "control character" rule: tab to carriage
        // return and the space are trimmed, while 0x1C to 0x1F stay.
        EXPECT_EQ(trim_white_space(text), u_isUWhiteSpace(c) ? "a" : text) << "character " << c;
    }
}

TEST(PayloadReaders, RequiredString) {
    // Blank text, a wrong kind, null and an absent key all get the same message, so a client
    // cannot tell them apart from the error.
    const FieldCase cases[] = {
        {R"("  Acme  ")", "Acme"},
        {R"("   ")", nullptr, "f is required"},
        {"5", nullptr, "f is required"},
        {"null", nullptr, "f is required"},
        {nullptr, nullptr, "f is required"},
    };
    run_field_cases(std::begin(cases), std::end(cases),
                    [](const json& p) { return std::optional<std::string>(required_string(p, "f")); });
    // A payload that is not an object counts as one without the field, even when the array holds
    // the key's name as an element. The caller gets the usual validation error and not a JSON type
    // error.
    EXPECT_TRUE(raises_validation([] { required_string(json::array({"name"}), "name"); }, "name is required", "name"));
}

TEST(PayloadReaders, OptionalString) {
    // The lenient reader: blanks and wrong kinds are dropped silently instead of being refused.
    const FieldCase cases[] = {
        {R"(" memo ")", "memo"}, {R"("  ")", nullptr}, {"5", nullptr}, {"{}", nullptr}, {nullptr, nullptr},
    };
    run_field_cases(std::begin(cases), std::end(cases), [](const json& p) { return optional_string(p, "f"); });
}

TEST(PayloadReaders, OptionalPresentStringTellsBlankFromAbsent) {
    // Stricter than optional_string: null still counts as absent, but blank text and other kinds
    // are errors, so a caller can refuse an attempt to clear a field.
    const FieldCase cases[] = {
        {nullptr, nullptr},
        {"null", nullptr},
        {R"(" x ")", "x"},
        {R"("")", nullptr, "must not be empty"},
        {R"("   ")", nullptr, "must not be empty"},
        {"5", nullptr, "must be a string"},
        {"false", nullptr, "must be a string"},
    };
    run_field_cases(std::begin(cases), std::end(cases),
                    [](const json& p) { return optional_present_string(p, "f"); });
}

TEST(PayloadReaders, RequiredDateChecksShapeAndCalendar) {
    // Outer spaces are trimmed before the date check. Blank text and the number 20240105 are
    // reported as missing, while text that is present but wrong is an invalid date.
    const FieldCase cases[] = {
        {R"(" 2024-02-29 ")", "2024-02-29"},
        {R"("2024-02-30")", nullptr, "invalid date"},
        {R"("2024-13-01")", nullptr, "invalid date"},
        {R"("2024-1-05")", nullptr, "invalid date"},
        {R"("2024-01-05T00:00:00Z")", nullptr, "invalid date"},
        {R"("")", nullptr, "f is required"},
        {"20240105", nullptr, "f is required"},
        {nullptr, nullptr, "f is required"},
    };
    run_field_cases(std::begin(cases), std::end(cases),
                    [](const json& p) { return std::optional<std::string>(required_date(p, "f")); });
}

TEST(PayloadReaders, OptionalDateTrimsAndIgnoresOtherKinds) {
    // Leniency ends at the kind of value: a number or blank text is ignored, but any other text
    // must be a real date.
    const FieldCase cases[] = {
        {R"(" 2024-03-01 ")", "2024-03-01"},
        {R"("2023-02-29")", nullptr, "invalid date"},
        {R"("2024/03/01")", nullptr, "invalid date"},
        {R"("  ")", nullptr},
        {"20240301", nullptr},
        {"null", nullptr},
        {nullptr, nullptr},
    };
    run_field_cases(std::begin(cases), std::end(cases), [](const json& p) { return optional_date(p, "f"); });
}

TEST(PayloadReaders, ParseOptionalDateFieldDoesNotTrim) {
    // The differences from optional_date: outer spaces make the date invalid, empty text is an
    // error instead of no value, and a number or array is refused with a message of its own.
    const FieldCase cases[] = {
        {R"("2024-03-01")", "2024-03-01"},
        {R"(" 2024-03-01 ")", nullptr, "invalid date"},
        {R"("")", nullptr, "invalid date"},
        {R"("2024-04-31")", nullptr, "invalid date"},
        {"20240301", nullptr, "must be a date string"},
        {"[]", nullptr, "must be a date string"},
        {"null", nullptr},
        {nullptr, nullptr},
    };
    run_field_cases(std::begin(cases), std::end(cases),
                    [](const json& p) { return parse_optional_date_field(p, "f"); });
}

TEST(PayloadReaders, OptionalActionDateFallsBackToToday) {
    const std::string today = today_iso();
    // Text that is not a date is refused and does not fall back to today, so a typing error cannot
    // quietly post an action under the current date.
    const FieldCase cases[] = {
        {R"(" 2024-01-31 ")", "2024-01-31"},
        {R"("2024-02-31")", nullptr, "invalid date"},
        {R"("soon")", nullptr, "invalid date"},
    };
    run_field_cases(std::begin(cases), std::end(cases),
                    [](const json& p) { return std::optional<std::string>(optional_action_date(p, "f")); });
    // The cast gives the list a single element type; a bare nullptr next to string literals would
    // not compile. These four values, absent, null, blank and a number, all fall back to today.
    for (const char* value : {static_cast<const char*>(nullptr), "null", R"("  ")", "17"}) {
        const std::string got = optional_action_date(payload_with(value), "f");
        // Midnight may pass between the two reads of the clock.
        EXPECT_TRUE(got == today || got == today_iso()) << got;
    }
}

TEST(PayloadReaders, OptionalStatusLowerCasesAndChecksAllowedValues) {
    const auto read = [](const json& p) {
        return std::optional<std::string>(optional_status(p, "f", {"active", "inactive", "archived"}, "active"));
    };
    // The text is trimmed and lower-cased before it is compared with the allowed values. Absent,
    // blank and non-text values give the default.
    const FieldCase cases[] = {
        {R"("  ARCHIVED ")", "archived"},
        {R"("Inactive")", "inactive"},
        {nullptr, "active"},
        {"7", "active"},
        {R"("  ")", "active"},
        {R"("closed")", nullptr, "f has an unsupported value"},
        {R"("ACTİVE")", nullptr, "f has an unsupported value"},  // dotted capital I lowers to i + combining dot
    };
    run_field_cases(std::begin(cases), std::end(cases), read);
    // The full Unicode mapping, not ASCII only: the Kelvin sign lowers to k.
    EXPECT_EQ(optional_status(json{{"kind", "\u212AEPT"}}, "kind", {"kept"}, "kept"), "kept");
    // The default is checked against the allowed values as well: "draft" is not among them, so
    // even an empty payload is refused.
    EXPECT_TRUE(raises_validation([] { optional_status(json::object(), "status", {"open"}, "draft"); },
                                  "status has an unsupported value", "status"));
}

TEST(PayloadReaders, ActionReasonReadsReasonOrTheDefault) {
    // A usable reason is trimmed and wins; blank, non-text and absent reasons give the caller's
    // default text.
    EXPECT_EQ(action_reason(json{{"reason", "  duplicate  "}}, "Void invoice INV-1"), "duplicate");
    EXPECT_EQ(action_reason(json{{"reason", "  "}}, "Void invoice INV-1"), "Void invoice INV-1");
    EXPECT_EQ(action_reason(json{{"reason", 5}}, "Void invoice INV-1"), "Void invoice INV-1");
    EXPECT_EQ(action_reason(json::object(), "Reversal of transfer T-1"), "Reversal of transfer T-1");
}

TEST(PayloadReaders, ValueStringReadersUseTheFieldPath) {
    const json blank = "  ";
    const json number = 3;
    const json text = " memo ";
    // JSON null is a value that exists, unlike the null pointer passed below; the optional reader
    // treats both as absent.
    const json null_value = nullptr;
    EXPECT_EQ(required_value_string(&text, "lines[0].memo"), "memo");
    // The required reader puts the whole path into its message, while the optional one further
    // down uses fixed messages and leaves the path to the detail.
    EXPECT_TRUE(raises_validation([&] { required_value_string(&blank, "lines[0].memo"); },
                                  "lines[0].memo is required", "lines[0].memo"));
    EXPECT_TRUE(raises_validation([&] { required_value_string(nullptr, "lines[2].account_id"); },
                                  "lines[2].account_id is required", "lines[2].account_id"));
    EXPECT_EQ(optional_value_string(&text, "lines[0].memo"), "memo");
    EXPECT_EQ(optional_value_string(&null_value, "lines[0].memo"), std::nullopt);
    EXPECT_EQ(optional_value_string(nullptr, "lines[0].memo"), std::nullopt);
    EXPECT_TRUE(raises_validation([&] { optional_value_string(&blank, "lines[0].memo"); }, "must not be empty",
                                  "lines[0].memo"));
    EXPECT_TRUE(raises_validation([&] { optional_value_string(&number, "lines[0].memo"); }, "must be a string",
                                  "lines[0].memo"));
}

TEST(PayloadReaders, OptionalStringArray) {
    struct Case {
        const char* value;
        std::vector<std::string> expected;
        const char* error = nullptr;
        // Separate from the field name because the error may belong to the whole value ("ids") or
        // to one element ("ids[1]").
        const char* error_path = nullptr;
    };
    // Elements keep their order and are trimmed before they are compared, so "a" and " a" are
    // duplicates. The error points at the later of the two, index 1.
    const Case cases[] = {
        {nullptr, {}},
        {"null", {}},
        {R"(["b", " a "])", {"b", "a"}},
        {R"("a")", {}, "must be an array", "ids"},
        {R"(["a", " a"])", {}, "duplicate values are not allowed", "ids[1]"},
        {R"(["a", 3])", {}, "must contain non-empty strings", "ids[1]"},
        {R"(["a", "   "])", {}, "must contain non-empty strings", "ids[1]"},
        {R"(["A", "a"])", {"A", "a"}},  // comparison is case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        // Owns the parsed value for the rest of the loop body, since the pointer taken from it
        // goes to the reader.
        const std::optional<json> value = c.value ? std::optional<json>(json::parse(c.value)) : std::nullopt;
        const json* pointer = value ? &*value : nullptr;
        if (c.error) {
            EXPECT_TRUE(raises_validation([&] { optional_string_array(pointer, "ids"); }, c.error, c.error_path));
        } else {
            EXPECT_EQ(optional_string_array(pointer, "ids"), c.expected);
        }
    }
}

TEST(PayloadReaders, OptionalU32Field) {
    struct Case {
        const char* value;
        std::optional<std::uint32_t> expected;
        const char* error = nullptr;
    };
    // 4294967295 is 2^32 - 1, the largest value that fits. One more is "must be within range" as a
    // JSON number but "must be an integer" as text. Text may have outer spaces, a plus sign and
    // leading zeros, and is read as decimal: "007" is 7. A number written with a point is refused
    // even when it is whole, as 2.0 is.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"null", std::nullopt},
        {"4294967295", 4294967295u},
        {R"("4294967295")", 4294967295u},
        {R"("  +42 ")", 42u},
        {R"("007")", 7u},
        {"0", 0u},
        {"4294967296", std::nullopt, "must be within range"},
        {"18446744073709551615", std::nullopt, "must be within range"},
        {R"("4294967296")", std::nullopt, "must be an integer"},
        {R"("99999999999999999999999")", std::nullopt, "must be an integer"},
        {"1.5", std::nullopt, "must be an integer"},
        {"2.0", std::nullopt, "must be an integer"},
        {"-1", std::nullopt, "must be an integer"},
        {"true", std::nullopt, "must be an integer"},
        {"[1]", std::nullopt, "must be an integer"},
        {R"("")", std::nullopt, "must be an integer"},
        {R"("+")", std::nullopt, "must be an integer"},
        {R"("-1")", std::nullopt, "must be an integer"},
        {R"("1e3")", std::nullopt, "must be an integer"},
        {R"("0x10")", std::nullopt, "must be an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        const std::optional<json> value = c.value ? std::optional<json>(json::parse(c.value)) : std::nullopt;
        const json* pointer = value ? &*value : nullptr;
        if (c.error) {
            EXPECT_TRUE(raises_validation([&] { optional_u32_field(pointer, "limit"); }, c.error, "limit"));
        } else {
            EXPECT_EQ(optional_u32_field(pointer, "limit"), c.expected);
        }
    }
    // The JSON parser stores non-negative integers as unsigned, so the table cannot produce a
    // signed 7. Values built in code can be signed, and they must be read too.
    const json signed_seven = static_cast<std::int64_t>(7);
    EXPECT_EQ(optional_u32_field(&signed_seven, "limit"), 7u);
}

TEST(PayloadReaders, NullableJsonText) {
    const json spaced = "  keep  ";
    const json three = 3;
    const json object = json::parse(R"({ "b" : [1, 2.5], "a" : null })");
    const json null_value = nullptr;
    // A string is returned as its bare content, with its spaces and without JSON quotes. Other
    // kinds become compact JSON text, in which the object's keys come out sorted: "b" was written
    // first, but "a" leads.
    EXPECT_EQ(nullable_json_text(&spaced), "  keep  ");
    EXPECT_EQ(nullable_json_text(&three), "3");
    EXPECT_EQ(nullable_json_text(&object), R"({"a":null,"b":[1,2.5]})");
    EXPECT_EQ(nullable_json_text(&null_value), std::nullopt);
    EXPECT_EQ(nullable_json_text(nullptr), std::nullopt);
}

TEST(PayloadReaders, PayloadWithoutKeys) {
    const json payload = json::parse(R"({"approval_id":"x","amount":"5","nested":{"approval_id":"y"}})");
    // Removal stops at the top level, so the approval_id inside "nested" stays.
    EXPECT_EQ(payload_without_keys(payload, {"approval_id"}),
              json::parse(R"({"amount":"5","nested":{"approval_id":"y"}})"));
    const json plain = json::parse(R"({"amount":"5"})");
    EXPECT_EQ(payload_without_keys(plain, {"approval_id"}), plain);
    const json list = json::parse(R"([{"approval_id":"x"}])");
    // An array has no keys of its own and comes back unchanged, even though its element holds the
    // key.
    EXPECT_EQ(payload_without_keys(list, {"approval_id"}), list);
}

}  // namespace
}  // namespace corvane
