/*
 * Checks what write_audit stores: the states as JSON text, the request and agent taken from the
 * headers or from fallbacks, and the time. The tests call it on a database of their own and read
 * the row back with plain SQL. The last one also follows its second effect, the new updated_at of
 * the book the entry belongs to.
 */
#include "routes/native_v1/audit_log/audit_service.h"

#include <gtest/gtest.h>

#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::FrameDatabase;

// Optional fields keep SQL NULL apart from a stored text, which matters for a state holding the
// text null.
struct AuditRow {
    std::optional<std::string> book_id, before_json, after_json, request_id, agent_id, performed_by;
    std::string performed_at;
};

// The values are copied out before the second step, which moves the statement off the row. It
// can't be used once a test has written two entries.
AuditRow only_audit_row(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT book_id, before_json, after_json, request_id, agent_id, performed_by, performed_at FROM audit_log");
    EXPECT_TRUE(stmt.step());
    AuditRow row{stmt.column_optional_text(0), stmt.column_optional_text(1), stmt.column_optional_text(2),
                 stmt.column_optional_text(3), stmt.column_optional_text(4), stmt.column_optional_text(5),
                 stmt.column_text(6)};
    EXPECT_FALSE(stmt.step()) << "more than one audit row";
    return row;
}

TEST(WriteAudit, RecordsTheRequestAndTheStates) {
    FrameDatabase db;
    // The spaces around the agent id are there to be trimmed. The idempotency key becomes the
    // request id with "idem:" in front.
    HeaderList headers = {{"Idempotency-Key", "k1"}, {"X-Agent-Id", " reconciler-7 "}};
    write_audit(*db.conn, std::nullopt, "api_token", "t-1", "revoke", headers,
                json{{"status", "active"}, {"id", "t-1"}}, json(nullptr));
    AuditRow row = only_audit_row(*db.conn);
    EXPECT_EQ(row.book_id, std::nullopt);
    // The keys are stored in alphabetical order, though status was given first.
    EXPECT_EQ(row.before_json, R"({"id":"t-1","status":"active"})");
    EXPECT_EQ(row.after_json, "null") << "a present JSON null is the text null, not SQL NULL";
    EXPECT_EQ(row.request_id, "idem:k1");
    EXPECT_EQ(row.agent_id, "reconciler-7");
    EXPECT_EQ(row.performed_by, "reconciler-7");
    // The length of a UTC time with milliseconds, such as 2024-01-01T00:00:00.000Z.
    EXPECT_EQ(row.performed_at.size(), 24u);
}

TEST(WriteAudit, WithoutHeadersOrStatesUsesTheFallbacks) {
    FrameDatabase db;
    write_audit(*db.conn, std::nullopt, "api_token", "t-1", "create", {}, std::nullopt, std::nullopt);
    AuditRow row = only_audit_row(*db.conn);
    EXPECT_EQ(row.before_json, std::nullopt);
    EXPECT_EQ(row.after_json, std::nullopt);
    EXPECT_EQ(row.request_id, "inline-request");
    EXPECT_EQ(row.agent_id, "authorized-client");
    EXPECT_EQ(row.performed_by, "authorized-client");
}

TEST(WriteAudit, TouchesTheBookNamedByTheTrimmedIdAndKeepsTheIdAsGiven) {
    FrameDatabase db;
    // The book starts with updated_at 'old', so a change by write_audit can't be missed.
    db.conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b1', 'c1', 'B1', 'Book', 'active', 'old', 'old');)");
    write_audit(*db.conn, std::string(" b1 "), "book", "b1", "update", {}, std::nullopt, json::object());
    AuditRow row = only_audit_row(*db.conn);
    EXPECT_EQ(row.book_id, " b1 ");
    // An exact match means the book and the entry carry the same stamp; two separate clock
    // readings could differ by a millisecond.
    EXPECT_EQ(db.conn->query_text("SELECT updated_at FROM books WHERE id = 'b1'"), row.performed_at);

    // A book id that names no book is not an error.
    write_audit(*db.conn, std::string("nowhere"), "book", "x", "update", {}, std::nullopt, std::nullopt);
    // The entry for the unknown book is still written, next to the first one.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM audit_log"), 2);
}

}  // namespace
}  // namespace corvane
