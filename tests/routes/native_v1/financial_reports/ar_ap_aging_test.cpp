// The aging report over the amounts still due on invoices and bills, written straight into
// the tables: its buckets, what it skips, and its rounding.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/fiscal_periods/period_fixture.h"

namespace corvane {

namespace ar_ap_aging_test {

TEST(AgingBucket, CountsCalendarDaysPastDue) {
    struct Case {
        const char *due, *as_of;
        int bucket;
    };
    const Case cases[] = {
        {"2024-02-01", "2024-01-31", 0},  // not yet due
        {"2024-01-31", "2024-01-31", 0},  // due on the date
        {"2024-01-01", "2024-01-31", 0},  // 30 days
        {"2024-01-01", "2024-02-01", 1},  // 31 days
        {"2024-01-01", "2024-03-01", 1},  // 60 days across a leap February
        {"2024-01-01", "2024-03-02", 2},  // 61 days
        {"2023-01-01", "2023-03-02", 1},  // 60 days in a common year
        {"2022-12-31", "2024-01-01", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(aging_bucket(parse_date(c.due), parse_date(c.as_of)), c.bucket) << c.due << " on " << c.as_of;
}

class ArApAging : public testing::PeriodBookTest {
protected:
    ArApAging() {
        db.conn->exec("PRAGMA foreign_keys = OFF");
        add_policy("p1", "b1", "2024-01-01", std::nullopt);
    }

    void open_document(const std::string& table, const std::string& due, const std::string& amount_due,
                       const std::string& currency = "USD") {
        const bool invoice = table == "invoices";
        auto insert = db.conn->prepare("INSERT INTO " + table + " (id, book_id, " +
                                       (invoice ? "customer_id" : "vendor_id") + ", " +
                                       (invoice ? "invoice_number" : "bill_number") + R"(, issue_date, due_date,
                currency, amount_total, amount_due, status, created_at, updated_at)
            VALUES (?1, 'b1', 'party', ?1, '2024-01-01', ?2, ?3, '100.00', ?4, 'posted', 't', 't'))");
        insert.bind_all(crypto::uuid_v4(), due, currency, amount_due);
        insert.run();
    }

    std::vector<std::string> rows(const std::string& as_of) {
        std::vector<std::string> out;
        const nlohmann::json report =
            ar_ap_aging_report(*db.conn, "b1", as_of, ReportBasis::accrual, ReportBasis::accrual);
        for (const auto& row : report["rows"])
            out.push_back(row["bucket"].get<std::string>() + " " + row["ar"].get<std::string>() + " " +
                          row["ap"].get<std::string>() + " " + row["net"].get<std::string>());
        return out;
    }
};

// Each document counts at the book's scale, as its entry posted it: amounts an earlier build
// kept with more places are rounded one by one, not summed first.
TEST_F(ArApAging, SumsWhatIsStillDuePerBucketEachDocumentAtTheBooksScale) {
    EXPECT_EQ(rows("2024-03-31"), (std::vector<std::string>{"Current 0.00 0.00 0.00", "31-60 Days 0.00 0.00 0.00",
                                                             "61+ Days 0.00 0.00 0.00", "TOTAL 0.00 0.00 0.00"}));
    open_document("invoices", "2024-04-30", "100.004");           // not yet due
    open_document("invoices", "2024-03-01", "50.004", "EUR");     // 30 days, another currency without an entry
    open_document("invoices", "2024-02-15", "20.00");             // 45 days
    open_document("invoices", "2024-01-01", "0.00");              // settled: skipped
    open_document("invoices", "not a date", "-5.00");             // negative: skipped before its date is read
    open_document("bills", "2024-01-30", "300.00");               // 61 days
    open_document("bills", "2024-03-31", "0.005");
    open_document("bills", "2024-03-31", "0.005");                // two half cents: a cent each
    EXPECT_EQ(rows("2024-03-31"), (std::vector<std::string>{"Current 150.00 0.02 149.98", "31-60 Days 20.00 0.00 20.00",
                                                             "61+ Days 0.00 300.00 -300.00", "TOTAL 170.00 300.02 -130.02"}));
}

TEST_F(ArApAging, RefusesBadDatesAndStoredAmounts) {
    EXPECT_EQ(testing::outcome([&] { rows("2024-2-1"); }), "400 VALIDATION_FAILED: invalid date");
    open_document("bills", "2024-01-01", "ten");
    EXPECT_EQ(testing::outcome([&] { rows("2024-03-31"); }), "400 VALIDATION_FAILED: invalid decimal");
    db.conn->exec("DELETE FROM bills");
    open_document("invoices", "2024-13-01", "1.00");
    EXPECT_EQ(testing::outcome([&] { rows("2024-03-31"); }), "400 VALIDATION_FAILED: invalid date");
}

}  // namespace ar_ap_aging_test

}  // namespace corvane
