// The cash basis over HTTP on a book built through its routes: two invoices (one taxed), a
// receipt applied in part in May and further in June, a voided invoice, a taxed bill half
// paid in June, and the balance sheet, income statement and aging that follow, figures
// checked by hand. Payments are not built yet: the bill's payment is a journal entry, and
// its application row and the amount it leaves due are written into the server's database.
// A second book settles documents by credit notes through their routes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace cash_basis_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::create_book_account;
using corvane::testing::create_book_tax_code;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using corvane::testing::post_created;
using nlohmann::json;

json report(const ApiBook& book, const std::string& query) {
    const auto response = book.get("/reports/" + query);
    EXPECT_EQ(response.status, 200) << query << ": " << response.body;
    return response.status == 200 ? body_of(response) : json();
}

// An invoice ("invoices") or bill ("bills") of one line in USD, made through its route; its id.
std::string create_document(const ApiBook& book, const std::string& kind, const std::string& party,
                            const std::string& issue_date, const std::string& due_date, const json& line) {
    return post_created(book.base() + "/" + kind, book.token(),
                        {{kind == "invoices" ? "customer_id" : "vendor_id", party},
                         {"issue_date", issue_date},
                         {"due_date", due_date},
                         {"currency", "USD"},
                         {"lines", json::array({line})}})["id"]
        .get<std::string>();
}

// A sales tax code of the rate posting to a new "2200" Sales Tax Payable; its id.
std::string sales_tax_code(const ApiBook& book, const std::string& code, const std::string& rate) {
    return create_book_tax_code(book.base(), book.token(), code, code, rate, "sales",
                                create_book_account(book.base(), "2200", "Sales Tax Payable", "liability", "credit",
                                                    "current_liability"));
}

// A receipt of the customer's into "1000" in USD; its id.
std::string create_receipt(const ApiBook& book, const std::string& customer, const std::string& date,
                           const std::string& amount) {
    return post_created(book.base() + "/receipts", book.token(),
                        {{"customer_id", customer},
                         {"receipt_date", date},
                         {"currency", "USD"},
                         {"amount_total", amount},
                         {"deposit_account", "1000"}})["id"];
}

void apply_receipt(const ApiBook& book, const std::string& receipt, const std::string& date, const json& applications) {
    const auto response = call_json("POST", book.base() + "/receipts/" + receipt + ":apply", book.token(),
                                    {{"application_date", date}, {"applications", applications}});
    ASSERT_EQ(response.status, 200) << response.body;
}

// "code amount" or "line amount" of each balance-sheet row.
std::vector<std::string> balance_sheet(const ApiBook& book, const std::string& query) {
    std::vector<std::string> rows;
    const json sheet = report(book, "balance-sheet?" + query);
    for (const json& row : sheet["rows"])
        rows.push_back(row.value("code", row.value("line", "")) + " " + row["amount"].get<std::string>());
    return rows;
}

// line -> "current/previous" of the income statement.
std::map<std::string, std::string> income(const ApiBook& book, const std::string& query) {
    std::map<std::string, std::string> rows;
    const json statement = report(book, "income-statement?" + query);
    for (const json& row : statement["rows"])
        if (row.contains("current"))
            rows[row["line"]] = row["current"].get<std::string>() + "/" + row["previous"].get<std::string>();
    return rows;
}

// Invoice A: 250.00 untaxed; invoice B: 120.00 + 5 % tax = 126.00; both issued 2025-05-01
// and due 2025-05-31. A receipt of 200.00 on 2025-05-06 pays half of B (63.00) and 100.00
// of A on 2025-05-07; its last 37.00 go to A on 2025-06-10. A third invoice of 50.00 is voided on 2025-05-20. A
// bill of 80.00 + 8 % input tax = 86.40, issued that day and due 2025-06-15, is half paid
// on 2025-06-05.
class CashBasisE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        book = new ApiBook("CASH-BASIS-E2E", 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
        base = book->base();
        const std::string& token = book->token();
        const std::string bank = book->account("1000", "Bank", "asset", "bank");
        const std::string tax5 = sales_tax_code(*book, "TAX5", "0.05");
        const std::string customer = post_created(base + "/customers", token, {{"name", "Kestrel Foods"}})["id"];
        auto invoice = [&](const json& line) {
            return create_document(*book, "invoices", customer, "2025-05-01", "2025-05-31", line);
        };
        const std::string a = invoice({{"description", "Catering"}, {"amount_total", "250.00"}});
        const std::string b = invoice({{"description", "Delivery"}, {"amount_total", "120.00"}, {"tax_code_id", tax5}});
        // Voided before the end of May: its entry and the reversal cancel on either basis.
        const std::string voided = invoice({{"description", "Cancelled"}, {"amount_total", "50.00"}});
        const auto void_answer =
            call_json("POST", base + "/invoices/" + voided + ":void", token, {{"action_date", "2025-05-20"}});
        ASSERT_EQ(void_answer.status, 200) << void_answer.body;
        const std::string vin = create_book_tax_code(
            base, token, "VIN", "Input VAT 8", "0.08", "purchase",
            create_book_account(base, "1400", "Input VAT", "asset", "debit", "tax_receivable"));
        const std::string vendor = post_created(base + "/vendors", token, {{"name", "Bolt Supply"}})["id"];
        const std::string bill =
            create_document(*book, "bills", vendor, "2025-05-20", "2025-06-15",
                            {{"description", "Courier"}, {"amount_total", "80.00"}, {"tax_code_id", vin}});

        const std::string receipt = create_receipt(*book, customer, "2025-05-06", "200.00");
        apply_receipt(*book, receipt, "2025-05-07",
                      {{{"invoice_id", b}, {"amount", "63.00"}}, {{"invoice_id", a}, {"amount", "100.00"}}});
        apply_receipt(*book, receipt, "2025-06-10", {{{"invoice_id", a}, {"amount", "37.00"}}});

        // Payments are not built yet: the bill's half is paid by an entry and its application row.
        book->post({entry_payload("2025-06-05", "Paid", {line_payload(corvane::testing::book_account_id(base, "2000"),
                                                                      "43.20", "0"),
                                                         line_payload(bank, "0", "43.20")})});
        auto conn = corvane::testing::open_shared_database();
        conn->exec("PRAGMA foreign_keys = OFF");
        auto application = conn->prepare(R"(
            INSERT INTO payment_applications (id, book_id, payment_id, bill_id, amount_applied, applied_at, created_at)
            VALUES (?1, ?2, 'payment', ?3, '43.20', '2025-06-05', 't'))");
        application.bind_all(corvane::crypto::uuid_v4(), base.substr(std::string("/v1/books/").size()), bill);
        application.run();
        auto due = conn->prepare("UPDATE bills SET amount_due = '43.20' WHERE id = ?1");
        due.bind_all(bill);
        due.run();
    }
    static void TearDownTestSuite() { delete book; }

    static json report(const std::string& query) { return cash_basis_e2e_test::report(*book, query); }
    static std::vector<std::string> balance_sheet(const std::string& query) {
        return cash_basis_e2e_test::balance_sheet(*book, query);
    }
    static std::map<std::string, std::string> income(const std::string& query) {
        return cash_basis_e2e_test::income(*book, query);
    }

    static inline ApiBook* book = nullptr;
    static inline std::string base;
};

TEST_F(CashBasisE2E, BalanceSheetKeepsOnlyTheSettledShareOfEachInvoice) {
    // Accrual: receivables 376.00 less 163.00 received, all revenue, tax and the bill.
    EXPECT_EQ(balance_sheet("as_of=2025-05-31"),
              (std::vector<std::string>{"1000 200.00", "1100 213.00", "1400 6.40", "2000 86.40", "2105 37.00",
                                        "2200 6.00", "4000 370.00", "5000 80.00", "assets_total 419.40",
                                        "liabilities_total 129.40", "retained_earnings 290.00", "equity_total 290.00",
                                        "equation_check 0.00"}));
    // Cash: B is half paid (63.00 of receivable, 60.00 of revenue and 3.00 of tax taken
    // out), A is 40 % paid (150.00 of receivable and of revenue taken out), the bill is
    // taken out whole, and the voided invoice is not taken out a second time.
    const std::vector<std::string> cash = {
        "1000 200.00", "1100 0.00",   "1400 0.00",           "2000 0.00",               "2105 37.00",
        "2200 3.00",   "4000 160.00", "5000 0.00",           "assets_total 200.00",     "liabilities_total 40.00",
        "retained_earnings 160.00",   "equity_total 160.00", "equation_check 0.00"};
    EXPECT_EQ(balance_sheet("as_of=2025-05-31&basis=cash"), cash);
    EXPECT_EQ(balance_sheet("as_of=2025-05-31&basis=tax"), cash);
    const json tax = report("balance-sheet?as_of=2025-05-31&basis=tax");
    EXPECT_EQ(tax["requested_basis"], "tax");
    EXPECT_EQ(tax["basis"], "cash");
    // Once June's 37.00 is applied, A has 113.00 open (ratio 0.452); the bill is half paid,
    // so half its expense (40.00) and tax (3.20) count.
    EXPECT_EQ(balance_sheet("as_of=2025-06-30&basis=cash"),
              (std::vector<std::string>{"1000 156.80", "1100 0.00", "1400 3.20", "2000 0.00", "2105 0.00", "2200 3.00", "4000 197.00", "5000 40.00", "assets_total 160.00",
                                        "liabilities_total 3.00", "retained_earnings 157.00", "equity_total 157.00",
                                        "equation_check 0.00"}));
}

TEST_F(CashBasisE2E, IncomeStatementCountsRevenueWhenItIsSettled) {
    EXPECT_EQ(income("date_from=2025-05-01&date_to=2025-05-31"),
              (std::map<std::string, std::string>{{"income:4000", "370.00/0.00"},
                                                  {"total_income", "370.00/0.00"},
                                                  {"expenses:5000", "80.00/0.00"},
                                                  {"total_expenses", "80.00/0.00"},
                                                  {"net_income", "290.00/0.00"}}));
    EXPECT_EQ(income("date_from=2025-05-01&date_to=2025-05-31&basis=cash"),
              (std::map<std::string, std::string>{{"income:4000", "160.00/0.00"},
                                                  {"total_income", "160.00/0.00"},
                                                  {"expenses:5000", "0.00/0.00"},
                                                  {"total_expenses", "0.00/0.00"},
                                                  {"net_income", "160.00/0.00"}}));
    // June earns the 37.00 applied and spends half the bill on the cash basis; May is its
    // comparison period.
    EXPECT_EQ(income("date_from=2025-06-01&date_to=2025-06-30&basis=cash"),
              (std::map<std::string, std::string>{{"income:4000", "37.00/160.00"},
                                                  {"total_income", "37.00/160.00"},
                                                  {"expenses:5000", "40.00/0.00"},
                                                  {"total_expenses", "40.00/0.00"},
                                                  {"net_income", "-3.00/160.00"}}));
}

// A range up to the last date a book can name compares with a period as long that starts
// thousands of years before year 0: it holds everything before the range, on every basis.
TEST_F(CashBasisE2E, IncomeStatementOverTheWidestRangeComparesWithEverythingBefore) {
    const std::map<std::string, std::string> cash = {{"income:4000", "37.00/160.00"},
                                                     {"total_income", "37.00/160.00"},
                                                     {"expenses:5000", "40.00/0.00"},
                                                     {"total_expenses", "40.00/0.00"},
                                                     {"net_income", "-3.00/160.00"}};
    EXPECT_EQ(income("date_from=2025-06-01&date_to=9999-12-31&basis=cash"), cash);
    EXPECT_EQ(income("date_from=2025-06-01&date_to=9999-12-31&basis=tax"), cash);
    EXPECT_EQ(income("date_from=2025-06-01&date_to=9999-12-31"),
              (std::map<std::string, std::string>{{"income:4000", "0.00/370.00"},
                                                  {"total_income", "0.00/370.00"},
                                                  {"expenses:5000", "0.00/80.00"},
                                                  {"total_expenses", "0.00/80.00"},
                                                  {"net_income", "0.00/290.00"}}));
}

TEST_F(CashBasisE2E, AgingShowsWhatTheInvoicesStillOwe) {
    std::vector<std::string> rows;
    const json aging = report("ar-ap-aging?as_of=2025-07-15");
    for (const json& row : aging["rows"])
        rows.push_back(row["bucket"].get<std::string>() + " " + row["ar"].get<std::string>() + " " +
                       row["ap"].get<std::string>() + " " + row["net"].get<std::string>());
    // Invoices due 2025-05-31 are 45 days past due (A owes 113.00, B 63.00, the voided one
    // nothing); the bill due 2025-06-15, 43.20 still owed, is 30 days past due.
    EXPECT_EQ(rows, (std::vector<std::string>{"Current 0.00 43.20 -43.20", "31-60 Days 176.00 0.00 176.00",
                                              "61+ Days 0.00 0.00 0.00", "TOTAL 176.00 43.20 132.80"}));
}

// Invoice F: 200.00 + 10 % tax = 220.00, credited in full on 2025-03-10, that credit note
// reversed through the journal on 2025-04-10. Invoice H: 100.00, a receipt of 50.00 applied
// on 2025-03-05 and a credit note of 50.00 on 2025-03-15. Bill B: 80.00, credited in full on
// 2025-03-12. All issued on 2025-03-01.
class CashBasisCreditNotesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        book = new ApiBook("CASH-CREDIT-E2E", 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
        const std::string base = book->base();
        const std::string& token = book->token();
        book->account("1000", "Bank", "asset", "bank");
        const std::string tax10 = sales_tax_code(*book, "TAX10", "0.10");
        const std::string customer = post_created(base + "/customers", token, {{"name", "Heron Bakes"}})["id"];
        auto invoice = [&](const json& line) {
            return create_document(*book, "invoices", customer, "2025-03-01", "2025-03-31", line);
        };
        const std::string f = invoice({{"description", "Wedding cake"}, {"amount_total", "200.00"}, {"tax_code_id", tax10}});
        const std::string h = invoice({{"description", "Bread"}, {"amount_total", "100.00"}});
        const std::string vendor = post_created(base + "/vendors", token, {{"name", "Mill Co"}})["id"];
        const std::string bill = create_document(*book, "bills", vendor, "2025-03-01", "2025-03-31",
                                                 {{"description", "Flour"}, {"amount_total", "80.00"}});

        credit("invoices/" + f, "220.00", "2025-03-10");
        const std::string f_note = newest_credit_note();
        apply_receipt(*book, create_receipt(*book, customer, "2025-03-05", "50.00"), "2025-03-05",
                      {{{"invoice_id", h}, {"amount", "50.00"}}});
        credit("invoices/" + h, "50.00", "2025-03-15");
        credit("bills/" + bill, "80.00", "2025-03-12");
        book->reverse(f_note, "2025-04-10");
    }
    static void TearDownTestSuite() { delete book; }

    static void credit(const std::string& document, const std::string& amount, const std::string& date) {
        const auto credited = call_json("POST", book->base() + "/" + document + ":credit-note", book->token(),
                                        {{"credit_amount", amount}, {"posting_date", date}});
        ASSERT_EQ(credited.status, 200) << credited.body;
    }

    static std::string newest_credit_note() {
        const json newest_first = body_of(book->get("/entries?sort_by=created_at&sort_dir=desc"));
        for (const json& item : newest_first["items"])
            if (item["source_type"] == "credit_note") return item["id"];
        ADD_FAILURE() << "no credit note";
        return "";
    }

    static inline ApiBook* book = nullptr;
};

// In March F and B are credited away and H is half paid, half credited: every document is
// settled, so the cash basis shows what the accrual basis shows, 50.00 of bread paid for.
const std::vector<std::string> kSettledSheet = {
    "1000 50.00", "1100 0.00", "2000 0.00", "2105 0.00", "2200 0.00", "4000 50.00", "5000 0.00",
    "assets_total 50.00", "liabilities_total 0.00", "retained_earnings 50.00", "equity_total 50.00",
    "equation_check 0.00"};

TEST_F(CashBasisCreditNotesE2E, CreditedDocumentsCountAsSettled) {
    EXPECT_EQ(balance_sheet(*book, "as_of=2025-03-31"), kSettledSheet);
    EXPECT_EQ(balance_sheet(*book, "as_of=2025-03-31&basis=cash"), kSettledSheet);
    const std::map<std::string, std::string> march = {{"income:4000", "50.00/0.00"},
                                                      {"total_income", "50.00/0.00"},
                                                      {"expenses:5000", "0.00/0.00"},
                                                      {"total_expenses", "0.00/0.00"},
                                                      {"net_income", "50.00/0.00"}};
    EXPECT_EQ(income(*book, "date_from=2025-03-01&date_to=2025-03-31"), march);
    EXPECT_EQ(income(*book, "date_from=2025-03-01&date_to=2025-03-31&basis=cash"), march);
}

TEST_F(CashBasisCreditNotesE2E, AReversedCreditNoteLeavesItsInvoiceUnpaidAgain) {
    // The day before its reversal F's note still settles it.
    EXPECT_EQ(balance_sheet(*book, "as_of=2025-04-09&basis=cash"), kSettledSheet);
    // From 2025-04-10 F is owed again on the accrual basis (220.00 receivable, 200.00 of
    // revenue, 20.00 of tax), and on the cash basis it is taken out whole.
    EXPECT_EQ(balance_sheet(*book, "as_of=2025-04-30"),
              (std::vector<std::string>{"1000 50.00", "1100 220.00", "2000 0.00", "2105 0.00", "2200 20.00",
                                        "4000 250.00", "5000 0.00", "assets_total 270.00", "liabilities_total 20.00",
                                        "retained_earnings 250.00", "equity_total 250.00", "equation_check 0.00"}));
    EXPECT_EQ(balance_sheet(*book, "as_of=2025-04-30&basis=cash"), kSettledSheet);
    EXPECT_EQ(income(*book, "date_from=2025-04-01&date_to=2025-04-30&basis=cash")["income:4000"], "0.00/50.00");
}

}  // namespace cash_basis_e2e_test
