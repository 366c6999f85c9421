/*
 * Checks the fiscal year functions against a database: cutting a year into monthly periods,
 * deriving its end date, refusing overlaps, reading years back and rebuilding one. Most calls go
 * straight to the function without a handler, so refusals are caught and compared, often as one
 * text holding status, code and message. Both bounds of a year are inclusive throughout, so the
 * first period starts on the first day of the year and the last one ends on its last day.
 */
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"

#include <gtest/gtest.h>

#include "period_fixture.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;
using testing_support::raises_validation;

// One stored period in the form the tests compare. The number counts from 1 within its year, and
// both dates are inclusive ISO text.
struct PeriodRow {
    int64_t no;
    std::string start;
    std::string end;
};

class FiscalYears : public testing::PeriodBookTest {
protected:
    // Returns the periods of a year in number order. It also expects each row to be open, so every
    // test that reads periods through it checks their status as well.
    std::vector<PeriodRow> periods_of(const std::string& year_id) {
        std::vector<PeriodRow> rows;
        auto select = db.conn->prepare(
            "SELECT period_no, start_date, end_date, status FROM periods WHERE fiscal_year_id = ?1 ORDER BY period_no");
        select.bind(1, year_id);
        while (select.step()) {
            EXPECT_EQ(select.column_text(3), "open");
            rows.push_back({select.column_int64(0), select.column_text(1), select.column_text(2)});
        }
        return rows;
    }
};

TEST_F(FiscalYears, PeriodsAreCalendarMonthsClippedToTheYear) {
    struct Case {
        const char* start;
        const char* end;
        size_t count;
        // Only these periods are compared in full. The number says where to look: an entry with 12
        // is checked against the twelfth row.
        std::vector<PeriodRow> spot_checks;
    };
    // Numbering does not restart in January: in the two-year range January 2025 is period 13. A
    // range inside one month gives a single period cut at both ends, down to a year of one day.
    const Case cases[] = {
        {"2024-01-01", "2024-12-31", 12,
         {{1, "2024-01-01", "2024-01-31"}, {2, "2024-02-01", "2024-02-29"}, {12, "2024-12-01", "2024-12-31"}}},
        // A broken year: part months at both ends make thirteen periods.
        {"2024-03-15", "2025-03-14", 13,
         {{1, "2024-03-15", "2024-03-31"},
          {2, "2024-04-01", "2024-04-30"},
          {10, "2024-12-01", "2024-12-31"},
          {11, "2025-01-01", "2025-01-31"},
          {12, "2025-02-01", "2025-02-28"},
          {13, "2025-03-01", "2025-03-14"}}},
        {"2023-07-01", "2024-06-30", 12, {{8, "2024-02-01", "2024-02-29"}, {12, "2024-06-01", "2024-06-30"}}},
        {"2024-01-01", "2025-12-31", 24, {{13, "2025-01-01", "2025-01-31"}, {24, "2025-12-01", "2025-12-31"}}},
        {"2024-05-10", "2024-05-10", 1, {{1, "2024-05-10", "2024-05-10"}}},
        {"2024-05-10", "2024-05-20", 1, {{1, "2024-05-10", "2024-05-20"}}},
        {"2100-02-01", "2100-02-28", 1, {{1, "2100-02-01", "2100-02-28"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + ".." + c.end);
        const std::string book = "book-" + std::to_string(++n);  // one book per case keeps the years apart
        add_book(book, "standard");
        const auto rows = periods_of(add_fiscal_year(book, c.start, c.end));
        ASSERT_EQ(rows.size(), c.count);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].no, static_cast<int64_t>(i + 1));
            // Contiguous: each period starts the day after the previous one ends.
            if (i > 0) {
                // ISO dates compare as text in calendar order, so this shows that neighbouring
                // periods share no day.
                EXPECT_LT(rows[i - 1].end, rows[i].start);
            }
        }
        EXPECT_EQ(rows.front().start, c.start);
        EXPECT_EQ(rows.back().end, c.end);
        for (const PeriodRow& expected : c.spot_checks) {
            // Period numbers start at 1 and the vector at 0, hence the minus one; at() throws on a
            // number that has no row.
            const PeriodRow& got = rows.at(static_cast<size_t>(expected.no - 1));
            EXPECT_EQ(got.start, expected.start) << "period " << expected.no;
            EXPECT_EQ(got.end, expected.end) << "period " << expected.no;
        }
    }
}

TEST_F(FiscalYears, AStartAfterTheEndGeneratesNothingAndBadCalendarDatesAreRefused) {
    // The year is only a JSON value here, handed straight to the generator. A start after the end
    // is not an error to it; it simply writes no period.
    json year = {{"id", "y"}, {"book_id", "b1"}, {"start_date", "2024-02-01"}, {"end_date", "2024-01-31"}};
    create_periods_for_fiscal_year(*db.conn, year);
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods"), 0);

    // 2023 has no 29 February, there is no month 13, and April has 30 days. Each date is tried
    // first as the start and then as the end, with the other bound valid.
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-04-31"}) {
        year["start_date"] = bad;
        year["end_date"] = "2025-12-31";
        EXPECT_TRUE(raises_validation([&] { create_periods_for_fiscal_year(*db.conn, year); }, "invalid date", "date"))
            << bad;
        year["start_date"] = "2024-01-01";
        year["end_date"] = bad;
        EXPECT_TRUE(raises_validation([&] { create_periods_for_fiscal_year(*db.conn, year); }, "invalid date", "date"))
            << bad;
    }
    // With a bad end date the start was good, yet none of the months from that start may be left
    // in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods"), 0);

    // A missing bound is treated as an internal error with status 500, unlike a date that is
    // present but wrong, which is a validation failure.
    year.erase("end_date");
    EXPECT_EQ(outcome([&] { create_periods_for_fiscal_year(*db.conn, year); }),
              "500 INTERNAL_ERROR: fiscal year end_date missing");
}

TEST(DeriveFiscalYearEndDate, IsOneYearLaterLessOneDay) {
    // The result is the day before the same date a year later: 2023-03-01 leads to 2024-03-01 and
    // so to 2024-02-29. For 2024-02-29 the next year has no such day; the end is 2025-02-28, as if
    // counted back from 1 March. Moving to 28 February first and then taking a day off would give
    // the 27th.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-01-01", "2024-12-31"}, {"2024-05-01", "2025-04-30"}, {"2024-12-01", "2025-11-30"},
        {"2024-03-01", "2025-02-28"}, {"2023-03-01", "2024-02-29"}, {"2024-02-29", "2025-02-28"},
        {"2024-07-15", "2025-07-14"}, {"2024-12-31", "2025-12-30"},
    };
    for (const auto& [start, end] : cases) EXPECT_EQ(derive_fiscal_year_end_date(start), end) << start;
    EXPECT_TRUE(raises_validation([] { derive_fiscal_year_end_date("2023-02-29"); }, "invalid date", "date"));
}

TEST_F(FiscalYears, ARangeMayNotShareADayWithAStoredYear) {
    add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    add_book("other", "standard");
    add_fiscal_year("other", "2025-01-01", "2025-12-31");
    const std::string overlap = "409 FISCAL_YEAR_OVERLAP: fiscal year date range overlaps an existing fiscal year";
    // The stored year of b1 runs from 2024-01-01 to 2024-12-31. The range ending on 2023-12-31 is
    // its direct neighbour and passes, and the one starting in March 2026 shows that gaps between
    // years are allowed.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"2024-12-31", "2025-12-30", overlap},
        {"2023-06-01", "2025-06-30", overlap},  // encloses
        {"2024-03-01", "2024-03-31", overlap},  // inside
        {"2023-01-01", "2024-01-01", overlap},  // touches the first day
        {"2025-01-01", "2025-12-31", "ok"},     // the other book's year does not count
        {"2023-01-01", "2023-12-31", "ok"},
        {"2026-03-01", "2027-02-28", "ok"},
    };
    for (const auto& [start, end, expected] : cases)
        EXPECT_EQ(outcome([&] { ensure_fiscal_year_range_available(*db.conn, "b1", start, end); }), expected)
            << start << ".." << end;
}

TEST_F(FiscalYears, ReadersOrderByStartAndFindTheLatest) {
    // A book without years gives an empty optional and an empty list; neither reader throws.
    EXPECT_FALSE(latest_book_fiscal_year_json(*db.conn, "b1").has_value());
    EXPECT_TRUE(list_book_fiscal_years(*db.conn, "b1").empty());
    // The years are added out of order, so a list sorted by start date cannot come from the order
    // of insertion.
    const std::string y2025 = add_fiscal_year("b1", "2025-01-01", "2025-12-31");
    const std::string y2023 = add_fiscal_year("b1", "2023-01-01", "2023-12-31");
    const std::string y2024 = add_fiscal_year("b1", "2024-01-01", "2024-12-31");

    const auto years = list_book_fiscal_years(*db.conn, "b1");
    ASSERT_EQ(years.size(), 3u);
    EXPECT_EQ(years[0]["id"], y2023);
    EXPECT_EQ(years[1]["id"], y2024);
    EXPECT_EQ(years[2]["id"], y2025);
    // The latest year is the one with the greatest start date; the one added last is 2024.
    EXPECT_EQ(latest_book_fiscal_year_json(*db.conn, "b1")->at("id"), y2025);

    const json year = get_fiscal_year(*db.conn, "b1", y2024);
    EXPECT_EQ(year.dump(), json({{"book_id", "b1"},
                                 {"created_at", "2024-01-01T00:00:00.000Z"},
                                 {"end_date", "2024-12-31"},
                                 {"id", y2024},
                                 {"start_date", "2024-01-01"}})
                               .dump());
    add_book("b2", "standard");
    // The id is real but belongs to b1, so asking through b2 must look the same as an unknown id.
    EXPECT_EQ(outcome([&] { get_fiscal_year(*db.conn, "b2", y2024); }),
              "404 FISCAL_YEAR_NOT_FOUND: fiscal year not found");
}

TEST_F(FiscalYears, RebuildMovesTheYearAndRegeneratesOpenPeriodsWithoutCloseRuns) {
    const std::string year = add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    const std::string first = period_starting("b1", "2024-01-01");
    // Writing the run by hand leaves its period open, which a real close would not. It gives the
    // rebuild a run that hangs on a period about to be replaced.
    auto run = db.conn->prepare(R"(
        INSERT INTO close_runs (id, book_id, period_id, status, checklist_json, created_at)
        VALUES ('run-1', 'b1', ?1, 'completed', '{}', 't'))");
    run.bind(1, first);
    run.run();

    const json moved = rebuild_fiscal_year(*db.conn, "b1", year, "2024-04-01", "2025-03-31");
    EXPECT_EQ(moved["start_date"], "2024-04-01");
    EXPECT_EQ(moved["end_date"], "2025-03-31");
    // The old periods are replaced, so a run that pointed at one of them has to go too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM close_runs"), 0);
    // The rows are read under the old year id, so the year keeps its identity while its dates
    // move. April 2024 to March 2025 makes twelve whole months.
    const auto rows = periods_of(year);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows.front().start, "2024-04-01");
    EXPECT_EQ(rows.back().end, "2025-03-31");
}

}  // namespace
}  // namespace corvane
