/*
 * Exercises cursor paging from the token up: its text form, the page state resolved from a query,
 * whole chains of pages over items in memory, the finalisers that wrap rows already selected, and
 * the count query. A chain carries its state in the cursor. The first page fixes the snapshot and
 * the total, and the token hands both on together with the key and id of the last row given out.
 * Rows are ordered by key and then by id, so a position needs both values. Helpers build the
 * queries, payloads and items, and walk_items follows next_cursor until a chain ends.
 */
#include "routes/native_v1/lists/cursor_page.h"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/crypto.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;

// Encodes any text as an unpadded base64url cursor without going through encode_cursor_token, so a
// payload with a wrong version, a missing member or a repeated name can reach the decoder.
std::string token_text(const std::string& json_text) { return crypto::base64_url_nopad_encode(json_text); }

// An omitted limit stays absent in the query, which is different from 0: absent resolves to 100,
// while 0 is raised to 1.
CursorPageQuery with_cursor(std::optional<std::string> cursor, std::optional<std::uint64_t> limit = std::nullopt) {
    CursorPageQuery query;
    query.cursor = std::move(cursor);
    query.limit = limit;
    return query;
}

TEST(CursorToken, IsWrittenWithItsFieldsInOrderAndReadBack) {
    std::string text = encode_cursor_token({2, "2025-01-31T09:05:00.123Z", "k", "id-1", 42});
    // The decoded text is compared byte for byte, so member order and the lack of spaces are part
    // of what is checked, not just the values.
    EXPECT_EQ(crypto::base64_url_nopad_decode(text),
              R"({"v":2,"snapshot":"2025-01-31T09:05:00.123Z","last_timestamp":"k","last_id":"id-1","total_count":42})");
    CursorPageToken token = decode_cursor_token(text);
    EXPECT_EQ(token.snapshot, "2025-01-31T09:05:00.123Z");
    EXPECT_EQ(token.last_timestamp, "k");
    EXPECT_EQ(token.last_id, "id-1");
    EXPECT_EQ(token.total_count, 42u);

    // An empty last_timestamp is a legal position, and an absent total is written as null instead
    // of being left out. The decoder accepts both forms, as the last two cases of the next test
    // show.
    EXPECT_EQ(crypto::base64_url_nopad_decode(encode_cursor_token({2, "s", "", "i", std::nullopt})),
              R"({"v":2,"snapshot":"s","last_timestamp":"","last_id":"i","total_count":null})");
}

// The two messages mark two stages. Text that is not unpadded base64url fails first: padding, the
// "+" and "/" of the standard alphabet, or a lone character, whose 6 bits cannot fill a byte.
// Decoded bytes that are not an acceptable payload fail second. Unknown members are ignored, as
// "x":[1] is, yet they must still be readable: 1e400 overflows a double and 5000 nested arrays go
// too deep, so either refuses the whole token.
TEST(CursorToken, RefusesAnythingButOneWellFormedToken) {
    const char* kBase64 = "cursor must be a valid base64url token";
    const char* kPayload = "cursor payload is invalid";
    struct Case {
        std::string cursor;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","total_count":3})") + "=", kBase64},
        {"ab+c", kBase64},
        {"ab/c", kBase64},
        {"a", kBase64},
        {"", kPayload},  // no bytes at all
        {token_text("not json"), kPayload},
        {token_text("[2,\"s\",\"t\",\"i\",3]"), kPayload},
        {token_text(R"({"v":3,"snapshot":"s","last_timestamp":"t","last_id":"i"})"), kPayload},
        {token_text(R"({"v":0,"snapshot":"s","last_timestamp":"t","last_id":"i"})"), kPayload},
        {token_text(R"({"v":2.0,"snapshot":"s","last_timestamp":"t","last_id":"i"})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"","last_timestamp":"t","last_id":"i"})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":""})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_id":"i"})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":null,"last_id":"i"})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","total_count":-1})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","x":1e400})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","x":)" + std::string(5000, '[') +
                    std::string(5000, ']') + "}"),
         kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","total_count":"3"})"), kPayload},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i"} {})"), kPayload},
        // The DOM reader would keep the second id silently.
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","last_id":"j"})"), kPayload},
        {token_text(R"({"v":1,"snapshot":"s","last_timestamp":"","last_id":"i"})"), nullptr},
        {token_text(R"({"v":2,"snapshot":"s","last_timestamp":"t","last_id":"i","total_count":null,"x":[1]} )"), nullptr},
    };
    // Each refusal must carry the field name "cursor" as well as its message. The two accepted
    // cases cover version 1 with an empty last_timestamp, and version 2 with a null total, an
    // extra member and a trailing space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        if (c.message)
            EXPECT_TRUE(raises_validation([&] { decode_cursor_token(c.cursor); }, c.message, "cursor"));
        else
            EXPECT_NO_THROW(decode_cursor_token(c.cursor));
    }
}

// The result stays within 1 to 500 and an out-of-range limit is adjusted, not refused. UINT64_MAX
// becoming 500 shows that the cap holds at the top of the type without wrapping.
TEST(CursorPageState, LimitIsDefaultedRaisedToOneAndCapped) {
    struct Case {
        std::optional<std::uint64_t> requested;
        std::uint64_t expected;
    } cases[] = {{std::nullopt, 100}, {0, 1}, {1, 1}, {500, 500}, {501, 500}, {UINT64_MAX, 500}};
    for (const Case& c : cases)
        EXPECT_EQ(resolve_cursor_page_state(with_cursor(std::nullopt, c.requested)).limit, c.expected);
}

TEST(CursorPageState, FirstPageTakesTheSnapshotNowAndLaterPagesTheToken) {
    CursorPageState first = resolve_cursor_page_state(with_cursor(std::nullopt));
    // The clock decides the value, so just the form can be checked: UTC with exactly three
    // decimals. Such fixed-width text sorts in time order.
    EXPECT_TRUE(std::regex_match(first.snapshot, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << first.snapshot;
    EXPECT_FALSE(first.has_position());
    EXPECT_FALSE(first.total_count);

    // Snapshot, position and total come from the token, but the limit comes from the new request,
    // so a client may change its page size in the middle of a chain.
    CursorPageState next =
        resolve_cursor_page_state(with_cursor(encode_cursor_token({2, "2020-01-01T00:00:00.000Z", "", "x", 9}), 3));
    EXPECT_EQ(next.snapshot, "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(next.last_timestamp, "");
    EXPECT_EQ(next.last_id, "x");
    EXPECT_EQ(next.total_count, 9u);
    EXPECT_EQ(next.limit, 3u);
}

TEST(CursorPageState, PageModeIsRefusedUnlessBlankAndBeforeTheCursor) {
    // The last entry is the UTF-8 form of U+2003, an em space, so blank here covers Unicode white
    // space and not just the ASCII kind.
    for (const char* blank : {"", "  ", "\xE2\x80\x83"}) {
        CursorPageQuery query;
        query.page_mode = blank;
        EXPECT_NO_THROW(resolve_cursor_page_state(query)) << blank;
    }
    // Both fields are bad here, since "!!" is not base64url either. Getting the page_mode error
    // shows that this field is checked before the cursor is decoded.
    CursorPageQuery query;
    query.page_mode = "cursor";
    query.cursor = "!!";
    EXPECT_TRUE(raises_validation([&] { resolve_cursor_page_state(query); },
                                  "page_mode is not supported; use limit and cursor", "page_mode"));
}

// A string is trimmed and its ASCII letters are lower-cased, which is why "ÄBC" keeps its first
// letter and becomes "Äbc". Arrays and objects are written as compact JSON and that text is
// lower-cased whole, keys included. Spaces inside a nested string survive, so {"B": " X "} gives
// {"b":" x "}.
TEST(CursorPageState, CanonicalSortValues) {
    struct Case {
        const char* json_text;  // nullptr: absent
        const char* expected;
    } cases[] = {
        {nullptr, ""},
        {"null", ""},
        {"true", "true"},
        {"12", "12"},
        {"-1.5", "-1.5"},
        {R"("  Hello World\t")", "hello world"},
        {R"("ÄBC")", "Äbc"},
        {R"(["A", 1])", R"(["a",1])"},
        {R"({"B": " X "})", R"({"b":" x "})"},
    };
    for (const Case& c : cases) {
        std::optional<json> value;
        if (c.json_text) value = json::parse(c.json_text);
        // An absent value goes in as a null pointer and a JSON null as a pointer to a null value.
        // Both must give the empty string, so they share one sort position.
        EXPECT_EQ(canonical_cursor_sort_value(value ? &*value : nullptr), c.expected) << (c.json_text ? c.json_text : "absent");
    }
}

json item(const char* id, const char* key) { return json{{"id", id}, {"created_at", key}}; }

// With creation_time a single member both orders the rows and is held against the snapshot. With
// business_date the first member orders the rows and the second is the one held against the
// snapshot.
constexpr PagedItemKey kCreated = PagedItemKey::creation_time("created_at");
constexpr PagedItemKey kPostingDate = PagedItemKey::business_date("posting_date", "created_at");

// Ids of every page of a chain over `items`, following next_cursor; checks the page object.
std::vector<std::string> walk_items(const std::vector<json>& items, std::uint64_t limit, std::uint64_t* total = nullptr,
                                    PagedItemKey key = kCreated) {
    std::vector<std::string> ids;
    CursorPageQuery query = with_cursor(std::nullopt, limit);
    // The bound turns a cursor that fails to advance into a test failure instead of an endless
    // loop. The longest chain walked here has five pages.
    for (int guard = 0; guard < 100; ++guard) {
        json page = maybe_paginated_items_response(items, query, key);
        for (const json& it : page["items"]) ids.push_back(it["id"]);
        EXPECT_EQ(page["page"]["returned"], page["items"].size());
        // Overwritten on each page, so the caller sees the total of the last page, which has
        // travelled through every cursor of the chain.
        if (total) *total = page["page"]["total_count"];
        if (!page["page"]["has_more"].get<bool>()) {
            EXPECT_TRUE(page["page"]["next_cursor"].is_null());
            return ids;
        }
        query.cursor = page["page"]["next_cursor"].get<std::string>();
    }
    ADD_FAILURE() << "chain did not end";
    return ids;
}

TEST(PaginatedItems, PagesByKeyThenIdAndLeavesOutKeysAfterTheSnapshot) {
    // Three rows share one key, so their order a, c, d comes from the id alone. "b" has a bare
    // date and sorts first, and "z" lies after the snapshot, so it is neither listed nor counted.
    std::vector<json> items = {
        item("c", "2024-01-02T00:00:00.000Z"), item("a", "2024-01-02T00:00:00.000Z"),
        item("b", "2024-01-01"),               item("z", "9999-12-31T00:00:00.000Z"),
        item("d", "2024-01-02T00:00:00.000Z"), item("e", "2024-01-03T10:00:00.000Z"),
    };
    std::uint64_t total = 0;
    // A limit of 2 gives pages b a, c d and e, and 3 gives b a c and d e, so page breaks fall
    // inside the group of equal keys. With 1 every row ends a page, 5 fits exactly and 6 leaves
    // room.
    for (std::uint64_t limit : {1u, 2u, 3u, 5u, 6u}) {
        EXPECT_EQ(walk_items(items, limit, &total), (std::vector<std::string>{"b", "a", "c", "d", "e"})) << limit;
        EXPECT_EQ(total, 5u);
    }
}

// A posting date far ahead of today is still part of every chain; what a chain leaves out is
// a row created after its snapshot, when its creation text is a time at all.
TEST(PaginatedItems, BusinessDateKeysListEveryDateAndLeaveOutOnlyRowsCreatedLater) {
    // A null created_at leaves the member out of the row altogether, which is how "unstamped"
    // comes to have no creation time.
    auto dated = [](const char* id, const char* posting_date, json created_at) {
        json row{{"id", id}, {"posting_date", posting_date}};
        if (!created_at.is_null()) row["created_at"] = std::move(created_at);
        return row;
    };
    const std::vector<json> items = {
        dated("future", "9999-12-31", "2024-01-01T00:00:00.000Z"),
        dated("past", "2020-01-01", "2024-01-01T00:00:00.000Z"),
        dated("later", "2021-06-30", "9999-01-01T00:00:00.000Z"),
        dated("untold", "2030-01-01", "t"),
        dated("unstamped", "2030-01-01", nullptr),
    };
    std::uint64_t total = 0;
    for (std::uint64_t limit : {1u, 2u, 4u, 5u}) {
        // "later" is dropped because it was created after the snapshot, although its posting date
        // is in range. The creation text "t" is no time and "unstamped" has none, so neither can
        // be ruled out and both stay. They share a posting date and so are ordered by id.
        EXPECT_EQ(walk_items(items, limit, &total, kPostingDate),
                  (std::vector<std::string>{"past", "unstamped", "untold", "future"}))
            << limit;
        EXPECT_EQ(total, 4u);
    }
    // A later page of a chain started in 2024 leaves out a row created since.
    std::vector<json> grown = items;
    grown.push_back(dated("added", "2031-01-01", "2024-07-01T00:00:00.000Z"));
    // The token is written by hand to place the snapshot between the creation of "past" and that
    // of "added". By its posting date "added" would follow the position, so its creation time is
    // what keeps it out.
    const std::string cursor = encode_cursor_token({2, "2024-06-01T00:00:00.000Z", "2020-01-01", "past", 4});
    const json page = maybe_paginated_items_response(grown, with_cursor(cursor, 10), kPostingDate);
    std::vector<std::string> ids;
    for (const json& row : page["items"]) ids.push_back(row["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"unstamped", "untold", "future"}));
    EXPECT_EQ(page["page"]["total_count"], 4);
}

TEST(PaginatedItems, ExactlyOnePageHasNoMoreAndTheEnvelopeReadsInKeyOrder) {
    std::vector<json> items = {item("a", "2024-01-01"), item("b", "2024-01-02")};
    json page = maybe_paginated_items_response(items, with_cursor(std::nullopt, 2), kCreated);
    // nlohmann::json keeps object members sorted by name, so the dumped text has a fixed order and
    // one pattern can cover the whole envelope. The snapshot varies from run to run and is matched
    // loosely.
    std::string text = page.dump();
    std::regex shape(R"(\{"items":\[.*\],"page":\{"has_more":false,"limit":2,"mode":"cursor","next_cursor":null,)"
                     R"("returned":2,"snapshot":"[^"]+","total_count":2\}\})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(PaginatedItems, TotalAndSnapshotComeFromTheTokenOnLaterPages) {
    std::vector<json> items = {item("a", "2024-01-01"), item("b", "2024-01-02"), item("c", "2024-01-03")};
    // The total of 77 matches nothing in the three items, so finding it in the answer proves that
    // later pages do not count again.
    std::string cursor = encode_cursor_token({2, "2024-01-02T12:00:00.000Z", "2024-01-01", "a", 77});
    json page = maybe_paginated_items_response(items, with_cursor(cursor, 10), kCreated);
    ASSERT_EQ(page["items"].size(), 1u);  // "c" lies after the chain's snapshot
    EXPECT_EQ(page["items"][0]["id"], "b");
    EXPECT_EQ(page["page"]["total_count"], 77);
    EXPECT_EQ(page["page"]["snapshot"], "2024-01-02T12:00:00.000Z");
}

// Both items fit on one page and no cursor is written, yet the bad one is still reported, because
// key and id are needed to order the rows. A null key and a numeric id count as missing. The
// status is 500 since the fault lies in the row and not in the request.
TEST(PaginatedItems, EveryItemNeedsStringKeyAndId) {
    auto run = [](std::vector<json> items) {
        maybe_paginated_items_response(std::move(items), with_cursor(std::nullopt), kCreated);
    };
    try {
        run({item("a", "2024-01-01"), json{{"id", "b"}, {"created_at", nullptr}}});
        ADD_FAILURE() << "accepted an item without key";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "missing created_at on paginated item");
        EXPECT_EQ(e.status(), 500);
    }
    try {
        run({json{{"id", 7}, {"created_at", "2024-01-01"}}});
        ADD_FAILURE() << "accepted an item without string id";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "missing id on paginated item");
    }
}

TEST(KeysetFinaliser, ChecksTheLastKeptRowOnlyWhenMoreFollow) {
    CursorPageState state;
    state.limit = 2;
    state.snapshot = "2024-01-01T00:00:00.000Z";
    // Three rows under a limit of 2: the extra row is the sign that more follow. It is cut off,
    // and the second row, the last one kept, has to supply the key and id for the next cursor.
    std::vector<json> rows = {json{{"id", "a"}, {"at", "1"}}, json{{"id", "b"}}, json{{"id", "c"}, {"at", "3"}}};
    try {
        finalize_cursor_page_response(rows, state, "at", 3);
        ADD_FAILURE() << "accepted a last row without position";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "missing at on page item");
    }
    rows[1]["at"] = "2";
    rows[1]["id"] = nullptr;
    try {
        finalize_cursor_page_response(rows, state, "at", 3);
        ADD_FAILURE() << "accepted a last row without id";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "missing id on page item");
    }
    rows[1]["id"] = "b";
    // With both members restored, the token must hold the position of "b" and not of the extra row
    // "c", along with the total passed in and the state's snapshot.
    json page = finalize_cursor_page_response(rows, state, "at", 3);
    EXPECT_EQ(page["items"].size(), 2u);
    CursorPageToken token = decode_cursor_token(page["page"]["next_cursor"].get<std::string>());
    EXPECT_EQ(token.last_timestamp, "2");
    EXPECT_EQ(token.last_id, "b");
    EXPECT_EQ(token.total_count, 3u);
    EXPECT_EQ(token.snapshot, state.snapshot);

    // Two rows under a limit of two: the last page, nothing checked.
    json last = finalize_cursor_page_response({json::object(), json::object()}, state, "at", 2);
    EXPECT_FALSE(last["page"]["has_more"].get<bool>());
}

TEST(KeysetFinaliser, TextFormWritesThePageTheTreeFormWrites) {
    CursorPageState state;
    state.limit = 2;
    state.snapshot = "2024-01-01T00:00:00.000Z";
    // The first row has a quote inside a string, so the texts contain an escape that the text form
    // must carry over without escaping it again.
    const std::vector<json> rows = {json{{"id", "a"}, {"b", "x\"y"}}, json{{"id", "b"}, {"a", 1}}, json{{"id", "c"}}};
    // The full list is passed for every row count, so with two, one or no rows there are more
    // positions than rows. Both forms receive the same list.
    const std::vector<KeysetPosition> positions = {{"1", "a"}, {"2", "b"}, {"3", "c"}};
    // More rows than the limit (a next cursor), exactly the limit, one row, none.
    for (size_t count : {3u, 2u, 1u, 0u}) {
        SCOPED_TRACE(count);
        const std::vector<json> kept(rows.begin(), rows.begin() + count);
        std::vector<std::string> texts;
        for (const json& row : kept) texts.push_back(write_json_text(row));
        EXPECT_EQ(finalize_keyset_page_text(texts, positions, state, 7),
                  write_json_text(finalize_keyset_page(kept, positions, state, 7)));
    }
}

TEST(QueryCount, MapsFailuresToInternalErrors) {
    db::Connection conn(":memory:");
    // The values are bound to the placeholders and the sum comes back as the count. Below, -1 is
    // refused because a count is unsigned and would otherwise turn into a huge number.
    EXPECT_EQ(query_count(conn, "SELECT ? + ?", {SqlValue(std::int64_t{2}), SqlValue(std::int64_t{3})}), 5u);
    try {
        query_count(conn, "SELECT -1", {});
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "count query returned an invalid value");
    }
    try {
        // The in-memory database has no tables, so SQLite itself refuses this statement. Its
        // message is kept behind the "database error: " prefix.
        query_count(conn, "SELECT COUNT(*) FROM missing_table", {});
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "database error: no such table: missing_table");
        EXPECT_EQ(e.status(), 500);
    }
}

}  // namespace
}  // namespace corvane
