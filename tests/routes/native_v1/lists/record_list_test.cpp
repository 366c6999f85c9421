/*
 * Checks that listing typed records through a table of fields gives the same answers as listing
 * their JSON items. The records go down two routes, as_json for the reference and RecordListSource
 * for the side under test, and both end in maybe_paginated_resource_list_response with the same
 * query and spec. Search text, filters, sorting and cursors must therefore agree on every page.
 */
#include "routes/native_v1/lists/record_list.h"

#include <gtest/gtest.h>

#include "error/api_error.h"

namespace corvane {
namespace {

using nlohmann::json;

struct Item {
    std::string id;
    std::string code;
    std::string name;
    bool active = true;
    std::int64_t count = 0;
    std::string created_at;
    std::optional<std::string> balance;
};

// Listed by member name, the order in which nlohmann::json walks an object. The order shows in the
// search text, where neighbouring values are joined, so a new field belongs at its sorted place.
constexpr RecordField<Item> kItemFields[] = {
    {"active", [](const Item& i) { return RecordValue::of_bool(i.active); }},
    {"balance", [](const Item& i) { return RecordValue::of_optional_text(i.balance); }},
    {"code", [](const Item& i) { return RecordValue::of_text(i.code); }},
    {"count", [](const Item& i) { return RecordValue::of_integer(i.count); }},
    {"created_at", [](const Item& i) { return RecordValue::of_text(i.created_at); }},
    {"id", [](const Item& i) { return RecordValue::of_text(i.id); }},
    {"name", [](const Item& i) { return RecordValue::of_text(i.name); }},
};

const ResourceListSpec kRecordSpec{"created_at", "code", {"code", "name", "count", "balance"}, false};

// The rows hold the awkward cases: "id-2" and "id-5" share a code and need the id to settle their
// order, "id-4" has a code that is no number and a blank name, and two balances are absent. "id-6"
// has a blank creation time and "id-7" one far ahead.
std::vector<Item> items() {
    return {
        {"id-3", "100", " Bank  Main ", true, 4, "2026-01-01T00:00:00.000Z", "12.50"},
        {"id-1", "20", "Travel", false, 0, "2026-01-02T00:00:00.000Z", std::nullopt},
        {"id-2", "3", "travel costs", true, -7, "2026-01-03T00:00:00.000Z", "-3.10"},
        {"id-5", "3", "Tied code", true, 2, "2026-01-04T00:00:00.000Z", "0.00"},
        {"id-4", "ABC", "   ", true, 12, "2026-01-05T00:00:00.000Z", std::nullopt},
        {"id-6", "7", "No snapshot", true, 1, "  ", std::nullopt},
        {"id-7", "8", "Later than the snapshot", true, 1, "2099-01-01T00:00:00.000Z", std::nullopt},
    };
}

std::vector<json> as_json(const std::vector<Item>& records) {
    std::vector<json> out;
    for (const Item& record : records) out.push_back(record_to_json<Item>(record, kItemFields));
    return out;
}

TEST(RecordList, ItemsAreTheRecordsScalarMembers) {
    // This record has no balance, and the expected object has no such member: an absent optional
    // is left out, not written as null.
    json item = record_to_json<Item>(items()[1], kItemFields);
    EXPECT_EQ(item, json::parse(R"({"active": false, "code": "20", "count": 0, "created_at":
        "2026-01-02T00:00:00.000Z", "id": "id-1", "name": "Travel"})"));
}

TEST(RecordList, SearchTextIsTheItemsSearchBlob) {
    const std::vector<Item> records = items();
    RecordListSource<Item> source(records, kItemFields);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(source.search_blob(i), value_search_blob(record_to_json<Item>(records[i], kItemFields))) << i;
}

// Every query shapes the records exactly as it shapes their ready JSON items, page after page.
TEST(RecordList, ShapesLikeTheJsonItemList) {
    const std::vector<Item> records = items();
    struct Query {
        std::optional<std::string> search, filters, sort_by, sort_dir;
    };
    // For "id-3" the search text starts "true 12.50 100 4", so "100 4" matches across the end of
    // code and the start of count. That works on both routes only if they join the same values in
    // the same order.
    const Query queries[] = {
        {},
        {"travel", {}, {}, {}},
        {"100 4", {}, {}, {}},  // spans two members
        {{}, R"([{"field":"count","operator":"gte","value":"0"}])", "count", "desc"},
        {{}, R"([{"field":"balance","operator":"is","value":"12.50"}])", {}, {}},
        {{}, R"([{"field":"name","operator":"contains","value":"TRAVEL"}])", "name", {}},
        {{}, {}, "balance", "desc"},
        {" ", R"([{"field":"active","operator":"is_not","value":"false"}])", "code", "asc"},
    };
    for (const Query& q : queries) {
        // A limit of 1 makes each row the position of a cursor, including both rows with the code
        // "3". The query is built afresh for each limit so that no cursor is carried over.
        for (std::uint64_t limit : {1u, 2u, 3u, 100u}) {
            CursorPageQuery page;
            page.limit = limit;
            page.search = q.search;
            page.filters = q.filters;
            page.sort_by = q.sort_by;
            page.sort_dir = q.sort_dir;
            for (int pages = 0; pages < 10; ++pages) {
                json expected = maybe_paginated_resource_list_response(as_json(records), page, kRecordSpec);
                json got = maybe_paginated_resource_list_response(RecordListSource<Item>(records, kItemFields), page,
                                                                  kRecordSpec);
                // Taken before the erasing below. The cursor of the reference side drives both
                // routes, so from the second page on they share one snapshot and can be compared
                // whole.
                json next = expected["page"]["next_cursor"];
                // The two calls read the clock separately and may differ by a millisecond.
                // next_cursor has to go as well, since the snapshot is encoded inside it.
                if (pages == 0) {
                    // The first page takes its snapshot from the clock; later ones from the cursor.
                    for (json* answer : {&got, &expected}) {
                        (*answer)["page"].erase("snapshot");
                        (*answer)["page"].erase("next_cursor");
                    }
                }
                ASSERT_EQ(got, expected) << "search " << q.search.value_or("-") << " filters "
                                         << q.filters.value_or("-") << " limit " << limit << " page " << pages;
                if (!expected["page"]["has_more"].get<bool>()) break;
                page.cursor = next.get<std::string>();
            }
        }
    }
}

TEST(RecordList, RefusesAsTheJsonItemListDoes) {
    const std::vector<Item> records = items();
    CursorPageQuery page;
    // "gt" needs a numeric member and the names are text. The second filter has a blank field
    // name. Both errors arise while records are being matched, so the list must not be empty.
    page.filters = R"([{"field":"name","operator":"gt","value":"1"}])";
    EXPECT_THROW(maybe_paginated_resource_list_response(RecordListSource<Item>(records, kItemFields), page, kRecordSpec),
                 ApiError);
    page.filters = R"([{"field":" ","operator":"is","value":"1"}])";
    EXPECT_THROW(maybe_paginated_resource_list_response(RecordListSource<Item>(records, kItemFields), page, kRecordSpec),
                 ApiError);
}

}  // namespace
}  // namespace corvane
