/*
 * Pins down how ensure_posting_period_open decides whether a book may post on a date. Tests seed
 * periods by hand with add_period or generate them from a fiscal year, then compare the text that
 * check returns. The decisions come in a fixed order: a book without periods is refused first,
 * then a date that no period covers, and only then does the status of the covering period count. A
 * soft-closed period lets a posting through only when the caller allows it.
 */
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"

#include <gtest/gtest.h>

#include "period_fixture.h"

namespace corvane {
namespace {

using testing::outcome;

class PostingPeriodLock : public testing::PeriodBookTest {
protected:
    // Adds a fiscal year but no periods, so b1 still counts as not configured until a test adds
    // some.
    PostingPeriodLock() {
        db.conn->exec(R"(INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at)
                         VALUES ('fy', 'b1', '2024-01-01', '2024-12-31', 't'))");
    }

    // Rows straight into the table: the governance guard watches updates, not inserts.
    void add_period(const std::string& book, int no, const std::string& start, const std::string& end,
                    const std::string& status) {
        // The rows hang on the year 'fy' whichever book is given. Inserting the final status
        // directly allows states such as gaps, overlaps and odd statuses.
        auto insert = db.conn->prepare(R"(
            INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at)
            VALUES (?1, ?2, 'fy', ?3, ?4, ?5, ?6, 't'))");
        insert.bind_all(crypto::uuid_v4(), book, no, start, end, status);
        insert.run();
    }

    // Soft-closed periods are refused unless a test asks otherwise, so the short form checks the
    // strict rule.
    std::string check(const std::string& book, const std::string& date, bool allow_soft_closed = false) {
        return outcome([&] { ensure_posting_period_open(*db.conn, book, date, allow_soft_closed); });
    }
};

TEST_F(PostingPeriodLock, RefusesEachWayAPostingDateCanMissAnOpenPeriod) {
    add_book("empty", "standard");
    add_period("b1", 1, "2024-01-01", "2024-01-31", "open");
    add_period("b1", 2, "2024-02-01", "2024-02-29", "soft_closed");
    add_period("b1", 3, "2024-03-01", "2024-03-31", "closed");
    // April missing: a gap.
    add_period("b1", 5, "2024-05-01", "2024-05-31", "archived");
    // Overlapping rows: the later-starting open one decides over the closed March.
    add_period("b1", 6, "2024-03-20", "2024-03-25", "open");

    const std::string not_configured =
        "400 PERIOD_NOT_CONFIGURED: posting is blocked until fiscal periods are configured";
    const std::string outside = "400 VALIDATION_FAILED: posting date is outside all periods";
    const std::string closed = "400 PERIOD_CLOSED: posting is blocked in a closed period";
    const std::string soft_closed = "400 PERIOD_SOFT_CLOSED: posting is blocked in a soft-closed period";
    // One row per question put to the same seeded periods; the check only decides, so the rows do
    // not affect each other.
    struct Case {
        const char* book;
        const char* date;
        bool allow_soft_closed;
        std::string expected;
    };
    // The date 2024-2-15 misses because its sixth character, 2, sorts after the 0 found there in
    // each seeded date, which puts it past the last period. On 2024-03-20 both March rows match
    // and the one starting later wins; on 2024-03-26 only the closed row is left.
    const Case cases[] = {
        {"empty", "2024-01-15", false, not_configured},
        {"empty", "not a date", false, not_configured},  // the date is never looked at
        {"b1", "2024-01-01", false, "ok"},               // first day
        {"b1", "2024-01-31", false, "ok"},               // last day
        {"b1", "2023-12-31", false, outside},
        {"b1", "2024-04-15", false, outside},  // gap
        {"b1", "2024-06-01", false, outside},
        {"b1", "2024-2-15", false, outside},  // text comparison: a date of another shape misses
        {"b1", "2024-02-29", false, soft_closed},
        {"b1", "2024-02-01", true, "ok"},
        {"b1", "2024-03-01", false, closed},
        {"b1", "2024-03-01", true, closed},
        {"b1", "2024-03-20", false, "ok"},  // overlapped by the later open period
        {"b1", "2024-03-26", false, closed},
        {"b1", "2024-05-10", false, "ok"},  // a status outside the three passes
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.book, c.date, c.allow_soft_closed), c.expected)
            << c.book << " " << c.date << " allow_soft_closed=" << c.allow_soft_closed;
}

// A capital letter or a trailing space makes a status different from closed and soft_closed, and a
// status that is neither lets the posting pass.
TEST_F(PostingPeriodLock, StatusIsComparedExactly) {
    add_period("b1", 1, "2024-01-01", "2024-01-31", "Closed");
    add_period("b1", 2, "2024-02-01", "2024-02-29", "soft_closed ");
    EXPECT_EQ(check("b1", "2024-01-10"), "ok");
    EXPECT_EQ(check("b1", "2024-02-10"), "ok");
}

// The year starts mid-month, and both its first and last day must be covered while the day after
// is not. b1 has a fiscal year of its own but no periods, so b2's periods must not make it count
// as configured.
TEST_F(PostingPeriodLock, SeesPeriodsGeneratedForAFiscalYearOfThatBookOnly) {
    add_book("b2", "standard");
    add_fiscal_year("b2", "2024-03-15", "2025-03-14");
    EXPECT_EQ(check("b2", "2024-03-15"), "ok");
    EXPECT_EQ(check("b2", "2025-03-14"), "ok");
    EXPECT_EQ(check("b2", "2025-03-15"), "400 VALIDATION_FAILED: posting date is outside all periods");
    EXPECT_EQ(check("b1", "2024-06-01"),
              "400 PERIOD_NOT_CONFIGURED: posting is blocked until fiscal periods are configured");
}

}  // namespace
}  // namespace corvane
