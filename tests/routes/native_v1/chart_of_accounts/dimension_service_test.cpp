/*
 * Calls the dimension service functions directly, without a request or handler. The normalizers
 * are tested as plain functions from input to stored form; the lookups, code drawing and line
 * counts run against rows seeded through the DimensionBook fixture. Rows in a second book, b2,
 * show that lookups and counts stay within the book they are asked for. Tagged line counts take
 * two steps: a map from value id to number of lines is loaded for the book, then attached to value
 * payloads.
 */
#include "routes/native_v1/chart_of_accounts/dimension_service.h"

#include <gtest/gtest.h>

#include "routes/native_v1/chart_of_accounts/dimension_fixture.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;
using testing_support::raises_validation;

// The bare message: raises_validation takes the field as a separate argument, so no " at kind"
// follows.
const char* const kKindMessage = "kind must be project, department, location, channel, branch, property, or custom";
const char* const kScopeEntriesMessage =
    "applies_to entries must be sales, purchases, banking, inventory, payroll, assets, taxes, general_ledger, or "
    "reporting";

TEST(DimensionNormalizers, KindAndAssignmentScopeFoldCaseAndDefault) {
    // An absent and a blank value both give the default; anything else is trimmed and lower-cased
    // before it is matched.
    const std::pair<std::optional<std::string>, std::string> kinds[] = {
        {std::nullopt, "custom"}, {"  ", "custom"}, {" Department ", "department"}, {"PROPERTY", "property"}};
    for (const auto& [given, expected] : kinds) EXPECT_EQ(normalize_dimension_kind_value(given), expected);
    EXPECT_TRUE(raises_validation([] { normalize_dimension_kind_value("team"); }, kKindMessage, "kind"));

    const std::pair<std::optional<std::string>, std::string> scopes[] = {
        {std::nullopt, "line"}, {"", "line"}, {"BOTH", "both"}, {" header", "header"}};
    for (const auto& [given, expected] : scopes) EXPECT_EQ(normalize_dimension_assignment_scope(given), expected);
    EXPECT_TRUE(raises_validation([] { normalize_dimension_assignment_scope("lines"); },
                                  "assignment_scope must be header, line, or both", "assignment_scope"));
}

TEST(DimensionNormalizers, AppliesToKeepsFirstSeenOrderWithoutRepeats) {
    // A missing applies_to means the default scopes, whereas one that is present but null is
    // refused below.
    EXPECT_EQ(normalize_dimension_applies_to_values(json::object()), default_dimension_scopes());
    EXPECT_EQ(normalize_dimension_applies_to_values(json::parse(R"({"applies_to": ["Payroll", " sales", "payroll"]})")),
              (std::vector<std::string>{"payroll", "sales"}));
    EXPECT_EQ(serialize_dimension_applies_to({"payroll", "sales"}), R"(["payroll","sales"])");

    // A list may be neither empty nor partly valid: one blank or non-string entry refuses all of
    // it. "tax" shows that names must match exactly, since the scope is called taxes.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"applies_to": null})", "applies_to must be an array"},
        {R"({"applies_to": "sales"})", "applies_to must be an array"},
        {R"({"applies_to": []})", "applies_to must contain at least one scope"},
        {R"({"applies_to": ["sales", " "]})", "applies_to must contain non-empty strings"},
        {R"({"applies_to": ["sales", 3]})", "applies_to must contain non-empty strings"},
        {R"({"applies_to": ["tax"]})", kScopeEntriesMessage},
    };
    for (const auto& [payload, message] : refusals)
        EXPECT_TRUE(raises_validation([&] { normalize_dimension_applies_to_values(json::parse(payload)); }, message,
                                      "applies_to"))
            << payload;
}

// The fixture adds nothing of its own; it makes the DimensionBook helpers available to the tests.
class DimensionService : public ::testing::Test, protected testing::DimensionBook {};

TEST_F(DimensionService, GetDimensionCountsActiveAndAllValuesOfItsOwnBook) {
    dimension("d1", "PROJ");
    dimension("d-other", "PROJ", "active", "b2");
    value("v1", "d1", "A");
    value("v2", "d1", "B");
    value("v3", "d1", "C", "inactive");
    value("v4", "d1", "D", "Active");  // not exactly "active"
    // One non-string entry spoils the list: "sales" is not kept, and the whole reads as [].
    conn().exec("UPDATE dimensions SET applies_to_json = '[\"sales\", 1]' WHERE id = 'd1'");

    // From here on the name dimension means this payload and hides the seeding helper. Of the four
    // values only v1 and v2 are stored exactly as "active", so the counts are 2 and 4.
    json dimension = get_dimension(conn(), "b1", "d1");
    EXPECT_EQ(dimension["active_value_count"], 2);
    EXPECT_EQ(dimension["total_value_count"], 4);
    EXPECT_EQ(dimension["applies_to"], json::array()) << "a stored list with a non-string reads as []";
    EXPECT_EQ(dimension.size(), 12u);
    EXPECT_EQ(dimension["kind"], "custom");

    EXPECT_EQ(outcome([&] { get_dimension(conn(), "b2", "d1"); }), "404 DIMENSION_NOT_FOUND: dimension not found");
    // Ids are matched with their letter case, unlike codes.
    EXPECT_EQ(outcome([&] { get_dimension(conn(), "b1", "D1"); }), "404 DIMENSION_NOT_FOUND: dimension not found");
}

TEST_F(DimensionService, FindByCodeIgnoresAsciiCaseOnlyAndStaysInTheBook) {
    dimension("d1", "Channel", "inactive");
    dimension("d2", "ÉTAGE");
    dimension("d3", "STORE", "active", "b2");
    // An inactive dimension is still found, so its code stays taken.
    EXPECT_EQ(find_dimension_id_by_code(conn(), "b1", "CHANNEL"), "d1");
    // Only A to Z are folded, so É and é count as different letters.
    EXPECT_EQ(find_dimension_id_by_code(conn(), "b1", "étage"), std::nullopt) << "non-ASCII letters keep their case";
    EXPECT_EQ(find_dimension_id_by_code(conn(), "b1", " channel"), std::nullopt) << "the code is not trimmed";
    EXPECT_EQ(find_dimension_id_by_code(conn(), "b1", "store"), std::nullopt);
}

TEST_F(DimensionService, ValueCodesAreNumberedPerDimension) {
    dimension("d1", "PROJ");
    dimension("d2", "DEPT");
    value("v1", "d1", "dv-0001");
    value("v2", "d2", "NORTH");

    // Number 1 gives DV-0001, which the seeded dv-0001 already holds, so the draw moves on to 2.
    EXPECT_EQ(resolve_dimension_value_code(conn(), "b1", "d1", std::nullopt), "DV-0002")
        << "a code given by hand is skipped, ignoring case";
    EXPECT_EQ(resolve_dimension_value_code(conn(), "b1", "d2", std::nullopt), "DV-0001");
    EXPECT_EQ(outcome([&] { resolve_dimension_value_code(conn(), "b1", "d2", std::string("north")); }),
              "409 DIMENSION_VALUE_CODE_EXISTS: code already exists for this dimension");
    EXPECT_EQ(resolve_dimension_value_code(conn(), "b1", "d1", std::string("north")), "north")
        << "another dimension's codes do not count";
    // The counter's doc_type includes the dimension id, which keeps the sequences apart. It stays
    // at 2 because the later call for d1 brought its own code.
    EXPECT_EQ(db.count("SELECT current_no FROM document_sequences WHERE doc_type = 'dimension_value_code:d1'"), 2);
}

TEST_F(DimensionService, TaggedLineCountsCountEachLineOnceWhateverTheEntryStatus) {
    dimension("d1", "PROJ");
    dimension("d2", "DEPT");
    value("v1", "d1", "A");
    value("v2", "d1", "B");
    value("v3", "d2", "X");
    // Line one names v1 twice and counts once. Line two uses the object form; " v1 " is trimmed
    // and counts, as does v3. The next three lines hold no readable tags. In the last, the empty
    // id, the number and the bare string are skipped, but ghost counts although no such value
    // exists.
    entry_with_lines("e1", {R"([{"dimension_id":"d1","dimension_value_id":"v1"},{"dimension_value_id":"v1"}])",
                            R"({"dimensions":[{"dimension_value_id":" v1 "},{"dimension_value_id":"v3"}],"refs":{"a":1}})",
                            "not json", "   ", std::nullopt,
                            R"([{"dimension_value_id":""},{"dimension_value_id":7},"v2",{"dimension_value_id":"ghost"}])"});
    // A third line for v1, on a posted entry, brings its count to 3.
    entry_with_lines("e2", {R"([{"dimension_value_id":"v1"}])"}, "b1", "posted");
    entry_with_lines("e-other", {R"([{"dimension_value_id":"v2"}])"}, "b2");

    const auto counts = load_dimension_value_tagged_line_counts(conn(), "b1");
    // v2 is tagged only in book b2, so it is absent from the map rather than present with zero.
    EXPECT_EQ(counts, (DimensionValueLineCounts{{"v1", 3}, {"v3", 1}, {"ghost", 1}}));

    // Payload ids are trimmed before the lookup, so " v1" gets 3. An id missing from the map, or
    // one that is not a string, gets 0.
    std::vector<json> values = {json{{"id", " v1"}}, json{{"id", "v2"}}, json{{"id", 5}}};
    attach_dimension_value_tagged_line_counts(values, counts);
    EXPECT_EQ(values[0]["tagged_line_count"], 3);
    EXPECT_EQ(values[1]["tagged_line_count"], 0);
    EXPECT_EQ(values[2]["tagged_line_count"], 0);

    std::vector<json> broken = {json{{"id", "v1"}}, json::array()};
    EXPECT_EQ(outcome([&] { attach_dimension_value_tagged_line_counts(broken, counts); }),
              "500 INTERNAL_ERROR: dimension value payload must be a JSON object");
}

TEST_F(DimensionService, GetDimensionValueJoinsItsDimensionAndCount) {
    dimension("d1", "PROJ", "inactive");
    value("v1", "d1", "A");
    entry_with_lines("e1", {R"([{"dimension_value_id":"v1"}])"});
    // The whole payload is compared below, so any added, missing or renamed member fails. The
    // local name hides the seeding helper value.
    json value = get_dimension_value(conn(), "b1", "v1");
    EXPECT_EQ(value,
              json({{"book_id", "b1"}, {"code", "A"}, {"created_at", "2024-01-01T00:00:00.000Z"},
                    {"dimension_code", "PROJ"}, {"dimension_id", "d1"}, {"dimension_name", "PROJ name"},
                    {"dimension_status", "inactive"}, {"id", "v1"}, {"name", "A name"}, {"status", "active"},
                    {"tagged_line_count", 1}, {"updated_at", "2024-01-01T00:00:00.000Z"}}));
    // load_dimension_value returns the joined row without the count; get_dimension_value is the
    // one that includes it.
    EXPECT_FALSE(load_dimension_value(conn(), "b1", "v1").contains("tagged_line_count"));
    EXPECT_EQ(outcome([&] { get_dimension_value(conn(), "b2", "v1"); }),
              "404 DIMENSION_VALUE_NOT_FOUND: dimension value not found");
}

}  // namespace
}  // namespace corvane
