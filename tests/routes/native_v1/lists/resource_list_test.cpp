/*
 * Checks the listing of JSON items from its parts up to whole chains: reading filters, building
 * search text, matching one item, comparing two sort values, then paging. A listing leaves out
 * items whose creation time is blank, not a string or after the snapshot, narrows the rest by
 * search and filters, and sorts them with the id settling ties. A later page continues behind the
 * row named by its cursor, so that row must still be in the result and the order must repeat from
 * page to page.
 */
#include "routes/native_v1/lists/resource_list.h"

#include <gtest/gtest.h>

#include "routes/native_v1/request_frame/expect_validation.h"
#include "text/json_reader.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;

// The list in braces holds the names that sort_by accepts, and the refusal message gives them in
// this order. Without sort_by the items come by created_at, oldest first.
const ResourceListSpec kSpec{"created_at", "created_at", {"created_at", "name", "amount"}, false};

TEST(ResourceListFilters, ParsesOnlyAnArrayOfFilterObjects) {
    EXPECT_TRUE(parse_resource_list_filters(std::nullopt).empty());
    EXPECT_TRUE(parse_resource_list_filters(" \n").empty());
    EXPECT_TRUE(parse_resource_list_filters(" [] ").empty());

    // Parsing checks shape alone. The field keeps its spaces, which are trimmed when an item is
    // matched, the unknown member "extra" is ignored, and a null value_to counts as absent.
    auto filters = parse_resource_list_filters(
        R"([{"field":" name ","operator":"is","value":"A","extra":1},{"field":"d","operator":"between","value":"1","value_to":null}])");
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].field, " name ");
    EXPECT_FALSE(filters[1].value_to);

    const std::string deep = "[" + std::string(5000, '[') + std::string(5000, ']') + "]";
    // All of these give one message, whatever the cause. A number too large for a double refuses
    // the text even in the unused member "n", and so do a repeated member and anything that
    // follows the array.
    for (const std::string& bad : std::vector<std::string>{
             R"([{"field":"a","operator":"is","value":"b","n":1e400}])",
             deep,
             R"({"field":"a","operator":"is","value":"b"})",
             R"([1])",
             R"([{"field":"a","operator":"is"}])",
             R"([{"field":"a","operator":"is","value":3}])",
             R"([{"field":"a","operator":"between","value":"1","value_to":2}])",
             R"([{"field":"a","operator":"is","value":"b","value":"c"}])",
             R"([{"field":"a","operator":"is","value":"b"}] x)",
         }) {
        EXPECT_TRUE(raises_validation([&] { parse_resource_list_filters(bad); },
                                      "filters must be a valid JSON array", "filters"))
            << bad;
    }
}

TEST(ResourceListFilters, SortDirection) {
    // The second argument is the default, used when the direction is absent or blank. A given
    // direction is trimmed, read without regard to case and overrides the default either way.
    EXPECT_FALSE(resolve_resource_sort_direction(std::nullopt, false));
    EXPECT_TRUE(resolve_resource_sort_direction(" ", true));
    EXPECT_TRUE(resolve_resource_sort_direction("  DESC ", false));
    EXPECT_FALSE(resolve_resource_sort_direction("Asc", true));
    EXPECT_TRUE(raises_validation([] { resolve_resource_sort_direction("down", false); },
                                  "sort_dir must be asc or desc", "sort_dir"));
}

TEST(ResourceListFilters, SearchBlobCollectsValuesNotKeys) {
    // Members are walked by name, so a gives "1.5", b gives "two" and "true" with its null
    // skipped, c is blank and adds nothing, then d and e follow. Parts are trimmed and joined by
    // one space. Lower-casing is ASCII only, so "ÉtÉ" stays.
    json value = json::parse(R"({"b": [" Two ", null, true], "a": 1.5, "c": {"Key": "  "}, "d": "X", "e": " ÉtÉ AbC "})");
    EXPECT_EQ(value_search_blob(value), "1.5 two true x ÉtÉ abc");
}

// A stored text's search text is the tree's, whether its keys come in order or not, and
// whatever it holds; text the reader refuses has none.
TEST(ResourceListFilters, StoredJsonSearchBlobIsTheSearchTextOfTheTreeRead) {
    const std::string deep = std::string(600, '[') + "\"x\"" + std::string(600, ']');
    const std::vector<std::string> texts = {
        R"({"a":" One ","b":[{"c":"Two","d":null}],"e":"THREE"})",
        R"({"z":"last","a":"first"})",
        R"({"a":"kept once","a":"kept last"})",
        R"({"a":{"y":"inner y","x":"inner x"},"b":"after"})",
        R"({"amount":12.50,"count":3,"big":18446744073709551615,"negative":-2})",
        R"({"flag":true,"off":false,"none":null})",
        R"({"name":"\u00c9t\u00e9 \"quoted\"","tab":"\tpadded\n"})",
        R"(  "  Top Level  "  )",
        R"([" ", "", "\u00a0spaced\u00a0"])",
        R"({"a":"x"} trailing)",
        R"({"a":)",
        "",
        deep,
    };
    // The reference parses the text to a tree and takes the search text of that; a text that
    // cannot be read stands for an empty string. The trace is cut to 80 bytes because one entry is
    // over a thousand long.
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const std::optional<json> tree = parse_stored_json(text);
        EXPECT_EQ(stored_json_search_blob(text), tree ? value_search_blob(*tree) : std::string());
    }
    // These pin the answers themselves, since the loop would also pass if both routes were wrong
    // alike. Values come in key order, not as written, and the last of two equal keys wins. The
    // indexes are places in texts, so an entry inserted above them must move them.
    EXPECT_EQ(stored_json_search_blob(texts[1]), "first last");
    EXPECT_EQ(stored_json_search_blob(texts[2]), "kept last");
    EXPECT_EQ(stored_json_search_blob(texts[9]), "");
}

TEST(ResourceListFilters, MatchingOneItem) {
    const json item = json::parse(R"({
        "id": "i1", "name": "widget ", "tags": ["Red", "blue"], "amount": "12.50", "count": 3,
        "empty": "  ", "nothing": null, "date": "2024-03-05"})");
    // Text operators ignore case and outer spaces, and an array is searched as its joined values,
    // "red blue". Dates compare as text, which works because year, month and day have fixed
    // widths. Numeric operators go by value, so "12.50" equals "12.5". A missing or blank member
    // fails before, after and between quietly, but satisfies is_not.
    struct Case {
        const char* field;
        const char* op;
        const char* value;
        std::optional<std::string> value_to;
        bool matches;
    } cases[] = {
        {"name", "is", "WIDGET", {}, true},
        {" name ", " on ", "widget", {}, true},
        {"name", "is_not", "widget", {}, false},
        {"missing", "is_not", "x", {}, true},
        {"tags", "contains", "d bl", {}, true},  // across two elements
        {"tags", "contains", "BLUE", {}, true},
        {"date", "before", "2024-03-06", {}, true},
        {"date", "after", "2024-03-06", {}, false},
        {"empty", "before", "z", {}, false},
        {"nothing", "after", "a", {}, false},
        {"amount", "eq", "12.5", {}, true},
        {"amount", "gt", "12.49", {}, true},
        {"count", "lte", "3", {}, true},
        {"count", "lt", " 3 ", {}, false},
        {"amount", "between", "10", "13", true},
        {"amount", "between", "13", "10", false},  // bounds used as given
        {"date", "between", "2024-03-01", "2024-03-31", true},
        {"name", "between", "A", "Z", true},  // lower-cased value_to: "z"
        {"missing", "between", "a", "z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.op + " " + c.value);
        EXPECT_EQ(resource_item_matches_filter(item, {c.field, c.op, c.value, c.value_to}), c.matches);
    }
}

TEST(ResourceListFilters, MalformedFilters) {
    // Operators are trimmed but case-sensitive, so " on " passed above and "IS" is refused here. A
    // null member is an error for "gt", where before and after would just not match. An absent and
    // a blank value_to get the same message.
    const json item = json::parse(R"({"id": "i1", "name": "widget", "amount": "12.50", "nothing": null})");
    struct Case {
        ResourceListFilter filter;
        const char* message;
    } cases[] = {
        {{" ", "is", "x", {}}, "filters must include non-empty field and value"},
        {{"name", "is", "  ", {}}, "filters must include non-empty field and value"},
        {{"name", "IS", "x", {}}, "filters operator must be contains, is, is_not, on, before, after, between, eq, gt, "
                                  "gte, lt, or lte"},
        {{"nothing", "gt", "1", {}}, "gt filters require numeric fields"},
        {{"name", "eq", "1", {}}, "eq filters require numeric fields"},
        {{"amount", "gte", "ten", {}}, "gte filters require numeric values"},
        {{"amount", "between", "1", {" "}}, "between filters require value_to"},
        {{"amount", "between", "1", {}}, "between filters require value_to"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(raises_validation([&] { resource_item_matches_filter(item, c.filter); }, c.message, "filters"))
            << c.filter.field << " " << c.filter.op;
}

// Equivalent means equal for sorting, not identical: "10.0" and 10 tie, and so do " a " and "A".
// The id then has to settle the order. As plain text "10" would come before "9", and "B" before
// "a".
TEST(ResourceListSort, NullsFirstDecimalsByValueOtherwiseText) {
    auto order = [](const char* a, const char* b) {
        json x = json::parse(a), y = json::parse(b);
        return compare_json_sort_values(x.is_discarded() ? nullptr : &x, &y);
    };
    EXPECT_EQ(order("null", "\"a\""), std::weak_ordering::less);
    EXPECT_EQ(order("null", "null"), std::weak_ordering::equivalent);
    EXPECT_EQ(order("\"9\"", "\"10\""), std::weak_ordering::less);
    EXPECT_EQ(order("\"10.0\"", "10"), std::weak_ordering::equivalent);
    EXPECT_EQ(order("\"B\"", "\"a\""), std::weak_ordering::greater);
    EXPECT_EQ(order("\" a \"", "\"A\""), std::weak_ordering::equivalent);
    EXPECT_EQ(compare_json_sort_values(nullptr, nullptr), std::weak_ordering::equivalent);
}

// An omitted amount is stored as a JSON null, so the member is present but has no value.
json row(const char* id, json created_at, json name, json amount = nullptr) {
    return json{{"id", id}, {"created_at", created_at}, {"name", name}, {"amount", amount}};
}

CursorPageQuery list_query(std::uint64_t limit) {
    CursorPageQuery query;
    query.limit = limit;
    return query;
}

// Ids of every page of the chain.
std::vector<std::string> walk(const std::vector<json>& items, CursorPageQuery query) {
    std::vector<std::string> ids;
    for (int guard = 0; guard < 100; ++guard) {
        json page = maybe_paginated_resource_list_response(items, query, kSpec);
        for (const json& it : page["items"]) ids.push_back(it["id"]);
        if (!page["page"]["has_more"].get<bool>()) return ids;
        // query is this function's own copy, so the caller's query keeps the cursor it had and can
        // be sent again after the walk.
        query.cursor = page["page"]["next_cursor"].get<std::string>();
    }
    ADD_FAILURE() << "chain did not end";
    return ids;
}

// Five of these can be listed; x, y and z have creation times that are blank, not text or after
// the snapshot. The rest are out of order and include ties, "Alpha" with "alpha " and "9" with
// "9.0", as well as a null name and a null amount.
const std::vector<json> kItems = {
    row("e", "2024-01-05T00:00:00.000Z", "beta", "10"),
    row("a", "2024-01-01T00:00:00.000Z", "Alpha", "9"),
    row("d", "2024-01-04T00:00:00.000Z", nullptr, "9.0"),
    row("c", "2024-01-03T00:00:00.000Z", "alpha ", nullptr),
    row("b", "2024-01-02T00:00:00.000Z", "gamma", "-1"),
    row("x", "  ", "no creation time"),
    row("y", 5, "creation time not a string"),
    row("z", "9999-01-01T00:00:00.000Z", "created after the snapshot"),
};

TEST(ResourceList, SortsAndPagesEveryItemOnceWhateverTheLimit) {
    // Descending order is the exact mirror of ascending, ties included: the equal names a and c
    // come out as c, a. Nulls therefore move from the front to the back.
    struct Case {
        const char* sort_by;
        const char* sort_dir;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, nullptr, {"a", "b", "c", "d", "e"}},
        {"NAME", nullptr, {"d", "a", "c", "e", "b"}},  // null first, equal names by id
        {"name", " DESC ", {"b", "e", "c", "a", "d"}},
        {"amount", nullptr, {"c", "b", "a", "d", "e"}},  // 9 and 9.0 equal: by id
        {"amount", "desc", {"e", "d", "a", "b", "c"}},
    };
    for (const Case& c : cases) {
        // With a limit of 1 every tie and every null value becomes a cursor position. Each limit
        // must yield the same sequence, with no row lost or repeated at a page break.
        for (std::uint64_t limit : {1u, 2u, 4u, 100u}) {
            CursorPageQuery query = list_query(limit);
            if (c.sort_by) query.sort_by = c.sort_by;
            if (c.sort_dir) query.sort_dir = c.sort_dir;
            EXPECT_EQ(walk(kItems, query), c.expected) << (c.sort_by ? c.sort_by : "default") << " limit " << limit;
        }
    }
}

TEST(ResourceList, NullSortValueOnTheLastRowGivesAnEmptyPositionThatStillContinues) {
    CursorPageQuery query = list_query(1);
    query.sort_by = "name";
    // "d" has a null name and sorts first, so the token's key is empty. The id alone must mark it
    // as a position, or the next request would be taken for a first page and return "d" again.
    json page = maybe_paginated_resource_list_response(kItems, query, kSpec);
    ASSERT_EQ(page["items"][0]["id"], "d");
    CursorPageToken token = decode_cursor_token(page["page"]["next_cursor"].get<std::string>());
    EXPECT_EQ(token.last_timestamp, "");
    EXPECT_EQ(token.last_id, "d");
    EXPECT_EQ(token.total_count, 5u);
    query.cursor = page["page"]["next_cursor"].get<std::string>();
    EXPECT_EQ(maybe_paginated_resource_list_response(kItems, query, kSpec)["items"][0]["id"], "a");
}

TEST(ResourceList, SearchAndFiltersNarrowTheList) {
    CursorPageQuery query = list_query(100);
    // The search term is trimmed and lower-cased like the search text, so it is found in both
    // "Alpha" and "alpha ".
    query.search = "  ALPHA ";
    EXPECT_EQ(walk(kItems, query), (std::vector<std::string>{"a", "c"}));

    query.search = "created_at";  // keys are not searched
    EXPECT_TRUE(walk(kItems, query).empty());

    query.search.reset();
    query.filters = R"([{"field":"amount","operator":"gte","value":"9"}])";
    EXPECT_THROW(walk(kItems, query), ApiError);  // "c" has no amount: the whole request fails

    // "between" on a missing amount compares texts and fails quietly, so no item reaches
    // the second filter without one.
    query.filters =
        R"([{"field":"amount","operator":"between","value":"-5","value_to":"100"},{"field":"name","operator":"contains","value":"a"}])";
    // The first filter drops "c", whose amount is null, and keeps amounts from -1 to 10. Of the
    // rest, "alpha", "gamma" and "beta" contain an "a", while "d" has no name.
    EXPECT_EQ(walk(kItems, query), (std::vector<std::string>{"a", "b", "e"}));
}

TEST(ResourceList, MalformedFiltersSurfaceOnlyWhenAnItemReachesThem) {
    CursorPageQuery query = list_query(10);
    // Operators are checked when an item is matched and not when the filters are parsed, so an
    // empty list accepts this query.
    query.filters = R"([{"field":"name","operator":"nope","value":"x"}])";
    EXPECT_NO_THROW(maybe_paginated_resource_list_response({}, query, kSpec));
    EXPECT_THROW(maybe_paginated_resource_list_response(kItems, query, kSpec), ApiError);

    // An item stops at the first filter it fails. No name equals "none such", so the second filter
    // with its unknown operator is not reached.
    query.filters = R"([{"field":"name","operator":"is","value":"none such"},{"field":"name","operator":"nope","value":"x"}])";
    EXPECT_EQ(maybe_paginated_resource_list_response(kItems, query, kSpec)["items"].size(), 0u);
}

TEST(ResourceList, RefusesUnknownSortFieldsAndLostPositions) {
    CursorPageQuery query = list_query(2);
    // The id settles ties but is not among the names in kSpec, so it cannot be asked for.
    query.sort_by = "id";
    EXPECT_TRUE(raises_validation([&] { maybe_paginated_resource_list_response(kItems, query, kSpec); },
                                  "sort_by must be one of created_at, name, amount", "sort_by"));

    query.sort_by.reset();
    json page = maybe_paginated_resource_list_response(kItems, query, kSpec);
    // The first page is a, b, so the cursor names "b". Once that row is gone its place cannot be
    // found, and the request is refused instead of restarting or guessing where to go on.
    query.cursor = page["page"]["next_cursor"].get<std::string>();
    std::vector<json> without_b;
    for (const json& it : kItems)
        if (it["id"] != "b") without_b.push_back(it);
    EXPECT_TRUE(raises_validation([&] { maybe_paginated_resource_list_response(without_b, query, kSpec); },
                                  "cursor does not match the current result set", "cursor"));
}

TEST(ResourceList, TotalStaysFixedAndNewItemsStayOutOfTheChain) {
    CursorPageQuery query = list_query(2);
    // The first page gives out a and b and fixes both the total of 5 and the snapshot for the rest
    // of the chain.
    json first = maybe_paginated_resource_list_response(kItems, query, kSpec);
    EXPECT_EQ(first["page"]["total_count"], 5);

    std::vector<json> grown = kItems;
    grown.push_back(row("f", "2024-01-06T00:00:00.000Z", "older than the snapshot"));
    grown.push_back(row("g", "9000-01-01T00:00:00.000Z", "created after the chain began"));
    query.cursor = first["page"]["next_cursor"].get<std::string>();
    std::vector<std::string> rest = walk(grown, query);
    // "f" was created before the snapshot and sorts behind the position, so it joins the chain,
    // while "g" is later than the snapshot and stays out.
    EXPECT_EQ(rest, (std::vector<std::string>{"c", "d", "e", "f"}));
    json again = maybe_paginated_resource_list_response(grown, query, kSpec);
    // Six items now qualify, but the answer still says 5 because the total is read from the token.
    EXPECT_EQ(again["page"]["total_count"], 5);
}

}  // namespace
}  // namespace corvane
