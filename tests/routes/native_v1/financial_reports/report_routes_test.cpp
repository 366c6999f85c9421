// The report route in-process on books seeded straight into the database: the order of
// its checks, the refusals at their rounding edge, the restated flag and the general
// ledger's pages.
#include <gtest/gtest.h>

#include <set>

#include "http/message.h"
#include "routes/handlers.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/financial_reports/report_query.h"
#include "routes/native_v1/fiscal_periods/period_fixture.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {
namespace report_routes_test {

using nlohmann::json;

// Common ground for the route tests: book b1 with one policy and two dimensions, plus helpers that
// add accounts and call the handler directly. gtest builds a new fixture object for each test, so
// the seeding below runs again every time and a test adds just the accounts and entries it needs.
class ReportRoute : public testing::PeriodBookTest {
protected:
    ReportRoute() {
        // The policy starts on 2024-01-01, and that day itself is covered: a report as of
        // 2024-01-01 is answered, while one as of 2023-12-31 gets POLICY_NOT_FOUND. Moving this
        // date changes several expected refusals.
        add_policy("p1", "b1", "2024-01-01", std::nullopt);
        // Value X exists but hangs under E, which lets a test tell a value of the wrong dimension
        // (D:X) from one that does not exist (V9). Dimension Z is left out for the same reason.
        db.conn->exec(R"(
            INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at)
            VALUES ('D', 'b1', 'PRJ', 'Project', 't', 't'), ('E', 'b1', 'REG', 'Region', 't', 't');
            INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at)
            VALUES ('V4', 'b1', 'D', 'V4', 'Four', 't', 't'), ('V5', 'b1', 'D', 'V5', 'Five', 't', 't'),
                   ('X', 'b1', 'E', 'X', 'Ex', 't', 't');)");
    }

    // The id doubles as the account code, and as the name when none is given, so labels can read
    // "4000 · 4000". Category and name are both free text here because the income statement and
    // cash flow tests depend on how the reports sort accounts by them. The normal balance is
    // stored as debit whatever the type.
    void account(const std::string& id, const std::string& type, const std::string& category,
                 const std::string& name = "") {
        auto insert = db.conn->prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES (?1, 'b1', ?1, ?2, ?3, 'debit', ?4, 'active', 't', 't'))");
        insert.bind_all(id, name.empty() ? id : name, type, category);
        insert.run();
    }

    // The stored links of a line carrying `value` of dimension D.
    static std::string tag(const std::string& value) {
        return json::array({json{{"dimension_id", "D"}, {"dimension_value_id", value}}}).dump();
    }

    // The query string is handed over as written, so callers percent-encode whatever needs it,
    // such as %20 for a space.
    testing::Answer report(const std::string& name, const std::string& query) {
        return call(&get_report, "GET", {{"book_id", "b1"}, {"report_name", name}}, std::nullopt,
                    testing::kOwnerSecret, {}, query);
    }

    // "ok", or "status CODE message @field".
    std::string refusal(const std::string& name, const std::string& query) {
        // Folding status, code, message and field into one string lets a table row state the whole
        // refusal, and a mismatch prints all of it. The early return on 200 matters: a successful
        // body need not have the "error" member read below.
        const testing::Answer answer = report(name, query);
        if (answer.status == 200) return "ok";
        std::string text = std::to_string(answer.status) + " " + answer.code() + " " + answer.message();
        const json& error = answer.body["error"];
        // Not every refusal carries details; the 404 ones in the table have no field suffix. The
        // body is const here, and nlohmann's const operator[] must not be given a missing key,
        // hence the contains test first.
        if (error.contains("details")) text += " @" + error["details"][0]["field_path"].get<std::string>();
        return text;
    }
};

// Most rows hold more than one fault, and the expected text tells which check speaks first. The
// report name "nope" is the usual second fault: a validation message for it proves that the check
// runs before the name is looked up.
TEST_F(ReportRoute, ChecksRunInTheirDocumentedOrder) {
    struct Case {
        const char *name, *query, *expected;
    };
    // Some rows pin finer points. Z given twice is reported as not found, D given twice as a
    // duplicate, so existence is checked before repetition. A blank page_mode is ignored, yet an
    // empty cursor still counts as given. Basis is trimmed but case-sensitive: " accrual " passes
    // and "Cash" does not. An empty as_of is an invalid date, not a missing one. A ledger range
    // starting on 2023-12-31 is refused although its end is covered by the policy.
    const Case cases[] = {
        {"nope", "dimension_id=%20", "400 VALIDATION_FAILED dimension_id or dimension_value_id is required @dimension_id"},
        {"nope", "dimension_filter=:V4", "400 VALIDATION_FAILED dimension_filter entries must use dimension_id[:dimension_value_id] @dimension_filter"},
        {"nope", "dimension_filter=D:X", "400 VALIDATION_FAILED dimension_value_id does not belong to dimension_id @dimension_filter"},
        {"nope", "dimension_id=D&dimension_filter=D", "400 VALIDATION_FAILED duplicate dimension filters are not allowed @dimension_filter"},
        {"nope", "group_by_dimension_id=Z&group_by_dimension_id=Z", "404 DIMENSION_NOT_FOUND dimension not found"},
        {"nope", "group_by_dimension_id=D&group_by_dimension_id=D", "400 VALIDATION_FAILED duplicate group_by_dimension_id values are not allowed @group_by_dimension_id"},
        {"nope", "dimension_value_id=V9", "404 DIMENSION_VALUE_NOT_FOUND dimension value not found"},
        {"nope", "page_mode=cursor&cursor=x&basis=x", "400 VALIDATION_FAILED page_mode is not supported; use limit and cursor @page_mode"},
        {"trial-balance", "page_mode=%20&cursor=", "400 VALIDATION_FAILED cursor pagination is only supported for general-ledger report @cursor"},
        {"nope", "basis=Cash", "400 VALIDATION_FAILED basis must be accrual, cash, or tax @basis"},
        {"trial-balance", "basis=tax&as_of=2024-01-01", "400 VALIDATION_FAILED basis is only supported for income-statement and balance-sheet @basis"},
        {"nope", "group_by_dimension_id=D", "400 VALIDATION_FAILED group_by_dimension_id is only supported for trial-balance, income-statement, balance-sheet, cash-flow, and equity-rollforward @group_by_dimension_id"},
        {"nope", "basis=%20accrual%20", "404 REPORT_NOT_FOUND report not found"},
        {"Trial-Balance", "as_of=2024-01-01", "404 REPORT_NOT_FOUND report not found"},
        {"general-ledger", "", "400 VALIDATION_FAILED date_from is required @date_from"},
        {"cash-flow", "date_from=2024-01-01", "400 VALIDATION_FAILED date_to is required @date_to"},
        {"balance-sheet", "date_from=2024-01-01", "400 VALIDATION_FAILED as_of is required @as_of"},
        {"trial-balance", "as_of=", "400 VALIDATION_FAILED invalid date @date"},
        {"trial-balance", "as_of=2024-02-30", "400 VALIDATION_FAILED invalid date @date"},
        {"trial-balance", "as_of=2023-12-31", "404 POLICY_NOT_FOUND no active policy for that date"},
        {"income-statement", "date_from=2024-02-02&date_to=2024-02-01", "400 VALIDATION_FAILED date_to must be on or after date_from @date_to"},
        {"general-ledger", "date_from=2023-12-31&date_to=2024-01-31", "404 POLICY_NOT_FOUND no active policy for that date"},
        {"general-ledger", "date_from=2024-01-01&date_to=2024-01-31&cursor=%25%25", "400 VALIDATION_FAILED cursor must be a valid base64url token @cursor"},
        {"ar-ap-aging", "as_of=2024-01-01&dimension_id=D", "ok"},
        {"payroll-detail", "date_from=2024-01-01&date_to=2024-01-31", "ok"},
        {"employer-burden-summary", "date_from=2024-01-01", "400 VALIDATION_FAILED date_to is required @date_to"},
        {"payroll-liability-summary", "date_from=2024-01-01&date_to=2024-01-31&basis=cash", "400 VALIDATION_FAILED basis is only supported for income-statement and balance-sheet @basis"},
        {"balance-sheet", "as_of=2024-01-01&basis=tax", "ok"},
        {"income-statement", "date_from=2024-01-01&date_to=2024-01-31&basis=cash", "ok"},
        {"equity-rollforward", "date_from=2024-01-01&date_to=2024-01-31&dimension_value_id=V4", "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.name, c.query), c.expected) << c.name << "?" << c.query;
    // The control for the next check: the same request with the unchanged secret succeeds, so the
    // 400 below comes from the altered secret alone.
    EXPECT_EQ(report("trial-balance", "as_of=2024-01-01").status, 200);
    EXPECT_EQ(call(&get_report, "GET", {{"book_id", "b1"}, {"report_name", "trial-balance"}}, std::nullopt,
                   testing::kOwnerSecret + std::string("x"), {}, "as_of=2024-01-01")
                  .status,
              400);
    // Both the book and the report name are unknown here, and the book is reported, so it is
    // resolved before anything about the report.
    EXPECT_EQ(call(&get_report, "GET", {{"book_id", "nope"}, {"report_name", "nope"}}).code(), "BOOK_NOT_FOUND");
}

TEST(ReportQueryString, RepeatsOnlyTheListKeys) {
    // Values are percent-decoded: b%3Ac becomes "b:c" and %2B7 becomes "+7", which is read as 7.
    // The repeated x shows that a key the report does not know may occur twice without being
    // refused.
    const ReportQuery query = read_report_query("dimension_filter=a&dimension_filter=b%3Ac&x=1&x=2&limit=%2B7");
    EXPECT_EQ(query.dimension_filter, (std::vector<std::string>{"a", "b:c"}));
    EXPECT_EQ(query.limit, 7u);
    // A key that takes a single value is refused when repeated, rather than letting the first or
    // last one win. A negative or empty limit is refused too, whereas limit=0 is accepted and
    // raised to 1, as the general ledger test shows.
    EXPECT_THROW(read_report_query("as_of=a&as_of=b"), HttpRejection);
    EXPECT_THROW(read_report_query("limit=-1"), HttpRejection);
    EXPECT_THROW(read_report_query("limit="), HttpRejection);
}

// Each refusal triggers exactly when the unrounded difference rounds to a cent: under the
// filter on V4 the figures are 0.004 apart, under V5 0.005.
TEST_F(ReportRoute, RefusalsTriggerWhenTheDifferenceRoundsToACent) {
    account("1000", "asset", "cash");
    account("1500", "asset", "current_asset");
    account("2000", "liability", "payables");
    account("4000", "revenue", "sales");
    // Each entry balances as a whole, but its third line is untagged, so a dimension filter drops
    // it. For V4 the filter sees a debit of 10 against a credit of 9.996, for V5 against 9.995.
    // The differences 0.004 and 0.005 round to 0.00 and 0.01, one on each side of the refusal.
    for (const auto& [value, shortfall] : {std::pair{"V4", "0.004"}, std::pair{"V5", "0.005"}}) {
        // The structured binding yields a const char*, so one side is wrapped in std::string to
        // compare the text and not the pointers.
        const std::string part = std::string("9.99") + (value == std::string("V4") ? "6" : "5");
        // A debit of 10 against a tagged credit of 10 less the shortfall.
        add_entry("b1", "posted", "2024-01-10", {{"1500", "10", "0"}, {"2000", "0", part}, {"2000", "0", shortfall}},
                  std::nullopt, {{1, tag(value)}, {2, tag(value)}});
        // A cash sale below a cent: its rounded cash change drifts from the cash balance.
        add_entry("b1", "posted", "2024-01-11", {{"1000", shortfall, "0"}, {"4000", "0", shortfall}}, std::nullopt,
                  {{1, tag(value)}, {2, tag(value)}});
    }
    EXPECT_EQ(refusal("trial-balance", "as_of=2024-01-31&dimension_value_id=V4"), "ok");
    EXPECT_EQ(refusal("trial-balance", "as_of=2024-01-31&dimension_value_id=V5"),
              "400 REPORT_NOT_RECONCILED trial balance is out of balance by 0.01 as of 2024-01-31");
    // The cash sale moves assets and income alike and leaves the gap as it was. Under V5 assets
    // are 10 + 0.005 = 10.005, against liabilities of 9.995 plus income of 0.005, which is 10.000.
    EXPECT_EQ(refusal("balance-sheet", "as_of=2024-01-31&dimension_filter=D:V4"), "ok");
    EXPECT_EQ(refusal("balance-sheet", "as_of=2024-01-31&dimension_filter=D:V5"),
              "400 REPORT_NOT_RECONCILED balance sheet equation is out of balance by 0.01 as of 2024-01-31");
    // Here the cash sale makes the difference. Under V4 a change of 0.004 rounds to 0.00 and is
    // 0.004 off the balance, which still rounds to nothing; under V5 0.005 rounds to 0.01 and is
    // 0.005 off, which rounds to a cent.
    EXPECT_EQ(refusal("cash-flow", "date_from=2024-01-01&date_to=2024-01-31&dimension_filter=D:V4"), "ok");
    EXPECT_EQ(refusal("cash-flow", "date_from=2024-01-01&date_to=2024-01-31&dimension_filter=D:V5"),
              "400 REPORT_NOT_RECONCILED cash flow does not reconcile by 0.01 for 2024-01-01 through 2024-01-31");
    // Grouping reruns the report per value of the dimension, so the V5 group fails the request.
    EXPECT_EQ(refusal("trial-balance", "as_of=2024-01-31&group_by_dimension_id=D"),
              "400 REPORT_NOT_RECONCILED trial balance is out of balance by 0.01 as of 2024-01-31");
    // Without a filter the untagged lines count again and the book balances. Each side adds up to
    // 10 + 10 + 0.004 + 0.005 = 20.009, shown as 20.01.
    const testing::Answer whole = report("trial-balance", "as_of=2024-01-31");
    ASSERT_EQ(whole.status, 200) << whole;
    EXPECT_EQ(whole.body["rows"].back(),
              (json{{"code", "TOTAL"}, {"debit_balance", "20.01"}, {"credit_balance", "20.01"}}));
}

// The flag looks at the version in force on the report date, and is set when that version replaced
// an earlier one and was created on a later day than the date.
TEST_F(ReportRoute, RestatedWhenALaterPolicyVersionWasCreatedAfterTheDate) {
    struct Case {
        std::vector<std::tuple<const char*, const char*>> versions;  // effective_from, created_at
        const char* date;
        bool restated;
    };
    // In order: a lone version is no restatement however late it was created; a second version in
    // force and created the day after sets the flag; a late first version does not matter once a
    // second is in force; creation at 23:00 on the date itself is not after it, so days are
    // compared; a version effective after the date is ignored.
    const Case cases[] = {
        {{{"2024-01-01", "2025-06-01T00:00:00.000Z"}}, "2024-03-01", false},
        {{{"2024-01-01", "2024-01-01T00:00:00.000Z"}, {"2024-02-01", "2024-03-02T00:00:00.000Z"}}, "2024-03-01", true},
        {{{"2024-01-01", "2024-03-02T00:00:00.000Z"}, {"2024-02-01", "2024-02-01T00:00:00.000Z"}}, "2024-03-01", false},
        {{{"2024-01-01", "2024-01-01T00:00:00.000Z"}, {"2024-02-01", "2024-03-01T23:00:00.000Z"}}, "2024-03-01", false},
        {{{"2024-01-01", "2024-01-01T00:00:00.000Z"}, {"2024-04-01", "2024-05-01T00:00:00.000Z"}}, "2024-03-01", false},
    };
    int book = 0;
    for (const Case& c : cases) {
        // Every case gets its own book, rb1, rb2 and so on, so the versions of one case cannot
        // affect the next. Policy ids build on the book id, as in rb2-1 and rb2-2.
        const std::string id = "rb" + std::to_string(++book);
        add_book(id, "standard");
        int version = 0;
        for (const auto& [from, created] : c.versions)
            add_policy(id + "-" + std::to_string(++version), id, from, std::nullopt, created);
        EXPECT_EQ(report_restatement_flag(*db.conn, id, c.date), c.restated) << id;
    }
}

TEST_F(ReportRoute, GeneralLedgerPagesNeverRepeatOrSkipARow) {
    account("1000", "asset", "cash");
    account("4000", "revenue", "sales");
    std::set<std::string> expected;
    std::vector<std::tuple<std::string, std::string, std::string>> twelve;
    for (int i = 0; i < 6; ++i) {
        twelve.emplace_back("1000", "1", "0");
        twelve.emplace_back("4000", "0", "1");
    }
    // Twelve lines in one entry serve two ends: with three rows a page the entry has to be split
    // across pages, and its two-digit line numbers exercise the text ordering.
    const std::string big = add_entry("b1", "posted", "2024-02-01", twelve);
    for (int line = 1; line <= 12; ++line) expected.insert("2024-02-01 " + big + ":" + std::to_string(line));
    // Entries sharing a date and lacking a document number tie in ledger order.
    for (int i = 0; i < 5; ++i) {
        const std::string id = add_entry("b1", i == 4 ? "reversed" : "posted", "2024-02-0" + std::to_string(1 + i % 2),
                                         {{"1000", "2.005", "0"}, {"4000", "0", "2.005"}}, std::nullopt,
                                         i == 0 ? std::map<int, std::string>{{1, tag("V4")}} : std::map<int, std::string>{});
        for (int line = 1; line <= 2; ++line)
            expected.insert("2024-02-0" + std::to_string(1 + i % 2) + " " + id + ":" + std::to_string(line));
    }
    // The draft is never added to the expected rows, so the comparison fails if it is listed.
    add_entry("b1", "draft", "2024-02-01", {{"1000", "1", "0"}, {"4000", "0", "1"}});
    // A posting date after today is listed like any other. These entries' creation text is
    // no time, so no chain can tell them created after its snapshot.
    const std::string tomorrow = add_days_iso(today_iso(), 1);
    const std::string ahead = add_entry("b1", "posted", tomorrow, {{"1000", "1", "0"}, {"4000", "0", "1"}});
    for (int line = 1; line <= 2; ++line) expected.insert(tomorrow + " " + ahead + ":" + std::to_string(line));

    std::vector<std::string> seen;
    std::string cursor;
    json first_page;
    // There are 12 + 10 + 2 = 24 rows, which makes 8 pages of three. The bound of 20 ends the loop
    // even if the cursor stopped advancing, and the comparison after it would then fail.
    for (int page = 0; page < 20; ++page) {
        const testing::Answer answer = report(
            "general-ledger", "date_from=2024-01-01&date_to=9999-12-31&limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(answer.status, 200) << answer;
        if (page == 0) first_page = answer.body;
        for (const auto& row : answer.body["items"])
            seen.push_back(row["posting_date"].get<std::string>() + " " + row["id"].get<std::string>());
        // This has to come before the cursor is read: on the last page next_cursor is null, and
        // converting a JSON null to a string throws.
        if (!answer.body["page"]["has_more"].get<bool>()) break;
        cursor = answer.body["page"]["next_cursor"];
    }
    // The rows seen are kept in a vector, not a set, so a repeated row, a skipped one or a wrong
    // order each breaks the equality.
    EXPECT_EQ(seen, std::vector<std::string>(expected.begin(), expected.end()));
    // The count covers the whole range, not the page: the first page holds 3 rows and reports 24.
    EXPECT_EQ(first_page["page"]["total_count"], expected.size());
    EXPECT_EQ(first_page["items"][0]["document_number"], nullptr);

    const testing::Answer one = report("general-ledger", "date_from=2024-02-02&date_to=2024-02-02&limit=0");
    ASSERT_EQ(one.body["items"].size(), 1u);
    EXPECT_EQ(one.body["items"][0]["debit_functional"], "2.01");
    EXPECT_EQ(one.body["page"]["limit"], 1);

    const testing::Answer filtered =
        report("general-ledger", "date_from=2024-01-01&date_to=2024-12-31&dimension_filter=D:V4");
    // The filter selects lines, not entries: the untagged credit line of the same entry is left
    // out.
    ASSERT_EQ(filtered.body["items"].size(), 1u);
    EXPECT_EQ(filtered.body["items"][0]["dimensions"][0]["dimension_value_id"], "V4");

    const testing::Answer empty = report("general-ledger", "date_from=2024-03-01&date_to=2024-03-31");
    // Comparing the whole object pins the default limit of 100 and rules out extra members. The
    // snapshot is copied from the answer itself, so its value is not checked.
    EXPECT_EQ(empty.body["page"], (json{{"has_more", false}, {"limit", 100}, {"mode", "cursor"}, {"next_cursor", nullptr},
                                        {"returned", 0}, {"snapshot", empty.body["page"]["snapshot"]}, {"total_count", 0}}));
}

TEST_F(ReportRoute, IncomeStatementLaysOutEverySectionInOrder) {
    account("1000", "asset", "cash");
    account("4000", "revenue", "sales");
    account("5000", "expense", "cost_of_sales", "Cost of goods");
    account("6000", "expense", "operating");
    // This account shares type and category with 6000 and differs in its name, yet it is expected
    // under other expenses and not operating ones.
    account("7000", "expense", "operating", "Interest expense");
    add_entry("b1", "posted", "2024-03-05", {{"1000", "250", "0"}, {"4000", "0", "250"}});
    add_entry("b1", "posted", "2024-03-06", {{"5000", "80", "0"}, {"6000", "20", "0"}, {"1000", "0", "100"}});
    // Posted in February, this reaches the previous column alone. March has 31 days, so the
    // comparison period is the 31 days before it and not the calendar month. Debiting revenue by
    // 50 makes the previous income negative.
    add_entry("b1", "posted", "2024-02-10", {{"7000", "5", "0"}, {"4000", "50", "0"}, {"1000", "0", "55"}});
    const testing::Answer answer = report("income-statement", "date_from=2024-03-01&date_to=2024-03-31");
    ASSERT_EQ(answer.status, 200) << answer;
    std::vector<std::string> lines;
    for (const auto& row : answer.body["rows"]) lines.push_back(row["line"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"income", "income:4000", "total_income", "cost_of_sales",
                                               "cost_of_sales:5000", "total_cost_of_sales", "gross_profit", "expenses",
                                               "expenses:6000", "total_operating_expenses", "other_expenses",
                                               "other_expenses:7000", "total_other_expenses", "total_expenses",
                                               "net_income"}));
    const json& rows = answer.body["rows"];
    EXPECT_EQ(rows[1]["label"], "4000 \u00b7 4000");
    EXPECT_EQ(rows[1]["current"], "250.00");
    EXPECT_EQ(rows[1]["previous"], "-50.00");  // the comparison period is 2024-01-30..2024-02-29
    EXPECT_EQ(rows[4]["label"], "5000 \u00b7 Cost of goods");
    // Gross profit is income less cost of sales: 250 - 80 = 170 now, and -50 - 0 = -50 before.
    EXPECT_EQ(rows[6], (json{{"line", "gross_profit"}, {"label", "Gross Profit"}, {"row_kind", "summary"},
                             {"current", "170.00"}, {"previous", "-50.00"}}));
    // Account 7000 has no activity in March but keeps its row, because the previous period has an
    // amount for it.
    EXPECT_EQ(rows[11]["current"], "0.00");
    EXPECT_EQ(rows[11]["previous"], "5.00");
    // Total expenses include cost of sales: 80 + 20 + 0 = 100, which leaves a net income of 250 -
    // 100 = 150. For the previous period it is -50 - 5 = -55.
    EXPECT_EQ(rows[13]["current"], "100.00");
    EXPECT_EQ(rows[14], (json{{"line", "net_income"}, {"label", "Net Income"}, {"row_kind", "grand_total"},
                              {"current", "150.00"}, {"previous", "-55.00"}}));
}

TEST_F(ReportRoute, CashFlowSplitsEachEntryByItsOtherLines) {
    // The capital letter and the trailing space are deliberate test input: the account still has
    // to count as cash, or the opening balance of 100 would be missing.
    account("1000", "asset", "Bank ");
    account("1010", "asset", "cash", "Petty cash");
    account("1600", "asset", "fixed", "Office Equipment");
    // Same type and category as 2200 below, but this one is expected under financing and the other
    // under operating, so the name decides. "Bank" in the name does not make it a cash account.
    account("2100", "liability", "payables", "Bank Loans");
    account("2200", "liability", "payables", "Trade payables");
    account("3000", "equity", "equity");
    account("6100", "expense", "fees");
    account("4000", "revenue", "sales");
    add_entry("b1", "posted", "2024-05-31", {{"1000", "100", "0"}, {"3000", "0", "100"}});  // opening cash
    // The cash of 980 is shared out by the size of the other lines, 20 and 1000 out of 1020.
    // Financing gets 980 × 1000 / 1020 = 960.78 and operating 980 × 20 / 1020 = 19.22. The fee's
    // share counts as an inflow, since it follows the direction of the cash.
    add_entry("b1", "posted", "2024-06-01", {{"1000", "980", "0"}, {"6100", "20", "0"}, {"2100", "0", "1000"}});
    add_entry("b1", "posted", "2024-06-02", {{"1600", "300", "0"}, {"1000", "0", "300"}});
    add_entry("b1", "posted", "2024-06-03", {{"2200", "50", "0"}, {"1000", "0", "50"}});
    // A transfer between two cash accounts leaves total cash unchanged and appears in no section.
    add_entry("b1", "posted", "2024-06-04", {{"1010", "10", "0"}, {"1000", "0", "10"}});
    add_entry("b1", "posted", "2024-06-05", {{"1000", "70", "0"}, {"4000", "0", "70"}});
    const testing::Answer answer = report("cash-flow", "date_from=2024-06-01&date_to=2024-06-30");
    ASSERT_EQ(answer.status, 200) << answer;
    std::map<std::string, std::string> amounts;
    // Section headings carry no amount, so a marker stands in for it and the map can still show
    // that the heading is there.
    for (const auto& row : answer.body["rows"])
        amounts[row["line"]] = row.contains("amount") ? row["amount"].get<std::string>() : "(none)";
    // Counted separately because the map would merge two rows with the same line name. The map
    // also loses the row order, which this test does not check.
    EXPECT_EQ(answer.body["rows"].size(), 18u);
    // Operating inflows are 19.22 + 70 = 89.22. The net change is 39.22 - 300 + 960.78 = 700,
    // which takes the opening 100 to 800. Net income is 70 - 20 = 50.
    EXPECT_EQ(amounts, (std::map<std::string, std::string>{
                           {"method", "direct-classified"},      {"opening_cash", "100.00"},
                           {"operating", "(none)"},              {"operating_inflows", "89.22"},
                           {"operating_outflows", "-50.00"},     {"operating_net", "39.22"},
                           {"investing", "(none)"},              {"investing_inflows", "0.00"},
                           {"investing_outflows", "-300.00"},    {"investing_net", "-300.00"},
                           {"financing", "(none)"},              {"financing_inflows", "960.78"},
                           {"financing_outflows", "0.00"},       {"financing_net", "960.78"},
                           {"net_income", "50.00"},              {"net_cash_change", "700.00"},
                           {"closing_cash", "800.00"},           {"reconciliation_delta", "0.00"}}));
}

}  // namespace report_routes_test
}  // namespace corvane
