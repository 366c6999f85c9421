/*
 * Checks how dimension links are validated, enriched, merged and stored, and how stored text is
 * read back. The DimensionLinks tests run on a real database whose rows cover the active, inactive
 * and foreign-book cases, while the merge and reader tests need no database and use plain JSON.
 * Failures are compared as a single string of status, code, message and path through outcome_of.
 * The strict functions refuse bad input with the path of the offending link, whereas the readers
 * of stored text answer with an empty list.
 */
#include "routes/native_v1/chart_of_accounts/dimension_links.h"

#include <gtest/gtest.h>

#include "routes/native_v1/chart_of_accounts/dimension_fixture.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;

using testing_support::outcome_of;

// Elements are copied as they are, including ones that are not objects, so malformed links such as
// a bare string reach the code under test.
DimensionLinkList list_of(const char* text) {
    json parsed = json::parse(text);
    return DimensionLinkList(parsed.begin(), parsed.end());
}

// A link with just its two ids, before any codes or names are added from the rows.
json link(const std::string& dimension, const std::string& value) {
    return {{"dimension_id", dimension}, {"dimension_value_id", value}};
}

// The enriched form of a link to one of the fixture's values.
json enriched(const std::string& dimension, const std::string& dimension_code, const std::string& value,
              const std::string& value_code) {
    // Names follow the fixture's rule of code plus " name", so the codes passed here must be those
    // of the inserted rows: DEPT gives "DEPT name".
    return {{"dimension_id", dimension},       {"dimension_code", dimension_code},
            {"dimension_name", dimension_code + " name"}, {"dimension_value_id", value},
            {"dimension_value_code", value_code}, {"dimension_value_name", value_code + " name"}};
}

// The DimensionBook base is constructed first, so its tables and books exist when this constructor
// adds rows. Googletest builds a new fixture object for each test, so rows do not carry over
// between tests.
class DimensionLinks : public ::testing::Test, protected testing::DimensionBook {
protected:
    DimensionLinks() {
        dimension("d1", "PROJ");
        dimension("d2", "DEPT");
        // An inactive dimension with one inactive and one active value: voff shows which of two
        // failures is reported first, and von isolates the dimension's own status.
        dimension("d-off", "OLD", "inactive");
        // Same code as d1 but in the other book, which lets a test show that lookups are limited
        // to the requested book.
        dimension("db2", "PROJ", "active", "b2");
        value("v1", "d1", "P1");
        value("v1b", "d1", "P2");
        value("v1off", "d1", "P3", "inactive");
        // Differs from "active" only in case, to pin down that the status comparison is exact.
        value("v1case", "d1", "P4", "Active");
        value("v2", "d2", "D1");
        value("voff", "d-off", "O1", "inactive");
        value("von", "d-off", "O2");
        value("vb2", "db2", "X1", "active", "b2");
    }

    DimensionLinkList normalize(const char* links, const char* path = "dimensions") {
        return normalize_dimension_links(conn(), "b1", list_of(links), path);
    }
};

// Ids are trimmed before the lookup, so " d2 " and "v2\t" are found. Codes and names sent by the
// client are replaced by those of the rows, and unknown members such as "extra" are dropped.
TEST_F(DimensionLinks, ValidLinksAreEnrichedFromTheRowsInInputOrder) {
    DimensionLinkList links = normalize(R"([
        {"dimension_id": " d2 ", "dimension_value_id": "v2\t", "dimension_code": "FAKE", "extra": 1},
        {"dimension_id": "d1", "dimension_value_id": "v1", "dimension_value_name": "client text"}])");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], enriched("d2", "DEPT", "v2", "D1"));
    EXPECT_EQ(links[1], enriched("d1", "PROJ", "v1", "P1"));
    // nlohmann::json keeps object keys sorted, so the text has a fixed key order and can be
    // compared literally.
    EXPECT_EQ(serialize_dimension_links({links[0]}),
              R"([{"dimension_code":"DEPT","dimension_id":"d2","dimension_name":"DEPT name",)"
              R"("dimension_value_code":"D1","dimension_value_id":"v2","dimension_value_name":"D1 name"}])");
    EXPECT_EQ(serialize_dimension_links({}), "[]");
}

TEST_F(DimensionLinks, EmptyListNeedsNoDatabase) {
    db::Connection empty(":memory:");  // no tables: any lookup would fail
    EXPECT_TRUE(normalize_dimension_links(empty, "b1", {}, "dimensions").empty());
    // A key that is present but null counts as an empty list, so it too yields "[]" without a
    // lookup.
    EXPECT_EQ(optional_normalized_dimension_links_text(empty, "b1", json::parse(R"({"d": null})"), "d"), "[]");
}

// The cases also fix the order of the checks. The second " d1" lacks a value id yet is reported as
// a duplicate, so duplicates are tested first, on trimmed ids. The unknown dimension "ghost" is
// reported as a mismatch because the value's row is what gets looked up. For voff, where both rows
// are inactive, the value is named before the dimension.
TEST_F(DimensionLinks, EachBrokenLinkIsRefusedAtItsOwnPath) {
    // A value of another book gives the same 404 as an unknown id, without a field path, even
    // though its link is consistent within that other book.
    const std::pair<const char*, std::string> cases[] = {
        {R"(["d1"])", "400 VALIDATION_FAILED: lines[0].dimensions[0].dimension_id is required at "
                      "lines[0].dimensions[0].dimension_id"},
        {R"([{"dimension_id": " ", "dimension_value_id": "v1"}])",
         "400 VALIDATION_FAILED: lines[0].dimensions[0].dimension_id is required at lines[0].dimensions[0].dimension_id"},
        {R"([{"dimension_id": 4, "dimension_value_id": "v1"}])",
         "400 VALIDATION_FAILED: lines[0].dimensions[0].dimension_id is required at lines[0].dimensions[0].dimension_id"},
        {R"([{"dimension_id": "d1", "dimension_value_id": "v1"}, {"dimension_id": " d1"}])",
         "400 VALIDATION_FAILED: duplicate dimensions are not allowed on one line at lines[0].dimensions[1].dimension_id"},
        {R"([{"dimension_id": "d1"}])",
         "400 VALIDATION_FAILED: lines[0].dimensions[0].dimension_value_id is required at "
         "lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "d1", "dimension_value_id": "nope"}])",
         "404 DIMENSION_VALUE_NOT_FOUND: dimension value not found"},
        {R"([{"dimension_id": "db2", "dimension_value_id": "vb2"}])",
         "404 DIMENSION_VALUE_NOT_FOUND: dimension value not found"},
        {R"([{"dimension_id": "d2", "dimension_value_id": "v1"}])",
         "400 VALIDATION_FAILED: dimension_value_id does not belong to dimension_id at "
         "lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "ghost", "dimension_value_id": "v1"}])",
         "400 VALIDATION_FAILED: dimension_value_id does not belong to dimension_id at "
         "lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "d1", "dimension_value_id": "v1off"}])",
         "400 VALIDATION_FAILED: dimension value must be active at lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "d1", "dimension_value_id": "v1case"}])",
         "400 VALIDATION_FAILED: dimension value must be active at lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "d-off", "dimension_value_id": "voff"}])",
         "400 VALIDATION_FAILED: dimension value must be active at lines[0].dimensions[0].dimension_value_id"},
        {R"([{"dimension_id": "d-off", "dimension_value_id": "von"}])",
         "400 VALIDATION_FAILED: dimension must be active at lines[0].dimensions[0].dimension_id"},
    };
    // The path prefix is passed in by the caller and the index is appended to it, so the second
    // link is reported under lines[0].dimensions[1].
    for (const auto& [links, expected] : cases)
        EXPECT_EQ(outcome_of([&] { normalize(links, "lines[0].dimensions"); }), expected) << links;
}

TEST_F(DimensionLinks, StoredListTextOfAPayloadKey) {
    // An absent key gives no text at all, while null and an empty array both give "[]". The two
    // results must stay distinct, or a payload that omits the key could not be told from one that
    // empties the list.
    const std::pair<const char*, std::optional<std::string>> accepted[] = {
        {R"({})", std::nullopt},
        {R"({"default_dimensions": null})", "[]"},
        {R"({"default_dimensions": []})", "[]"},
        {R"({"default_dimensions": [{"dimension_id": "d1", "dimension_value_id": "v1"}]})",
         json::array({enriched("d1", "PROJ", "v1", "P1")}).dump()},
    };
    for (const auto& [payload, expected] : accepted)
        EXPECT_EQ(optional_normalized_dimension_links_text(conn(), "b1", json::parse(payload), "default_dimensions"),
                  expected)
            << payload;
    // An empty object is not accepted as an empty list; the type is checked, not the size.
    EXPECT_EQ(outcome_of([&] {
                  optional_normalized_dimension_links_text(conn(), "b1", json::parse(R"({"default_dimensions": {}})"),
                                                           "default_dimensions");
              }),
              "400 VALIDATION_FAILED: must be an array at default_dimensions");
}

// Dimensions are matched on the trimmed id, so " A " and "A" are the same one. The primary list
// goes first, and the secondary list adds just the dimensions not yet seen: {a1} with {a2, b1}
// gives {a1, b1}.
TEST(DimensionLinkMerge, FirstLinkOfEachDimensionWinsAndUnusableOnesDrop) {
    const json a1 = link("A", "1"), a2 = link(" A ", "2"), b1 = link("B", "1");
    // Three unusable links: a blank dimension id, a missing one, and an element that is not an
    // object. The merge skips them without an error, unlike the validating functions.
    const json blank = link("  ", "x"), no_id = json{{"dimension_value_id", "y"}}, text = json("A");
    const struct {
        DimensionLinkList primary, secondary, expected;
    } cases[] = {
        {{a1}, {a2, b1}, {a1, b1}},
        {{}, {a2, b1}, {a2, b1}},
        {{blank, no_id, text, b1}, {a1}, {b1, a1}},
        {{a2, a1}, {}, {a2}},
        {{}, {}, {}},
    };
    // A winning link is kept unchanged: in the fourth case a2 comes first within the primary list
    // and stays in the result with its untrimmed id.
    for (const auto& c : cases) EXPECT_EQ(merge_dimension_link_arrays(c.primary, c.secondary), c.expected);
}

TEST_F(DimensionLinks, ExplicitLinksAreCheckedAndMergedBeforeDefaults) {
    // The d1 default competes with the explicit d1 link and loses, so P1 replaces P2; the d2
    // default has no rival and is appended after it.
    const DimensionLinkList defaults = {enriched("d1", "PROJ", "v1b", "P2"), enriched("d2", "DEPT", "v2", "D1")};
    const json explicit_links = json::array({link("d1", "v1")});
    EXPECT_EQ(merge_explicit_dimensions_with_defaults(conn(), "b1", &explicit_links, defaults, "lines[2].dimensions"),
              json::array({enriched("d1", "PROJ", "v1", "P1"), defaults[1]}));

    // When nothing is left after the merge the result is JSON null, not an empty array.
    const json empty = json::array();
    EXPECT_EQ(merge_explicit_dimensions_with_defaults(conn(), "b1", &empty, {}, "dimensions"), json(nullptr));

    // Defaults are taken as stored, even one whose value has since been deactivated.
    const json null_links = nullptr;
    // A null pointer and a JSON null both mean that no explicit links were given, so the defaults
    // alone make up the result.
    const DimensionLinkList stale = {enriched("d1", "PROJ", "v1off", "P3")};
    EXPECT_EQ(merge_explicit_dimensions_with_defaults(conn(), "b1", &null_links, stale, "dimensions"), json(stale));
    EXPECT_EQ(merge_explicit_dimensions_with_defaults(conn(), "b1", nullptr, stale, "dimensions"), json(stale));

    const json wrong = "d1";
    EXPECT_EQ(outcome_of([&] { merge_explicit_dimensions_with_defaults(conn(), "b1", &wrong, {}, "lines[2].dimensions"); }),
              "400 VALIDATION_FAILED: must be an array at lines[2].dimensions");
    // The same inactive value that passes as a default is refused when the client names it
    // explicitly.
    const json stale_explicit = json::array({link("d1", "v1off")});
    EXPECT_EQ(outcome_of([&] {
                  merge_explicit_dimensions_with_defaults(conn(), "b1", &stale_explicit, {}, "lines[2].dimensions");
              }),
              "400 VALIDATION_FAILED: dimension value must be active at lines[2].dimensions[0].dimension_value_id");
}

TEST_F(DimensionLinks, PayloadDefaultsOnlyTouchDimensionsWhenThereIsSomethingToMerge) {
    // With neither a "dimensions" key nor defaults the payload comes back as it was; no key is
    // added.
    const json untouched = {{"customer_id", "c"}};
    EXPECT_EQ(payload_with_default_dimensions(conn(), "b1", untouched, {}), untouched);

    // Once the key is present it is rewritten with the merge result, so an empty array turns into
    // null.
    EXPECT_EQ(payload_with_default_dimensions(conn(), "b1", json{{"dimensions", json::array()}}, {}),
              json({{"dimensions", nullptr}}));

    const DimensionLinkList defaults = {enriched("d2", "DEPT", "v2", "D1")};
    EXPECT_EQ(payload_with_default_dimensions(conn(), "b1", untouched, defaults),
              json({{"customer_id", "c"}, {"dimensions", json(defaults)}}));

    // A payload that is not an object is reported as an internal error, whereas a wrong type
    // inside the payload is a validation error of the client.
    EXPECT_EQ(outcome_of([&] { payload_with_default_dimensions(conn(), "b1", json::array(), defaults); }),
              "500 INTERNAL_ERROR: payload must be a JSON object");
    EXPECT_EQ(outcome_of([&] { payload_with_default_dimensions(conn(), "b1", json{{"dimensions", 5}}, defaults); }),
              "400 VALIDATION_FAILED: must be an array at dimensions");
}

// The stored text holds "dimensions" and "refs", and each is left out when empty; with both empty
// there is no text at all. dimension_json may be a JSON value or text containing JSON, and blank
// text counts as absent.
TEST_F(DimensionLinks, JournalLineStoresACarrierOfLinksAndRefs) {
    const std::string p1 = enriched("d1", "PROJ", "v1", "P1").dump();
    const std::string d1 = enriched("d2", "DEPT", "v2", "D1").dump();
    // Links inside dimension_json are used just when the line has no "dimensions" key. A list
    // there replaces them, so D1 wins over P1, and an explicit null discards them while the refs
    // {"a":1} survive. Everything else in dimension_json ends up under refs: the scalar 5 becomes
    // {"value":5}, and a top-level m of 3 overrides the nested m of 1.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({})", std::nullopt},
        {R"({"dimension_json": "  "})", std::nullopt},
        {R"({"dimension_json": null, "dimensions": null})", std::nullopt},
        {R"({"dimension_json": "[]"})", std::nullopt},
        {R"({"dimension_json": " [{\"dimension_id\":\"d1\",\"dimension_value_id\":\"v1\"}] "})",
         R"({"dimensions":[)" + p1 + "]}"},
        {R"({"dimensions": [{"dimension_id": "d2", "dimension_value_id": "v2"}],
             "dimension_json": "[{\"dimension_id\":\"d1\",\"dimension_value_id\":\"v1\"}]"})",
         R"({"dimensions":[)" + d1 + "]}"},
        {R"({"dimensions": null,
             "dimension_json": {"dimensions": [{"dimension_id": "d1", "dimension_value_id": "v1"}], "refs": {"a": 1}}})",
         R"({"refs":{"a":1}})"},
        {R"({"dimension_json": 5})", R"({"refs":{"value":5}})"},
        {R"({"dimension_json": {"refs": {"m": 1, "n": 2}, "m": 3}})", R"({"refs":{"m":3,"n":2}})"},
        {R"({"dimension_json": "{\"ref\":\"INV-9\"}", "dimensions": [{"dimension_id": "d1", "dimension_value_id": "v1"}]})",
         R"({"dimensions":[)" + p1 + R"(],"refs":{"ref":"INV-9"}})"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(normalize_line_dimension_json(conn(), "b1", json::parse(line), "lines[0].dimensions"), expected)
            << line;

    // Errors in dimension_json are reported under the path given for the dimensions, so broken
    // text and a link read from text both point at lines[0].dimensions.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"dimension_json": "{bad"})", "400 VALIDATION_FAILED: must contain valid JSON text at lines[0].dimensions"},
        {R"({"dimensions": "d1"})", "400 VALIDATION_FAILED: must be an array at lines[0].dimensions"},
        {R"({"dimension_json": "[{\"dimension_id\":\"d1\"}]"})",
         "400 VALIDATION_FAILED: lines[0].dimensions[0].dimension_value_id is required at "
         "lines[0].dimensions[0].dimension_value_id"},
    };
    for (const auto& [line, expected] : refusals)
        EXPECT_EQ(outcome_of([&] { normalize_line_dimension_json(conn(), "b1", json::parse(line), "lines[0].dimensions"); }),
                  expected)
            << line;
}

// Absent, blank, malformed or wrongly typed text gives an empty list instead of an exception, so
// reading a stored row does not depend on its text being well formed.
TEST(StoredDimensionLinks, ReadersNeverFail) {
    const json a = link("A", "1");
    // Both stored shapes are understood, a bare array and an object with a "dimensions" array.
    // Elements are not checked: the 7 stays in the list.
    const std::pair<std::optional<std::string>, DimensionLinkList> extracted[] = {
        {std::nullopt, {}},
        {"", {}},
        {"  ", {}},
        {"null", {}},
        {"{}", {}},
        {"{bad", {}},
        {"5", {}},
        {R"({"dimensions": "A"})", {}},
        {R"( [{"dimension_id":"A","dimension_value_id":"1"}, 7] )", {a, json(7)}},
        {R"({"dimensions":[{"dimension_id":"A","dimension_value_id":"1"}],"refs":{"x":1}})", {a}},
    };
    for (const auto& [text, expected] : extracted)
        EXPECT_EQ(extract_dimensions_from_text(text), expected) << text.value_or("(absent)");

    // This reader takes a bare array alone; the object form, which the previous reader unwraps,
    // gives an empty list here.
    const std::pair<std::optional<std::string>, DimensionLinkList> bare[] = {
        {std::nullopt, {}},
        {" ", {}},
        {"null", {}},
        {R"({"dimensions":[{"dimension_id":"A","dimension_value_id":"1"}]})", {}},
        {R"([{"dimension_id":"A","dimension_value_id":"1"}])", {a}},
    };
    for (const auto& [text, expected] : bare)
        EXPECT_EQ(dimension_links_from_json_text(text), expected) << text.value_or("(absent)");

    // A default_dimensions that is not an array, and a value that is not an object at all, both
    // count as having no defaults.
    EXPECT_EQ(default_dimension_links_from_value(json{{"default_dimensions", "A"}}), DimensionLinkList{});
    EXPECT_EQ(default_dimension_links_from_value(json::array()), DimensionLinkList{});
    EXPECT_EQ(default_dimension_links_from_value(json{{"default_dimensions", json::array({a})}}), DimensionLinkList{a});
}

// An array is taken wholly as links and a scalar is wrapped as {"value": ...}. For an object,
// nested refs are spread out first and the other members laid over them, so {"refs": {"m": 1},
// "m": 2} gives m = 2. A "refs" that is not an object stays as an ordinary member, and a
// "dimensions" that is not an array is dropped.
TEST(StoredDimensionLinks, SplitKeepsTopLevelMembersOverNestedRefs) {
    const struct {
        const char* value;
        const char* refs;
        // Only the number of links is compared, since elements pass through unchecked: [1, 2]
        // counts as two.
        size_t links;
    } cases[] = {
        {"null", "{}", 0},
        {"[1, 2]", "{}", 2},
        {"5", R"({"value":5})", 0},
        {R"("text")", R"({"value":"text"})", 0},
        {R"({"refs": {"m": 1}, "m": 2})", R"({"m":2})", 0},
        {R"({"refs": 3})", R"({"refs":3})", 0},
        {R"({"dimensions": "x", "k": true})", R"({"k":true})", 0},
        {R"({"dimensions": [{}], "refs": {"a": [1]}})", R"({"a":[1]})", 1},
    };
    for (const auto& c : cases) {
        auto [refs, links] = split_dimension_carrier(json::parse(c.value));
        EXPECT_EQ(refs, json::parse(c.refs)) << c.value;
        EXPECT_EQ(links.size(), c.links) << c.value;
    }
}

}  // namespace
}  // namespace corvane
