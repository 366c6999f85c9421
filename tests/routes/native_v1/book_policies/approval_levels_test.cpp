/*
 * Checks that a book's open approval requests become "expired" once its approval level approves
 * their action by itself, with one event for each. Requests are written straight into the table,
 * so a test can start from a chosen status, and the expiry then runs through a direct call or
 * through the settings handler. Each step starts from the rows the step before it left, so the
 * order of the calls matters.
 */
#include "routes/native_v1/book_policies/approval_levels.h"

#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/handlers.h"

namespace corvane {
namespace {

using nlohmann::json;

class ApprovalLevels : public testing::PolicyBookTest {
protected:
    // The expiry text '9999' sorts after present-day ISO times, so a status that changes here
    // changes because of the level, not because time ran out.
    void add_request(const std::string& id, const std::string& action, const std::string& status,
                     const std::string& book = "b1") {
        auto insert = db.conn->prepare(R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at)
            VALUES (?1, ?2, ?3, 't1', 'scope', 'hash', ?4, 'p-maker', 'maker-bot', 't', '9999'))");
        // Bound by position, ?1 to ?4: the order follows the SQL, not the parameters, where status
        // comes before book.
        insert.bind_all(id, book, action, status);
        insert.run();
    }
    std::string status_of(const std::string& id) {
        return db.conn->query_text("SELECT status FROM approval_requests WHERE id = '" + id + "'").value_or("");
    }
    std::vector<std::string> expired_events() {
        std::vector<std::string> rows;
        // In SQLite || yields NULL if one part is NULL, so a match also shows that both actors and
        // the details are set.
        auto query = db.conn->prepare(R"(
            SELECT approval_id || ' ' || actor_principal_id || ' ' || actor_agent_id || ' ' || details_json
            FROM approval_events WHERE event_type = 'expired' ORDER BY approval_id)");
        while (query.step()) rows.push_back(query.column_text(0));
        return rows;
    }
};

TEST_F(ApprovalLevels, OpenRequestsThatTheLevelApprovesByItselfExpire) {
    add_request("a-reverse", "entry.reverse", "pending");
    add_request("a-close", "period.close", "approved");
    add_request("a-reopen", "period.reopen", "pending");
    // The light level approves entry.post too, so only their closed status keeps this row and the
    // next out of the count.
    add_request("a-post-consumed", "entry.post", "consumed");
    add_request("a-post-expired", "entry.post", "expired");
    add_book("b2", "strict");
    add_request("a-other-book", "entry.reverse", "pending", "b2");

    // The level is an argument, so the same rows can be tried under two levels; strict goes first
    // because light changes them.
    EXPECT_EQ(expire_obsolete_approval_requests_for_book_in_db(*db.conn, "b1", "strict"), 0);
    EXPECT_EQ(expire_obsolete_approval_requests_for_book_in_db(*db.conn, "b1", "light"), 2);
    EXPECT_EQ(status_of("a-reverse"), "expired");
    EXPECT_EQ(status_of("a-close"), "expired");
    EXPECT_EQ(status_of("a-reopen"), "pending");
    EXPECT_EQ(status_of("a-post-consumed"), "consumed");
    EXPECT_EQ(status_of("a-other-book"), "pending");
    EXPECT_EQ(expired_events(),
              (std::vector<std::string>{
                  R"(a-close system approval-normalizer {"action":"period.close","approval_level":"light","book_id":"b1","reason":"approval no longer required under current approval_level"})",
                  R"(a-reverse system approval-normalizer {"action":"entry.reverse","approval_level":"light","book_id":"b1","reason":"approval no longer required under current approval_level"})"}));
    // Nothing left to expire: a second run writes no second event.
    EXPECT_EQ(expire_obsolete_approval_requests_for_book_in_db(*db.conn, "b1", "light"), 0);
    EXPECT_EQ(expired_events().size(), 2u);
}

TEST_F(ApprovalLevels, EverySettingsUpdateExpiresWhatTheResultingLevelApproves) {
    add_request("a-post", "entry.post", "pending");
    add_request("a-batch", "entry.batch_post", "approved");
    add_request("a-reverse", "entry.reverse", "pending");
    // The book is already "standard"; a rename alone still expires its post requests.
    testing::Answer renamed =
        call(&patch_book_settings, "PATCH", {{"book_id", "b1"}}, json{{"name", "Renamed"}});
    ASSERT_EQ(renamed.status, 200) << renamed;
    EXPECT_EQ(status_of("a-post"), "expired");
    EXPECT_EQ(status_of("a-batch"), "expired");
    EXPECT_EQ(status_of("a-reverse"), "pending");

    // No approval_level is sent: the scenario alone sets it to light, and the expiry has to use
    // that resulting level.
    testing::Answer solo = call(&patch_book_settings, "PATCH", {{"book_id", "b1"}}, json{{"usage_scenario", "solo"}});
    ASSERT_EQ(solo.status, 200) << solo;
    EXPECT_EQ(solo.body["approval_level"], "light");
    EXPECT_EQ(status_of("a-reverse"), "expired");
}

}  // namespace
}  // namespace corvane
