/*
 * Exercises the deletion of a fiscal year through its POST handler: what a delete takes with it,
 * which dated activity blocks it, and how the target is read. A successful delete removes the
 * year, its periods and their close runs, and leaves an audit row behind. A blocked one answers
 * 409 with one detail for each kind of activity found and keeps the periods. Much of this is
 * confirmed by counting rows in the database, not just by reading the answer.
 */
#include <gtest/gtest.h>

#include "period_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;

class FiscalYearDelete : public testing::PeriodBookTest {
protected:
    Answer remove(const std::string& book, const std::string& target) {
        return call(&mutate_fiscal_year, "POST", {{"book_id", book}, {"fiscal_year_target", target}}, json::object());
    }

    // An item has no accounting date, so created_at decides whether it falls inside a year. One
    // fresh uuid fills id, code and name, which keeps the rows of repeated calls apart.
    void add_item(const std::string& created_at) {
        auto insert = db.conn->prepare(R"(
            INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, created_at, updated_at)
            VALUES (?1, 'b1', ?1, ?1, 'service', 'each', ?2, ?2))");
        insert.bind_all(crypto::uuid_v4(), created_at);
        insert.run();
    }
};

TEST_F(FiscalYearDelete, RemovesTheYearItsPeriodsAndTheirCloseRunsOnly) {
    add_book("light", "light");
    const std::string y2024 = add_fiscal_year("light", "2024-01-01", "2024-12-31");
    const std::string y2025 = add_fiscal_year("light", "2025-01-01", "2025-12-31");
    // One period is closed in each year, which makes two close runs. The single run counted after
    // the delete shows that the other year kept its own.
    for (const char* start : {"2024-03-01", "2025-03-01"}) {
        const std::string period = period_starting("light", start);
        Answer closed = call(&update_period, "POST", {{"book_id", "light"}, {"period_target", period + ":close"}},
                             json{{"checklist", {1}}});
        ASSERT_EQ(closed.status, 200) << closed;
    }

    const Answer done = call(&mutate_fiscal_year, "POST",
                             {{"book_id", "light"}, {"fiscal_year_target", y2024 + ":delete"}}, json::object());
    ASSERT_EQ(done.status, 200) << done;
    // Comparing the dumped text pins the exact set of members, including the count of twelve
    // monthly periods.
    EXPECT_EQ(done.body.dump(), json({{"book_id", "light"},
                                      {"deleted", true},
                                      {"deleted_period_count", 12},
                                      {"end_date", "2024-12-31"},
                                      {"id", y2024},
                                      {"start_date", "2024-01-01"}})
                                    .dump());
    EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_years WHERE book_id = 'light'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE fiscal_year_id = '" + y2025 + "'"), 12);
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE fiscal_year_id = '" + y2024 + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM close_runs"), 1);
    // A delete has no state afterwards, so after_json is NULL while before_json keeps what was
    // removed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'fiscal_year' AND action = 'delete' "
                    "AND after_json IS NULL AND before_json IS NOT NULL"),
              1);

    // The same target a second time finds nothing, so repeating a delete is an error and not a
    // quiet success.
    EXPECT_EQ(remove("light", y2024 + ":delete").code(), "FISCAL_YEAR_NOT_FOUND");
}

TEST_F(FiscalYearDelete, DatedActivityInsideTheYearBlocksWithOneDetailPerSourceInTableOrder) {
    const std::string year = add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    add_account("b1", "cash", "1000");
    // On the edges: outside by a day, inside on the first and last day.
    add_entry("b1", "draft", "2023-12-31");
    add_entry("b1", "draft", "2025-01-01");
    add_item("2025-01-01T00:00:00.000Z");
    add_bank_line("b1", "cash", "2024-12-31", "matched");
    // Four rows exist by now, but only the bank line of 2024-12-31 lies inside the year, hence one
    // detail. That line is already matched and blocks all the same.
    EXPECT_EQ(remove("b1", year + ":delete").body["error"]["details"].size(), 1u);

    // A draft on the last day and a posted entry on the first day both count, which gives the 2 in
    // the journal entry message.
    add_entry("b1", "draft", "2024-12-31");
    add_entry("b1", "posted", "2024-01-01", {{"cash", "1", "0"}});
    // This is the last millisecond of the year. Compared as text, the timestamp sorts after the
    // bare date 2024-12-31, so the range test has to cover the whole last day.
    add_item("2024-12-31T23:59:59.999Z");

    const Answer refused = remove("b1", year + ":delete");
    ASSERT_EQ(refused.status, 409) << refused;
    EXPECT_EQ(refused.code(), "FISCAL_YEAR_DELETE_CONFLICT");
    EXPECT_EQ(refused.message(),
              "Fiscal year cannot be deleted because related accounting activity already exists inside its date "
              "range.");
    // The details are compared as an array, so their order matters too: journal entries, items,
    // then bank lines.
    const json expected = json::array({
        {{"code", "FISCAL_YEAR_IN_USE"},
         {"field_path", "journal_entries"},
         {"message", "Journal entries already exist inside this fiscal year (2). Delete or redate them first."}},
        {{"code", "FISCAL_YEAR_IN_USE"},
         {"field_path", "items"},
         {"message", "Items already exist inside this fiscal year (1). Delete or redate them first."}},
        {{"code", "FISCAL_YEAR_IN_USE"},
         {"field_path", "bank_lines"},
         {"message", "Bank statement lines already exist inside this fiscal year (1). Delete or redate them first."}},
    });
    EXPECT_EQ(refused.body["error"]["details"], expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE book_id = 'b1'"), 12);
}

TEST_F(FiscalYearDelete, TheTargetMustCarryTheExactSuffix) {
    const std::string year = add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    // A bare id, a suffix in capitals and a suffix followed by a blank are all refused; the target
    // is neither trimmed nor folded to lower case.
    for (const std::string& target : {year, year + ":DELETE", year + ":delete "}) {
        const Answer refused = remove("b1", target);
        EXPECT_EQ(refused.message(), "POST on fiscal year route requires :delete suffix") << target;
        EXPECT_EQ(refused.body["error"]["details"][0]["field_path"], "fiscal_year_target");
    }
    // The suffix alone is well formed. It leaves an empty id, which then fails at the lookup.
    EXPECT_EQ(remove("b1", ":delete").code(), "FISCAL_YEAR_NOT_FOUND");
    add_book("b2", "standard");
    // The year belongs to b1, so b2 must not be able to reach it.
    EXPECT_EQ(remove("b2", year + ":delete").code(), "FISCAL_YEAR_NOT_FOUND");
    EXPECT_EQ(remove("nope", year + ":delete").code(), "BOOK_NOT_FOUND");
}

}  // namespace
}  // namespace corvane
