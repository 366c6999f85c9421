// Correcting the effective policy before the book holds accounting activity.
#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/book_policies/policy_update.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;

// Seeds what a correction needs: one policy version in effect and exactly one fiscal year with
// generated periods. The refusal tests then break one of these conditions or add activity.
class EffectivePolicyUpdate : public testing::PolicyBookTest {
protected:
    EffectivePolicyUpdate() {
        // A past start and an open end keep this version in effect on whatever day the tests run.
        add_policy("current", "b1", "2020-01-01", std::nullopt);
        // The year has to come before the close run below: that insert selects its period from the
        // table and would add no row if the periods were not there yet.
        add_fiscal_year("fy1", "2024-01-01", "2024-12-31");
        // One closed period with its close run, which the rebuild must sweep away.
        db.conn->exec(R"(
            INSERT INTO close_runs (id, book_id, period_id, status, checklist_json, created_at)
            SELECT 'run-1', book_id, id, 'completed', '[]', 't' FROM periods WHERE period_no = 1;)");
    }

    // The year row is written by hand, but its periods come from the service the application uses.
    // The json repeats the inserted values, so the two must stay in step.
    void add_fiscal_year(const std::string& id, const std::string& start, const std::string& end) {
        auto insert = db.conn->prepare(
            "INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at) VALUES (?1, 'b1', ?2, ?3, 't')");
        insert.bind_all(id, start, end);
        insert.run();
        create_periods_for_fiscal_year(*db.conn, json{{"id", id}, {"book_id", "b1"}, {"start_date", start},
                                                      {"end_date", end}, {"created_at", "t"}});
    }

    Answer patch(const json& body) { return call(&patch_effective_policy, "PATCH", {{"book_id", "b1"}}, body); }

    // Looks the year up by its id, and value() throws if the row is gone. An update therefore has
    // to keep fy1 and change its dates in place.
    std::string year_range() {
        return db.conn->query_text("SELECT start_date || '..' || end_date FROM fiscal_years WHERE id = 'fy1'").value();
    }
};

TEST_F(EffectivePolicyUpdate, AFunctionalCurrencyAloneSetsBothCurrenciesAndRebuildsTheYear) {
    // The input is trimmed and put in upper case, so " eur " becomes EUR. The presentation
    // currency was USD and follows, although the request does not name it.
    Answer updated = patch({{"functional_currency", " eur "}});
    ASSERT_EQ(updated.status, 200) << updated;
    EXPECT_EQ(updated.body["id"], "current");
    EXPECT_EQ(updated.body["functional_currency"], "EUR");
    EXPECT_EQ(updated.body["presentation_currency"], "EUR");
    EXPECT_EQ(updated.body["fiscal_year_start_month"], 1);
    EXPECT_EQ(year_range(), "2024-01-01..2024-12-31");
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE status = 'open'"), 12);
    // The seeded close run serves as the marker of a rebuild: it goes from 1 to 0 on success and
    // stays at 1 after a refusal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM close_runs"), 0);

    // The audit row holds the version before and the answer after.
    auto audit = db.conn->prepare(
        "SELECT before_json, after_json FROM audit_log WHERE entity_type = 'book_policy' AND action = 'update'");
    // The statement must be stepped onto a row before its columns can be read, so a missing audit
    // row stops the test here.
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(json::parse(audit.column_text(0))["functional_currency"], "USD");
    EXPECT_EQ(json::parse(audit.column_text(1)), updated.body);
}

// The rule is one-sided: a functional currency sent alone changes both, while a presentation
// currency sent alone leaves USD as the functional one.
TEST_F(EffectivePolicyUpdate, APresentationCurrencyAloneKeepsTheFunctionalOne) {
    Answer updated = patch({{"presentation_currency", "gbp"}});
    ASSERT_EQ(updated.status, 200) << updated;
    EXPECT_EQ(updated.body["functional_currency"], "USD");
    EXPECT_EQ(updated.body["presentation_currency"], "GBP");
}

TEST_F(EffectivePolicyUpdate, ANewStartDateMovesTheYearAndItsStartMonth) {
    // Only the start is sent; the rest is derived. 2024-04-01 gives start month 4 and an end one
    // day short of a year later, 2025-03-31.
    Answer updated = patch({{"fiscal_year_start_date", "2024-04-01"}});
    ASSERT_EQ(updated.status, 200) << updated;
    EXPECT_EQ(updated.body["fiscal_year_start_month"], 4);
    EXPECT_EQ(year_range(), "2024-04-01..2025-03-31");
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE status = 'open'"), 12);
    // Dates are ISO text, so MIN sorts them in calendar order. A period left over from January to
    // March 2024 would show up here.
    EXPECT_EQ(db.conn->query_text("SELECT MIN(start_date) FROM periods").value(), "2024-04-01");

    // Today is the last start date accepted; the table in the next test shows a future date being
    // refused.
    Answer today = patch({{"fiscal_year_start_date", today_iso()}});
    EXPECT_EQ(today.status, 200) << today;
}

TEST_F(EffectivePolicyUpdate, BodyValuesAreChecked) {
    struct Case {
        json body;
        int status;
        const char* field_path;
        const char* message;
    };
    // Scale is not among the fields this route corrects, so a body with scale alone counts as
    // empty. A currency of the wrong type, such as 5, is reported as missing, and dates need
    // two-digit months and days.
    const Case cases[] = {
        {json::object(), 400, "policy", "at least one book policy field is required"},
        {{{"scale", 4}}, 400, "policy", "at least one book policy field is required"},
        {{{"functional_currency", ""}}, 400, "functional_currency", "functional_currency is required"},
        {{{"presentation_currency", 5}}, 400, "presentation_currency", "presentation_currency is required"},
        {{{"fiscal_year_start_date", "2024-4-1"}}, 400, "fiscal_year_start_date", "invalid date"},
        {{{"fiscal_year_start_date", "2999-01-01"}}, 400, "fiscal_year_start_date",
         "fiscal_year_start_date cannot be in the future"},
    };
    // The cases can share one database because a refused update must leave the policy, year and
    // close run as they were.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        Answer refused = patch(c.body);
        ASSERT_EQ(refused.status, c.status) << refused;
        EXPECT_EQ(refused.body["error"]["details"][0]["field_path"], c.field_path);
        EXPECT_EQ(refused.message(), c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM close_runs"), 1) << "a refused update rebuilds nothing";
}

TEST_F(EffectivePolicyUpdate, AccountingActivityBlocksBeforeAnyFieldIsRead) {
    // One entry and two items give the two counts in the messages different values. The entry is
    // only a draft, yet it already counts as activity.
    db.conn->exec(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                     description, created_at, updated_at)
        VALUES ('je1', 'b1', 'draft', '2024-02-01', '2024-02-01', 'r', 'manual', 'd', 't', 't');
        INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, created_at, updated_at)
        VALUES ('i1', 'b1', 'I1', 'Item 1', 'service', 'ea', 't', 't'),
               ('i2', 'b1', 'I2', 'Item 2', 'service', 'ea', 't', 't');)");
    // The empty currency would be a 400 on its own, so getting 409 shows that the activity check
    // runs first.
    Answer refused = patch({{"functional_currency", ""}});
    ASSERT_EQ(refused.status, 409) << refused;
    EXPECT_EQ(refused.code(), "BOOK_POLICY_EDIT_CONFLICT");
    EXPECT_EQ(refused.message(), "Book policy can only be changed before accounting activity exists.");
    // The whole array is compared, so order matters and an extra blocker would fail. The seeded
    // year, periods and close run are not reported as activity.
    const json expected = json::parse(R"([
        {"field_path": "journal_entries", "code": "BOOK_POLICY_IN_USE",
         "message": "Journal entries already exist in this book (1). Delete or redate them first."},
        {"field_path": "items", "code": "BOOK_POLICY_IN_USE",
         "message": "Items already exist in this book (2). Delete or redate them first."}])");
    EXPECT_EQ(refused.body["error"]["details"], expected);
}

TEST_F(EffectivePolicyUpdate, NeedsExactlyOneFiscalYearAndAVersionInEffectToday) {
    // With a second year it would be unclear which one to rebuild, and the update is refused even
    // though the body is valid and changes no date.
    add_fiscal_year("fy2", "2025-01-01", "2025-12-31");
    Answer two_years = patch({{"functional_currency", "EUR"}});
    EXPECT_EQ(two_years.status, 409) << two_years;
    EXPECT_EQ(two_years.code(), "BOOK_POLICY_REQUIRES_SINGLE_FISCAL_YEAR");

    // Now both conditions fail: two years exist and no version is in effect. The answer is 404, so
    // the version is looked up before the years are counted.
    db.conn->exec("UPDATE book_policies SET effective_from = '2999-01-01'");
    Answer no_version = patch({{"functional_currency", "EUR"}});
    EXPECT_EQ(no_version.status, 404) << no_version;
    EXPECT_EQ(no_version.code(), "POLICY_NOT_FOUND");
}

}  // namespace
}  // namespace corvane
