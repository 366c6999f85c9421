/*
 * Runs the audit-log query reader and the page builder directly on a database, with no server
 * between. Events are inserted by plain SQL with chosen ids and times, a raw query string is
 * parsed and answered as JSON, and most checks look at the ids that come back. Longer tests follow
 * next_cursor from page to page and check that the snapshot taken by the first page fixes both the
 * rows and the total of the whole chain. The database is a member of the fixture, so each test
 * starts from its own.
 */
#include "routes/native_v1/audit_log/audit_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/request_frame/expect_validation.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;

constexpr const char* kBook = "book-1";

// The defaults describe a complete row, so a test names just the fields it is about. Designated
// initializers must follow the order of declaration here.
struct Event {
    std::string id;
    std::optional<std::string> book_id = kBook;
    std::string entity_type = "invoice";
    std::string entity_id = "inv-1";
    std::string action = "create";
    std::optional<std::string> performed_by = "authorized-client";
    std::string performed_at = "2024-01-01T00:00:00.000Z";
    std::optional<std::string> request_id = "req-1";
    std::optional<std::string> agent_id = "authorized-client";
    std::optional<std::string> before_json = std::nullopt;
    std::optional<std::string> after_json = R"({"a":1})";
};

class AuditLogListTest : public ::testing::Test {
protected:
    // Going round write_audit lets a test choose the id and time. An empty optional is stored as
    // SQL NULL. The values are bound in the order of the column list, which differs from the order
    // of the fields in Event.
    void add(const Event& e) {
        db.conn
            ->prepare(R"(INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                         request_id, agent_id, performed_by, performed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))")
            .bind_all(e.id, e.book_id, e.entity_type, e.entity_id, e.action, e.before_json, e.after_json, e.request_id,
                      e.agent_id, e.performed_by, e.performed_at)
            .run();
    }

    // Reading the query and building the page both happen in this call, so a refusal from either
    // reaches the caller as an exception.
    json page(const std::string& raw_query) { return audit_log_page(*db.conn, kBook, read_audit_log_query(raw_query)); }

    // The page is kept in a named variable because a loop over page(raw_query)["items"] would walk
    // a reference into a temporary that is already gone.
    std::vector<std::string> ids(const std::string& raw_query) {
        std::vector<std::string> out;
        const json result = page(raw_query);
        for (const json& event : result["items"]) out.push_back(event["id"]);
        return out;
    }

    testing::FrameDatabase db;
};

TEST_F(AuditLogListTest, EventKeepsStoredStatesAsTextsInKeyOrder) {
    Event e{.id = "e1"};
    e.performed_by.reset();
    e.request_id.reset();
    add(e);
    const json result = page("");
    ASSERT_EQ(result["items"].size(), 1u);
    // The stored state comes back as a string with its quotes escaped, not as an object. Missing
    // values are written as null instead of being left out.
    EXPECT_EQ(result["items"][0].dump(),
              R"({"action":"create","after_json":"{\"a\":1}","agent_id":"authorized-client","before_json":null,)"
              R"("book_id":"book-1","entity_id":"inv-1","entity_type":"invoice","id":"e1",)"
              R"("performed_at":"2024-01-01T00:00:00.000Z","performed_by":null,"request_id":null})");
}

TEST_F(AuditLogListTest, OldestFirstWithTiesByIdAndReversedWhenDescending) {
    add({.id = "b", .performed_at = "2024-01-02T00:00:00.000Z"});
    add({.id = "c", .performed_at = "2024-01-01T00:00:00.000Z"});
    add({.id = "a", .performed_at = "2024-01-02T00:00:00.000Z"});
    add({.id = "d", .book_id = "book-2"});
    add({.id = "e", .book_id = std::nullopt});  // a workspace change belongs to no book's log
    // c has the earliest time, a and b share the later one and are ordered by id, though b was
    // inserted first.
    EXPECT_EQ(ids(""), (std::vector<std::string>{"c", "a", "b"}));
    // A plus sign decodes to a space, so the value is trimmed and its case ignored. Descending
    // reverses the ids within a tie too: b comes before a.
    EXPECT_EQ(ids("sort_dir=+DESC+&sort_by=PERFORMED_AT"), (std::vector<std::string>{"b", "a", "c"}));
    // A blank sort parameter counts as not given and leaves the default order.
    EXPECT_EQ(ids("sort_by=%20&sort_dir="), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(AuditLogListTest, FiltersAndSearch) {
    add({.id = "void-1", .entity_id = "INV-9", .action = "void", .performed_by = "reconciler-7", .request_id = "idem:k1"});
    // A row without a performer is found under "system", by the performed_by filter as well as by
    // the search.
    add({.id = "sys-null", .entity_type = "book", .action = "update", .performed_by = std::nullopt});
    // The percent sign stands in a searched field here and in before_json of the next row, so
    // search=50%25 must find this row alone.
    add({.id = "sys-upper", .performed_by = "SYSTEM", .agent_id = "50% agent"});
    add({.id = "client", .entity_type = "receipt", .before_json = R"({"needle":"50%"})"});
    // Filters match the whole value and the search a part of it, both without regard to case. The
    // last three cases find nothing: the book id is not searched, a search and a filter must both
    // hold, and an underscore is a plain character, not a wildcard.
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    } cases[] = {
        {"action=+Void+", {"void-1"}},
        {"entity_id=inv-9", {"void-1"}},
        {"entity_type=RECEIPT", {"client"}},
        {"performed_by=System", {"sys-null", "sys-upper"}},
        {"performed_by=authorized-client", {"client"}},
        {"performed_by=%20", {"client", "sys-null", "sys-upper", "void-1"}},
        {"event_id=SYS-UPPER", {"sys-upper"}},
        {"search=50%25", {"sys-upper"}},  // literal percent; stored states are not searched
        {"search=system", {"sys-null", "sys-upper"}},
        {"search=IDEM:K", {"void-1"}},
        {"search=book-1", {}},
        {"search=vo&action=update", {}},
        {"search=_", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got = ids(c.query);
        // The table lists its ids in alphabetical order, so the outcome does not depend on the
        // order of the list.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

TEST_F(AuditLogListTest, RefusalsInTheOrderOfTheSteps) {
    // Where a query has two faults, the message shows which check comes first: page_mode before
    // the cursor, the cursor before sort_dir, and sort_by before sort_dir.
    struct Case {
        const char* query;
        const char* message;
        const char* field_path;
    } cases[] = {
        {"sort_dir=down", "sort_dir must be asc or desc", "sort_dir"},
        {"sort_by=id&sort_dir=down", "sort_by must be performed_at", "sort_by"},
        {"cursor=%3D%3D&sort_dir=down", "cursor must be a valid base64url token", "cursor"},
        {"page_mode=cursor&cursor=bad", "page_mode is not supported; use limit and cursor", "page_mode"},
        {"cursor=", "cursor payload is invalid", "cursor"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(raises_validation([&] { page(c.query); }, c.message, c.field_path)) << c.query;
}

TEST_F(AuditLogListTest, PagesKeepTheirTotalWhileNewEventsAreWritten) {
    // With one time for all five, the id alone must carry the position from page to page. Pages of
    // two give e1 e2, e3 e4 and e5.
    for (const char* id : {"e1", "e2", "e3", "e4", "e5"}) add({.id = id, .performed_at = "2024-01-01T00:00:00.000Z"});
    json first = page("limit=2");
    EXPECT_EQ(first["items"].size(), 2u);
    EXPECT_TRUE(first["page"]["has_more"].get<bool>());
    EXPECT_EQ(first["page"]["total_count"], 5);

    // A later write is stamped after the chain's snapshot and stays out of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Stamped with the current time, far later than the 2024 rows, so only the snapshot can keep
    // it out of the chain. No headers are passed, which gives the performer checked at the end.
    write_audit(*db.conn, std::string(kBook), "invoice", "inv-2", "create", {}, std::nullopt, json{{"b", 2}});

    std::vector<std::string> seen;
    for (const json& event : first["items"]) seen.push_back(event["id"]);
    std::string cursor = first["page"]["next_cursor"];
    while (true) {
        json next = page("limit=2&cursor=" + cursor);
        EXPECT_EQ(next["page"]["total_count"], 5);
        // A snapshot taken anew on a later page would let inv-2 into the rows and the total.
        EXPECT_EQ(next["page"]["snapshot"], first["page"]["snapshot"]);
        for (const json& event : next["items"]) seen.push_back(event["id"]);
        if (next["page"]["next_cursor"].is_null()) break;
        cursor = next["page"]["next_cursor"];
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));

    // Without a cursor a new snapshot is taken, so the late event now counts and, being the
    // newest, stands last.
    const json fresh = page("limit=10");
    EXPECT_EQ(fresh["page"]["total_count"], 6);
    EXPECT_EQ(fresh["items"][5]["performed_by"], "authorized-client");
    EXPECT_EQ(fresh["items"][5]["after_json"], R"({"b":2})");
}

TEST_F(AuditLogListTest, DescendingChainContinuesBelowItsPosition) {
    // Characters 20 to 22 of the time are its milliseconds, so the ids are 001a, 001b, 002a and
    // 002b.
    for (const char* at : {"2024-01-01T00:00:00.001Z", "2024-01-01T00:00:00.002Z"})
        for (const char* suffix : {"a", "b"}) add({.id = std::string(at).substr(20, 3) + suffix, .performed_at = at});
    std::vector<std::string> seen;
    std::string query = "limit=1&sort_dir=desc";
    // One row a page makes the chain stop inside both ties, where a position held by time alone
    // would skip or repeat a row.
    for (int guard = 0; guard < 10; ++guard) {
        json result = page(query);
        for (const json& event : result["items"]) seen.push_back(event["id"]);
        if (result["page"]["next_cursor"].is_null()) break;
        query = "limit=1&sort_dir=desc&cursor=" + result["page"]["next_cursor"].get<std::string>();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"002b", "002a", "001b", "001a"}));

    // A position beyond the snapshot still leaves out what came after the snapshot.
    std::string cursor = encode_cursor_token({2, "2024-01-01T00:00:00.001Z", "2999-01-01T00:00:00.000Z", "z", 2});
    // The hand-made cursor has its snapshot at .001 and its position in 2999. Going down from that
    // position would admit all four rows; the snapshot drops the two stamped .002.
    EXPECT_EQ(ids("sort_dir=desc&cursor=" + cursor), (std::vector<std::string>{"001b", "001a"}));
}

}  // namespace
}  // namespace corvane
