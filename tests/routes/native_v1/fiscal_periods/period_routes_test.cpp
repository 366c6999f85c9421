// The period read routes, called in process.
#include <gtest/gtest.h>

#include "period_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/fiscal_periods/period_service.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;

// Calls the handlers directly on the seeded database, without a server, so a failure points at the
// route code and not at transport.
class PeriodReads : public testing::PeriodBookTest {
protected:
    // The arguments before the query are spelled out only because the query comes last in call.
    Answer list(const std::string& query = "") {
        return call(&list_periods, "GET", {{"book_id", "b1"}}, std::nullopt, testing::kOwnerSecret, {}, query);
    }
};

// The later year is seeded first, so insertion order and date order differ and only a real sort
// passes. Two half years of six months give the 12 items.
TEST_F(PeriodReads, ListsByStartDateWithTheListLayerShapingIt) {
    EXPECT_EQ(list().body["items"], json::array());
    add_fiscal_year("b1", "2025-01-01", "2025-06-30");
    add_fiscal_year("b1", "2024-07-01", "2024-12-31");

    const json items = list().body["items"];
    ASSERT_EQ(items.size(), 12u);
    EXPECT_EQ(items[0]["start_date"], "2024-07-01");
    EXPECT_EQ(items[11]["start_date"], "2025-06-01");
    // Comparing the dumped text is stricter than comparing values: an extra member fails, and so
    // would 1.0 in place of 1, which JSON equality accepts. Generated ids and the timestamp are
    // copied from the answer.
    EXPECT_EQ(items[0].dump(), json({{"book_id", "b1"},
                                     {"closed_at", nullptr},
                                     {"closed_by", nullptr},
                                     {"created_at", items[0]["created_at"]},
                                     {"end_date", "2024-07-31"},
                                     {"fiscal_year_id", items[0]["fiscal_year_id"]},
                                     {"id", items[0]["id"]},
                                     {"period_no", 1},
                                     {"start_date", "2024-07-01"},
                                     {"status", "open"}})
                                   .dump());

    // Both years number their periods 1 to 6, so descending order starts with a 6 whichever year
    // it comes from.
    const json by_number = list("sort_by=period_no&sort_dir=desc&limit=2").body;
    ASSERT_EQ(by_number["items"].size(), 2u);
    EXPECT_EQ(by_number["items"][0]["period_no"], 6);
    EXPECT_EQ(list("sort_by=fiscal_year_id").code(), "VALIDATION_FAILED");
}

TEST_F(PeriodReads, DetailRefusesActionSuffixesBeforeTheTokenAndForeignPeriods) {
    add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    const std::string jan = period_starting("b1", "2024-01-01");
    EXPECT_EQ(call(&get_period_detail, "GET", {{"book_id", "b1"}, {"period_target", jan}}).body["id"], jan);

    // The secret is wrong on purpose: getting the suffix message and not an authentication error
    // shows which check runs first.
    const Answer suffix =
        call(&get_period_detail, "GET", {{"book_id", "b1"}, {"period_target", jan + ":close"}}, std::nullopt, "bad");
    EXPECT_EQ(suffix.status, 400);
    EXPECT_EQ(suffix.message(), "GET period route does not accept action suffix");
    EXPECT_EQ(suffix.body["error"]["details"][0]["field_path"], "period_target");

    // The period exists, but under b1. Asking through b2 must look the same as asking for an
    // unknown id.
    add_book("b2", "standard");
    const Answer foreign = call(&get_period_detail, "GET", {{"book_id", "b2"}, {"period_target", jan}});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.code(), "PERIOD_NOT_FOUND");
}

TEST_F(PeriodReads, ClosablePeriodsEndedBeforeTheDateAndAreNotClosed) {
    add_fiscal_year("b1", "2024-01-01", "2024-04-30");
    // The trigger guards status updates, so it is dropped to set the statuses by hand. January
    // ends up closed, February soft-closed, March and April open.
    db.conn->exec(R"(
        DROP TRIGGER trg_periods_require_governance_approval;
        UPDATE periods SET status = 'closed' WHERE start_date = '2024-01-01';
        UPDATE periods SET status = 'soft_closed' WHERE start_date = '2024-02-01';)");
    // The end date must lie strictly before the given date. On 2024-03-31 only February counts, on
    // 2024-04-01 March joins it, and by 2025 April makes three; closed January never counts.
    const std::pair<const char*, int64_t> cases[] = {
        {"2024-01-31", 0}, {"2024-02-01", 0}, {"2024-03-01", 1}, {"2024-03-31", 1}, {"2024-04-01", 2}, {"2025-01-01", 3},
    };
    for (const auto& [date, expected] : cases) EXPECT_EQ(closable_period_count(*db.conn, "b1", date), expected) << date;
}

TEST(PeriodTransitions, FollowTheTableAndNameTheActionWord) {
    // Closing works from open or soft-closed, reopening from soft-closed or closed. The last two
    // rows show that action and status are matched exactly: soft_close and Open are both refused.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"open", "softClose", true},         {"soft_closed", "softClose", false}, {"closed", "softClose", false},
        {"open", "close", true},             {"soft_closed", "close", true},      {"closed", "close", false},
        {"open", "reopen", false},           {"soft_closed", "reopen", true},     {"closed", "reopen", true},
        {"open", "soft_close", false},       {"Open", "close", false},
    };
    for (const auto& [status, action, allowed] : cases) {
        // outcome turns a normal return into "ok" and an error into status, code and message, so
        // one string comparison covers both results.
        const std::string result = testing::outcome([&] { ensure_period_transition_allowed(status, action); });
        EXPECT_EQ(result, allowed ? "ok"
                                  : std::string("400 PERIOD_TRANSITION_INVALID: cannot ") + action +
                                        " period while status is " + status)
            << status << " " << action;
    }
}

}  // namespace
}  // namespace corvane
