// Payroll runs seen from outside: both payload models posted and worked out by hand, the
// stored run read back, reversal and replacement through the run's own actions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "error/api_error.h"
#include "routes/native_v1/payroll/payroll_reports.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace payroll_run_routes_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using nlohmann::json;

// One book with the single period January to December 2026, and the calls the tests make on its
// payroll runs. Each test gives its own book code, so lists, reports and ledgers hold only the
// runs that test made. The methods come in pairs: create and act return the raw response for
// expected refusals, created and acted check the status first and return the parsed body.
struct Payroll {
    ApiBook book;
    // Built from book.base(), so it must stay declared after book: members are initialised in the
    // order of declaration, not in that of the initialiser list.
    std::string runs;
    explicit Payroll(const std::string& code, int scale = 2)
        : book(code, scale, "2026-01-01", {{"2026-01-01", "2026-12-31"}}), runs(book.base() + "/payroll-runs") {}

    ClientResponse create(const json& body) const { return call_json("POST", runs, book.token(), body); }
    // Creation answers 201. A wrong status is recorded with the response body as the message and
    // an empty object is returned; an ASSERT cannot be used here because it needs a function
    // returning void.
    json created(const json& body) const {
        const ClientResponse response = create(body);
        EXPECT_EQ(response.status, 201) << response.body;
        return response.status == 201 ? body_of(response) : json::object();
    }
    // An action is a suffix on the run's own address, "/payroll-runs/{id}:reverse". Only the id
    // member of the run is read, so a test can pass a bare object with an id that does not exist.
    ClientResponse act(const json& run, const std::string& action, const json& body = json::object()) const {
        return call_json("POST", runs + "/" + run["id"].get<std::string>() + ":" + action, book.token(), body);
    }
    // Like created, but an action changes an existing run and so answers 200 rather than 201.
    json acted(const json& run, const std::string& action, const json& body = json::object()) const {
        const ClientResponse response = act(run, action, body);
        EXPECT_EQ(response.status, 200) << response.body;
        return response.status == 200 ? body_of(response) : json::object();
    }
    // Fetches by id, so passing a run as it was first answered still gives its present state: a
    // replacement keeps the id while the entry behind it changes.
    json read(const json& run) const { return book.get_ok("/payroll-runs/" + run["id"].get<std::string>()); }
    json entry(const json& id) const { return book.get_ok("/entries/" + id.get<std::string>()); }
    // The entry's lines as text such as "Dr 6100 1000.00", by account code and in the order of the
    // entry. Comparing the whole list therefore fixes the sides, the amounts, the scale and the
    // order of the lines at once.
    std::vector<std::string> layout(const json& entry_id) const {
        return corvane::testing::book_entry_layout(book.base(), entry(entry_id));
    }
};

// The summary payload: three totals as decimal strings for March 2026, paid on the last day of the
// period. It names no accounts, so the book's defaults apply (6100, 6110, 2110 and cash 1000).
// With 1000, 150 and 80 the net pay is 1000 - 150 = 850 and the liability 150 + 80 = 230.
json legacy(const std::string& gross, const std::string& withholding, const std::string& employer) {
    return {{"employee_name", "Ann Lee"},
            {"pay_period_start", "2026-03-01"},
            {"pay_period_end", "2026-03-31"},
            {"pay_date", "2026-03-31"},
            {"gross_pay", gross},
            {"withholding_tax", withholding},
            {"employer_tax", employer}};
}

// Turns literals into a vector of strings for EXPECT_EQ. Each text is copied into a std::string,
// so the pointers need to live only until the call returns.
std::vector<std::string> v(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

// The entry balances because the employer tax is both a cost and a debt: debits 1000 + 80 = 1080,
// credits 230 + 850 = 1080. The two debts go to the same account, so they share one credit line.
TEST(PayrollRunRoutesE2e, ALegacyRunPostsItsFourLinesAndStoresItsThreeComponents) {
    Payroll pay("PAY-LEGACY");
    const json run = pay.created(legacy("1000", "150", "80"));
    EXPECT_EQ(pay.layout(run["journal_entry_id"]),
              v({"Dr 6100 1000.00", "Dr 6110 80.00", "Cr 2110 230.00", "Cr 1000 850.00"}));
    EXPECT_EQ(run["net_pay"], "850.00");
    EXPECT_EQ(run["gross_pay"], "1000.00");
    EXPECT_EQ(run["status"], "posted");
    EXPECT_EQ(run["reversal_entry_id"], nullptr);
    EXPECT_EQ(run["created_at"], run["updated_at"]);
    // The API names accounts by id while the layouts use codes, so the id of 2110 is looked up for
    // the comparisons below.
    const std::string payable = corvane::testing::book_account_id(pay.book.base(), "2110");
    EXPECT_EQ(run["liability_breakdown"], json::array({{{"account_id", payable}, {"amount", "230.00"}}}));
    // Pins the number of members in the creation answer: a member added or dropped fails here even
    // if no other line looks at it.
    EXPECT_EQ(run.size(), 25u);

    const json entry = pay.entry(run["journal_entry_id"]);
    EXPECT_EQ(entry["source_type"], "payroll");
    EXPECT_EQ(entry["source_ref"], "payroll:Ann Lee");
    EXPECT_EQ(entry["description"], "Payroll run for Ann Lee");
    EXPECT_EQ(entry["transaction_date"], "2026-03-31");

    // Read back: the creation answer with absent component members shown as null.
    const json read = pay.read(run);
    // An ASSERT, because the next lines index the first element.
    ASSERT_EQ(read["earnings"].size(), 1u);
    EXPECT_EQ(read["earnings"][0]["code"], "gross_pay");
    EXPECT_EQ(read["earnings"][0]["quantity"], nullptr);
    EXPECT_FALSE(run["earnings"][0].contains("quantity"));
    // The components made from the three totals carry this mark, and it survives a replacement, as
    // the replacement test checks.
    EXPECT_EQ(read["earnings"][0]["metadata"], json({{"source_model", "legacy_summary"}}));
    EXPECT_EQ(read["deductions"][0]["liability_account_id"], payable);
    EXPECT_EQ(read["employer_contributions"][0]["amount"], "80.00");
    for (const char* key : {"gross_pay", "net_pay", "journal_entry_id", "created_at", "liability_breakdown"})
        EXPECT_EQ(read[key], run[key]) << key;

    // Nothing withheld and no employer tax: the gross debit and the cash credit alone.
    const json plain = pay.created(legacy("500", "0", "0"));
    EXPECT_EQ(pay.layout(plain["journal_entry_id"]), v({"Dr 6100 500.00", "Cr 1000 500.00"}));
    // Zero totals leave no component and no liability entry behind: the lists are empty arrays,
    // neither null nor lines of 0.00.
    EXPECT_EQ(plain["liability_breakdown"], json::array());
    EXPECT_EQ(pay.read(plain)["deductions"], json::array());
}

TEST(PayrollRunRoutesE2e, LegacyPayloadsAreCheckedInOrder) {
    Payroll pay("PAY-CHECKS");
    // The members to overwrite in a valid summary payload, with the message and field path that
    // must come back.
    struct Case {
        json changes;
        const char* message;
        const char* field;
    };
    // A numeric gross_pay counts as not given, while a numeric net_pay is read and compared. Two
    // net pay cases show the order of the checks: 1200 is above the gross of 1000 and stops at the
    // first limit, 700 passes that and then differs from 1000 - 150 = 850. The last case shows
    // that component members, though null and empty, bring in the rule of at least one earnings
    // line even with valid totals beside them.
    const Case cases[] = {
        {{{"gross_pay", 1000}}, "gross_pay is required", "gross_pay"},
        {{{"gross_pay", "ten"}}, "invalid decimal", "gross_pay"},
        {{{"gross_pay", "0"}}, "must be greater than zero", "gross_pay"},
        {{{"withholding_tax", "-1"}}, "withholding_tax must be zero or positive", "withholding_tax"},
        {{{"employer_tax", "-1"}}, "employer_tax must be zero or positive", "employer_tax"},
        {{{"withholding_tax", "1000.01"}}, "withholding_tax cannot exceed gross_pay", "withholding_tax"},
        {{{"net_pay", "1200"}}, "cannot exceed amount_total", "net_pay"},
        {{{"net_pay", 700}}, "net_pay must equal gross_pay minus withholding_tax", "net_pay"},
        {{{"employee_name", nullptr}}, "employee_name is required", "employee_name"},
        {{{"employee_name", ""}}, "must not be empty", "employee_name"},
        {{{"pay_date", " "}}, "pay_date is required", "pay_date"},
        {{{"pay_date", "2026-2-1"}}, "invalid date", "pay_date"},
        {{{"pay_period_start", "0000-02-01"}}, "invalid date", "pay_period_start"},
        {{{"pay_period_end", "2026-02-28"}}, "pay_period_end must be on or after pay_period_start", "pay_period_end"},
        {{{"pay_date", "2026-02-28"}}, "pay_date must be on or after pay_period_start", "pay_date"},
        {{{"liability_allocations", json::array({{{"amount", "230"}}})}},
         "liability_allocations[0].account_id is required",
         "liability_allocations[0].account_id"},
        {{{"liability_allocations", json::array({{{"account_id", "a"}, {"amount", "0"}}})}},
         "must be greater than zero",
         "liability_allocations[0].amount"},
        {{{"earnings", nullptr}, {"deductions", json::array()}}, "earnings must contain at least one line", "earnings"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that a change made for one case cannot cause the refusal of
        // the next.
        json body = legacy("1000", "150", "80");
        for (const auto& [key, value] : c.changes.items()) body[key] = value;
        expect_error(pay.create(body), 400, "VALIDATION_FAILED", c.message, c.field);
    }
    json unknown = legacy("1000", "150", "80");
    // The payload still has a valid employee_name; an id that matches no employee is refused all
    // the same instead of falling back to the name.
    unknown["employee_id"] = "nobody";
    expect_error(pay.create(unknown), 404, "EMPLOYEE_NOT_FOUND", "employee not found");
    // The cash account is checked before the components.
    json not_cash = legacy("1000", "150", "80");
    not_cash["cash_account_id"] = pay.book.account("6500", "Office", "expense", "expense");
    not_cash["earnings"] = "none";
    const ClientResponse refused = pay.create(not_cash);
    EXPECT_EQ(refused.status, 400);
    // The path is that of the account check itself, "account_id", not the payload's member
    // "cash_account_id".
    EXPECT_EQ(body_of(refused)["error"]["details"][0]["field_path"], "account_id") << refused.body;
    // Nothing of the refusals stayed behind.
    EXPECT_EQ(pay.book.get_ok("/payroll-runs")["items"], json::array());
}

// The 230 owed is split between two accounts as 100 and 130. The split need not follow the 150
// withheld and 80 of employer tax; only its sum has to match.
TEST(PayrollRunRoutesE2e, LegacyAllocationsSplitTheLiability) {
    Payroll pay("PAY-ALLOC");
    const std::string federal = pay.book.account("2120", "Federal Payable", "liability", "current_liability");
    const std::string state = pay.book.account("2130", "State Payable", "liability", "current_liability");
    json body = legacy("1000", "150", "80");
    body["liability_allocations"] = json::array({{{"account_id", federal}, {"amount", "100"}, {"label", " Federal "}},
                                                 {{"account_id", state}, {"amount", 130}}});
    const json run = pay.created(body);
    EXPECT_EQ(pay.layout(run["journal_entry_id"]),
              v({"Dr 6100 1000.00", "Dr 6110 80.00", "Cr 2120 100.00", "Cr 2130 130.00", "Cr 1000 850.00"}));
    // Index 2 is the first credit, after the wage and employer tax debits. The label becomes the
    // line's description with its outer blanks removed.
    EXPECT_EQ(pay.entry(run["journal_entry_id"])["lines"][2]["description"], "Federal");
    // The breakdown in the creation answer is what was posted, unchanged: the label keeps its
    // blanks and the second amount stays the number 130, although the entry shows "Federal" and
    // 130.00.
    EXPECT_EQ(run["liability_breakdown"], body["liability_allocations"]);
    // With an explicit split no single account belongs to the withholding, so the component names
    // none.
    EXPECT_FALSE(run["deductions"][0].contains("liability_account_id"));

    // 100 + 129.99 is 229.99, one cent short of 230: the sum must match exactly.
    body["liability_allocations"][1]["amount"] = "129.99";
    expect_error(pay.create(body), 400, "VALIDATION_FAILED",
                 "liability_allocations must sum to withholding_tax plus employer_tax", "liability_allocations");
    // "2130" is the account's code where an id is needed. The amounts are still a cent short, so
    // getting the account error shows that the accounts are looked up before the sum is compared.
    body["liability_allocations"][1]["account_id"] = "2130";
    expect_error(pay.create(body), 404, "ACCOUNT_NOT_FOUND", "account not found");
    // Without a liability the allocations are not looked at.
    json nothing_owed = legacy("1000", "0", "0");
    // These allocations now have both an unknown account and a wrong sum, yet the run is created,
    // because 0 withheld and 0 employer tax leave nothing to allocate.
    nothing_owed["liability_allocations"] = body["liability_allocations"];
    EXPECT_EQ(pay.created(nothing_owed)["liability_breakdown"], json::array());
}

// The component payload, with no totals given: earnings 1000 + 200 = 1200, deductions 150,
// employer contributions 80, so the net pay is 1050. Amounts appear both as strings and as a
// number. The second earning has no label and the contribution neither code nor label, which the
// tests use to check the fallback names. Both debts go to the account passed as liability.
json detailed_run(const std::string& liability, const std::string& tax_expense) {
    return {
        {"employee_name", "Bo Chen"},
        {"employee_code", "E-7"},
        {"pay_period_start", "2026-04-01"},
        {"pay_period_end", "2026-04-30"},
        {"pay_date", "2026-04-30"},
        {"description", "April payroll"},
        {"earnings", json::array({{{"code", "BASE"}, {"label", "Base salary"}, {"amount", "1000"}},
                                  {{"code", "OT"},
                                   {"amount", 200},
                                   {"quantity", "4"},
                                   {"rate", "50"},
                                   {"tags", json::array({"overtime"})}}})},
        {"deductions", json::array({{{"code", "FICA"}, {"amount", "150"}, {"liability_account_id", liability}}})},
        {"employer_contributions",
         json::array({{{"amount", "80"}, {"expense_account_id", tax_expense}, {"liability_account_id", liability}}})}};
}

// Each component gets its own lines, so debits are 1000 + 200 + 80 = 1280 and credits 150 + 80 +
// 1050 = 1280. Unlike the summary form, the two credits to 2150 stay apart in the entry, while the
// liability breakdown still joins them into one 230.00.
TEST(PayrollRunRoutesE2e, ADetailedRunPostsEveryComponentAndDerivesItsTotals) {
    Payroll pay("PAY-DETAIL");
    const std::string liability = pay.book.account("2150", "Wages Payable", "liability", "current_liability");
    const std::string tax_expense = pay.book.account("6120", "Employer Taxes", "expense", "expense");
    const json run = pay.created(detailed_run(liability, tax_expense));
    EXPECT_EQ(pay.layout(run["journal_entry_id"]), v({"Dr 6100 1000.00", "Dr 6100 200.00", "Cr 2150 150.00",
                                                      "Dr 6120 80.00", "Cr 2150 80.00", "Cr 1000 1050.00"}));
    const json lines = pay.entry(run["journal_entry_id"])["lines"];
    // A line is described by the component's label, without one by its code, and without either by
    // a name for its kind; the three checks take one case each.
    EXPECT_EQ(lines[0]["description"], "Base salary");
    EXPECT_EQ(lines[1]["description"], "OT");
    EXPECT_EQ(lines[3]["description"], "Employer contribution");
    EXPECT_EQ(run["gross_pay"], "1200.00");
    EXPECT_EQ(run["withholding_tax"], "150.00");
    EXPECT_EQ(run["employer_tax"], "80.00");
    EXPECT_EQ(run["net_pay"], "1050.00");
    EXPECT_EQ(run["liability_breakdown"], json::array({{{"account_id", liability}, {"amount", "230.00"}}}));
    // Quantities and rates come back with four decimals, independent of the two the book uses for
    // money.
    EXPECT_EQ(run["earnings"][1]["quantity"], "4.0000");
    EXPECT_EQ(run["earnings"][1]["tags"], json::array({"overtime"}));
    // The reference uses the employee code when there is one; a run without a code is referred to
    // by name, as "payroll:Ann Lee".
    EXPECT_EQ(pay.entry(run["journal_entry_id"])["source_ref"], "payroll:E-7");

    const json read = pay.read(run);
    EXPECT_EQ(read["earnings"][1]["rate"], "50.0000");
    EXPECT_EQ(read["employer_contributions"][0]["code"], nullptr);
    EXPECT_EQ(read["deductions"][0]["expense_account_id"], nullptr);

    // One place in the payload, as a JSON pointer, the value to put there, and the refusal it must
    // cause.
    struct Case {
        std::string path;
        json value;
        const char* message;
        const char* field;
    };
    // Totals may be sent along but must equal the sums of the components, so 1250 against 1200 and
    // 1 against 1050 are refused. Deductions of 1200.01 are one cent above the gross. The tags "a"
    // and " a " are equal once trimmed, and the path points at the second of them. Here
    // liability_allocations is refused by being present at all, even as null.
    const Case cases[] = {
        {"/gross_pay", "1250", "gross_pay is derived from payroll components and must equal 1200.00", "gross_pay"},
        {"/net_pay", 1, "net_pay is derived from payroll components and must equal 1050.00", "net_pay"},
        {"/deductions/0/amount", "1200.01", "deductions cannot exceed gross pay", "deductions"},
        {"/earnings/1/quantity", "0", "must be greater than 0 when provided", "earnings[1].quantity"},
        {"/earnings/0/amount", nullptr, "invalid decimal", "earnings[0].amount"},
        {"/earnings/0/tags", json::array({"a", " a "}), "duplicate values are not allowed", "earnings[0].tags[1]"},
        {"/earnings/0/metadata", "x", "must be an object", "earnings[0].metadata"},
        {"/deductions/0", 5, "must be an object", "deductions[0]"},
        {"/employer_contributions", "x", "must be an array", "employer_contributions"},
        {"/liability_allocations", nullptr,
         "liability_allocations is only supported with legacy summary payroll payloads", "liability_allocations"},
    };
    for (const Case& c : cases) {
        json body = detailed_run(liability, tax_expense);
        // Assigning through a pointer replaces a member that exists and adds one that does not,
        // such as /gross_pay, which the component payload leaves out.
        body[json::json_pointer(c.path)] = c.value;
        expect_error(pay.create(body), 400, "VALIDATION_FAILED", c.message, c.field);
    }
    json given = detailed_run(liability, tax_expense);
    // The given total is brought to the book's two decimals before it is compared, so 1200.004
    // agrees with 1200.00.
    given["gross_pay"] = "1200.004";
    EXPECT_EQ(pay.created(given)["gross_pay"], "1200.00");

    json wrong_account = detailed_run(liability, tax_expense);
    // An account for the whole run serves the earnings that name none of their own. The refusal is
    // therefore reported at the first earning that would use it, not at the member that was wrong.
    wrong_account["wages_expense_account_id"] = "no such account";
    const ClientResponse refused = pay.create(wrong_account);
    EXPECT_EQ(corvane::testing::error_code_of(refused), "ACCOUNT_NOT_FOUND");
    EXPECT_EQ(body_of(refused)["error"]["details"][0]["field_path"], "earnings[0].expense_account_id");
}

// Each of the two earnings, 5 followed by 26 zeros, is accepted as an amount; it is their sum, 1
// followed by 27 zeros, that does not fit. The path is accordingly "earnings" as a whole and not
// one of its lines.
TEST(PayrollRunRoutesE2e, SumsBeyondTheDecimalRangeAreRefusedAndTheServiceGoesOn) {
    Payroll pay("PAY-RANGE");
    json body = detailed_run(pay.book.account("2150", "Wages Payable", "liability", "current_liability"),
                             pay.book.account("6120", "Employer Taxes", "expense", "expense"));
    body["earnings"][0]["amount"] = "500000000000000000000000000";
    body["earnings"][1]["amount"] = "500000000000000000000000000";
    expect_error(pay.create(body), 400, "VALIDATION_FAILED", "amount is out of range", "earnings");
    // An ordinary run straight after the refusal, with net pay 10 - 1 = 9, shows that the overflow
    // ended only its own request.
    EXPECT_EQ(pay.created(legacy("10", "1", "1"))["net_pay"], "9.00");
}

// The payload gives only the employee's id, so the name, the code and the liability account in the
// answer can come from nowhere but the employee. The code returns in capitals, "emp-0007" as
// "EMP-0007".
TEST(PayrollRunRoutesE2e, AnEmployeeSuppliesNameCodeAndLiabilityAccount) {
    Payroll pay("PAY-EMPLOYEE");
    const std::string payable = pay.book.account("2150", "Wages Payable", "liability", "current_liability");
    const json employee = corvane::testing::post_created(
        pay.book.base() + "/employees", pay.book.token(),
        {{"display_name", "Cy Dee"}, {"code", "emp-0007"}, {"default_liability_account_id", payable}});
    json body = legacy("1000", "150", "80");
    body.erase("employee_name");
    body["employee_id"] = employee["id"];
    const json run = pay.created(body);
    EXPECT_EQ(run["employee_name"], "Cy Dee");
    EXPECT_EQ(run["employee_code"], "EMP-0007");
    EXPECT_EQ(run["employee_id"], employee["id"]);
    // Index 2 is the liability credit: the employee's default account 2150 takes the place of the
    // book's 2110 for the whole 230.
    EXPECT_EQ(pay.layout(run["journal_entry_id"])[2], "Cr 2150 230.00");
    EXPECT_EQ(pay.entry(run["journal_entry_id"])["source_ref"], "payroll:EMP-0007");
}

// The refusals that must leave the run alone come first, then the one reversal that succeeds, then
// the actions a reversed run no longer allows. The order matters, since a reversal cannot be
// undone for the later checks.
TEST(PayrollRunRoutesE2e, AReversalIsFinal) {
    Payroll pay("PAY-REVERSE");
    const json run = pay.created(legacy("1000", "150", "80"));
    // Only the run's own workflow reverses its entry.
    expect_error(
        call_json("POST", pay.book.base() + "/entries/" + run["journal_entry_id"].get<std::string>() + ":reverse",
                  pay.book.token(), {{"reversal_date", "2026-04-01"}}),
        409, "ENTRY_REVERSE_USE_PAYROLL_WORKFLOW",
        "posted payroll entries must be corrected from the payroll workflow instead of generic entry reverse");
    // A wrong suffix is refused before the write frame: no Idempotency-Key needed.
    const ClientResponse no_suffix =
        call("POST", pay.runs + "/" + run["id"].get<std::string>() + ":Reverse", pay.book.token(), "{}", "-");
    // The suffix is matched by case: ":Reverse" is not the action ":reverse".
    expect_error(no_suffix, 400, "VALIDATION_FAILED", "POST payroll route requires :reverse or :replace suffix",
                 "payroll_target");
    expect_error(pay.book.get("/payroll-runs/" + run["id"].get<std::string>() + ":reverse"), 400, "VALIDATION_FAILED",
                 "GET payroll run route does not accept action suffix", "payroll_target");
    // One day before the entry's date of 2026-03-31; a reversal may not come before the entry it
    // reverses.
    EXPECT_EQ(corvane::testing::error_code_of(pay.act(run, "reverse", {{"reversal_date", "2026-03-30"}})),
              "REVERSAL_DATE_INVALID");

    // A blank reason counts as none, so the reversal entry gets the description made from the
    // employee's name and the pay date.
    const json reversed = pay.acted(run, "reverse", {{"reversal_date", "2026-04-02"}, {"reason", " "}});
    EXPECT_EQ(reversed["status"], "reversed");
    // The run keeps pointing at the entry it first posted; the reversing entry is found through
    // reversal_entry_id, which was null until now.
    EXPECT_EQ(reversed["journal_entry_id"], run["journal_entry_id"]);
    EXPECT_EQ(reversed["created_at"], run["created_at"]);
    EXPECT_EQ(reversed["earnings"].size(), 1u);
    const json reversal = pay.entry(reversed["reversal_entry_id"]);
    EXPECT_EQ(reversal["posting_date"], "2026-04-02");
    EXPECT_EQ(reversal["description"], "Reverse payroll run for Ann Lee on 2026-03-31");
    EXPECT_EQ(pay.entry(run["journal_entry_id"])["status"], "reversed");

    expect_error(pay.act(run, "reverse", {{"reversal_date", "2026-04-02"}}), 409, "PAYROLL_REVERSE_NOT_ALLOWED",
                 "reversed payroll runs cannot be reversed again");
    expect_error(pay.act(run, "replace"), 409, "PAYROLL_REPLACE_NOT_ALLOWED",
                 "reversed payroll runs cannot be replaced");
    expect_error(pay.act(json{{"id", "missing"}}, "reverse"), 404, "PAYROLL_RUN_NOT_FOUND", "payroll run not found");
    // A reversed run is still listed.
    EXPECT_EQ(pay.book.get_ok("/payroll-runs?search=reversed")["items"].size(), 1u);
}

// A replacement reverses the current entry, posts a new one and keeps the run's id, creation time
// and posted status. The test makes three on one run and follows a bank line matched to its entry:
// the match moves along while the net pay is the same, and is dropped when it changes.
TEST(PayrollRunRoutesE2e, AReplacementRepostsTheRunUnderItsOwnId) {
    Payroll pay("PAY-REPLACE");
    // A cash account other than the default 1000, so that the credit to 1010 after the replacement
    // proves the account was carried over.
    const std::string bank = pay.book.account("1010", "Operating Bank", "asset", "bank");
    json body = legacy("1000", "150", "80");
    body["cash_account_id"] = bank;
    const json run = pay.created(body);
    // The statement line is negative because the money leaves the bank; its 850.00 is the net pay
    // credited to 1010, and it starts out matched to the run's first entry.
    const std::string line = corvane::testing::post_created(pay.book.base() + "/bank-lines", pay.book.token(),
                                                            {{"account_id", bank},
                                                             {"statement_date", "2026-03-31"},
                                                             {"amount", "-850.00"},
                                                             {"currency", "USD"},
                                                             {"description", "payroll"},
                                                             {"source", "csv"},
                                                             {"status", "matched"},
                                                             {"entry_id", run["journal_entry_id"]}})["id"];

    // Only the pay date moves: the totals, accounts and cash account are carried over.
    const json moved = pay.acted(run, "replace", {{"pay_date", "2026-04-03"}});
    EXPECT_EQ(moved["id"], run["id"]);
    EXPECT_EQ(moved["created_at"], run["created_at"]);
    EXPECT_EQ(moved["status"], "posted");
    EXPECT_EQ(moved["reversal_entry_id"], nullptr);
    EXPECT_EQ(moved["pay_date"], "2026-04-03");
    EXPECT_NE(moved["journal_entry_id"], run["journal_entry_id"]);
    EXPECT_EQ(pay.layout(moved["journal_entry_id"]),
              v({"Dr 6100 1000.00", "Dr 6110 80.00", "Cr 2110 230.00", "Cr 1010 850.00"}));
    const json old_entry = pay.entry(run["journal_entry_id"]);
    EXPECT_EQ(old_entry["status"], "reversed");
    // The old entry is reversed on the new pay date, not on its own date of 2026-03-31.
    EXPECT_EQ(pay.entry(old_entry["reversed_by_entry_id"])["posting_date"], "2026-04-03");
    // The net pay is still 850, so the line is now matched to the new entry instead of the
    // reversed one.
    EXPECT_EQ(pay.book.get_ok("/bank-lines/" + line)["matched_entry_id"], moved["journal_entry_id"]);
    EXPECT_EQ(moved["deductions"][0]["metadata"], json({{"source_model", "legacy_summary"}}));

    // A new gross pay with the carried withholding and employer tax.
    const json raised = pay.acted(moved, "replace", {{"gross_pay", "1100"}, {"net_pay", "950"}});
    // 1100 - 150 = 950. The net pay sent along is checked against the new gross and the carried
    // withholding, so it has to be 950 and not the stored 850.
    EXPECT_EQ(raised["net_pay"], "950.00");
    EXPECT_EQ(pay.layout(raised["journal_entry_id"])[3], "Cr 1010 950.00");
    // The net pay changed: the statement line no longer fits and stays unmatched.
    EXPECT_EQ(pay.book.get_ok("/bank-lines/" + line)["status"], "unmatched");

    // A date before the current entry's posting date is refused by the reversal; nothing moves.
    const ClientResponse early = pay.act(raised, "replace", {{"pay_date", "2026-04-01"}});
    // The current entry is posted on 2026-04-03. The first of April passes the payload's own date
    // rules, being after the start of the period, and fails only when that entry would have to be
    // reversed before its date.
    EXPECT_EQ(corvane::testing::error_code_of(early), "REVERSAL_DATE_INVALID") << early.body;
    // The very first answer is enough to read the run, as its id never changed; the entry is still
    // that of the last replacement that succeeded.
    EXPECT_EQ(pay.read(run)["journal_entry_id"], raised["journal_entry_id"]);
}

// A salary paid before the end of its period is transacted on its pay date, when created
// and when replaced; a pay date after the period keeps the period end.
TEST(PayrollRunRoutesE2e, ARunPaidInsideItsPeriodIsTransactedOnItsPayDate) {
    Payroll pay("PAY-EARLY");
    json body = legacy("1000", "150", "80");
    // Six days before the period ends on 2026-03-31. The transaction date is the earlier of pay
    // date and period end: 25 March here, 28 March after the first replacement, and 31 March once
    // the pay date moves to 2 April. The posting date follows the pay date throughout.
    body["pay_date"] = "2026-03-25";
    const json run = pay.created(body);
    const json entry = pay.entry(run["journal_entry_id"]);
    EXPECT_EQ(entry["transaction_date"], "2026-03-25");
    EXPECT_EQ(entry["posting_date"], "2026-03-25");

    const json moved = pay.acted(run, "replace", {{"pay_date", "2026-03-28"}});
    EXPECT_EQ(pay.entry(moved["journal_entry_id"])["transaction_date"], "2026-03-28");
    const json late = pay.acted(moved, "replace", {{"pay_date", "2026-04-02"}});
    EXPECT_EQ(pay.entry(late["journal_entry_id"])["transaction_date"], "2026-03-31");
    EXPECT_EQ(pay.entry(late["journal_entry_id"])["posting_date"], "2026-04-02");

    // The two replaced entries are reversed: the ledger holds the run once.
    const auto ledger = corvane::testing::book_ledger(pay.book.base());
    // Balances are signed, debits positive and credits negative, and add up to zero: 1000 + 80 -
    // 230 - 850. Any of the replaced entries left unreversed would double these figures.
    const std::pair<const char*, const char*> expected[] = {
        {"6100", "1000.00"}, {"6110", "80.00"}, {"2110", "-230.00"}, {"1000", "-850.00"}};
    for (const auto& [code, amount] : expected) {
        const auto found = ledger.find(code);
        // An account absent from the ledger is compared as "none", so it fails with a readable
        // message and the end iterator is never dereferenced.
        EXPECT_EQ(found == ledger.end() ? "none" : found->second.to_fixed(2), amount) << code;
    }
}

// Three replacements show what is carried over: a body without amounts keeps all components, a
// body with earnings replaces the whole set of components, and a body with a summary total turns
// the run into the summary form.
TEST(PayrollRunRoutesE2e, ADetailedRunKeepsItsComponentsAndDimensionsWhenReplaced) {
    Payroll pay("PAY-REPLACE-DETAIL");
    const std::string liability = pay.book.account("2150", "Wages Payable", "liability", "current_liability");
    const std::string tax_expense = pay.book.account("6120", "Employer Taxes", "expense", "expense");
    const std::string dimension = corvane::testing::post_created(pay.book.base() + "/dimensions", pay.book.token(),
                                                                 {{"name", "Department"}, {"code", "DEPT"}})["id"];
    const std::string ops =
        corvane::testing::post_created(pay.book.base() + "/dimensions/" + dimension + "/values", pay.book.token(),
                                       {{"name", "Operations"}, {"code", "OPS"}})["id"];
    json body = detailed_run(liability, tax_expense);
    // The request gives dimensions as a plain list of id pairs; the answer wraps the list in an
    // object that has its own "dimensions" member, hence the doubled key in the checks below.
    body["earnings"][0]["dimensions"] = json::array({{{"dimension_id", dimension}, {"dimension_value_id", ops}}});
    const json run = pay.created(body);

    const json replaced = pay.acted(run, "replace", {{"description", "April payroll, corrected"}});
    EXPECT_EQ(replaced["description"], "April payroll, corrected");
    EXPECT_EQ(replaced["earnings"].size(), 2u);
    EXPECT_EQ(replaced["deductions"][0]["code"], "FICA");
    // The id is unchanged, so this read gives the run after the replacement: the action's answer
    // is compared with what is now stored.
    EXPECT_EQ(replaced["earnings"][0]["dimensions"], pay.read(run)["earnings"][0]["dimensions"]);
    EXPECT_EQ(replaced["earnings"][0]["dimensions"]["dimensions"][0]["dimension_value_id"], ops);
    // The dimension must reach the new entry's line as well, not only the run's component.
    EXPECT_EQ(pay.entry(replaced["journal_entry_id"])["lines"][0]["dimensions"][0]["dimension_value_id"], ops);
    EXPECT_EQ(pay.layout(replaced["journal_entry_id"]), pay.layout(run["journal_entry_id"]));

    // Earnings alone: the stored deductions and contributions are not carried.
    const json earnings_only =
        pay.acted(replaced, "replace", {{"earnings", json::array({{{"amount", "900"}, {"label", "Base"}}})}});
    // With no deductions left, the gross of 900 is also the net pay, and the entry has only the
    // wage debit and the cash credit.
    EXPECT_EQ(earnings_only["gross_pay"], "900.00");
    EXPECT_EQ(earnings_only["deductions"], json::array());
    EXPECT_EQ(pay.layout(earnings_only["journal_entry_id"]), v({"Dr 6100 900.00", "Cr 1000 900.00"}));

    // A body with a legacy field re-posts the stored totals in the summary form.
    const json summary = pay.acted(earnings_only, "replace", {{"gross_pay", "900"}});
    // The earning sent as "Base" is now the single summary component with the code gross_pay; the
    // amounts and the entry's lines stay the same.
    EXPECT_EQ(summary["earnings"][0]["code"], "gross_pay");
    EXPECT_EQ(pay.layout(summary["journal_entry_id"]), v({"Dr 6100 900.00", "Cr 1000 900.00"}));
}

// The two runs differ in pay date and gross pay, so the default order and an order by amount can
// be told apart: the later run has the smaller gross.
TEST(PayrollRunRoutesE2e, TheListIsNewestPayDateFirst) {
    Payroll pay("PAY-LIST");
    pay.created(legacy("1000", "0", "0"));
    json later = legacy("9.50", "0", "0");
    later["pay_date"] = "2026-04-05";
    pay.created(later);
    const json list = pay.book.get_ok("/payroll-runs");
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["pay_date"], "2026-04-05");
    // The amounts are ordered as numbers: as text "1000.00" would come before "9.50". The name of
    // the sort field is accepted in capitals.
    EXPECT_EQ(pay.book.get_ok("/payroll-runs?sort_by=GROSS_PAY&sort_dir=asc")["items"][0]["gross_pay"], "9.50");
    // The search also covers the components: both runs are found by the code of their summary
    // earning.
    EXPECT_EQ(pay.book.get_ok("/payroll-runs?search=gross_pay")["items"].size(), 2u);
    // A run has a description, but it is not among the fields the list can be ordered by, and the
    // message names those that are.
    expect_error(pay.book.get("/payroll-runs?sort_by=description"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of pay_date, employee_name, gross_pay, net_pay, withholding_tax, employer_tax, "
                 "status, created_at",
                 "sort_by");
}

// Each report's data rows as one line of its chosen keys, then the total row the same way.
std::vector<std::string> report_lines(const json& report, std::initializer_list<const char*> keys) {
    std::vector<std::string> lines;
    for (const json& row : report["rows"]) {
        std::string line;
        // A key the row lacks is skipped without leaving a gap, so the total row, having no
        // employee or account, shrinks to its amounts and its label. The chosen values must be
        // JSON strings; a number or null would throw in get.
        for (const char* key : keys)
            if (row.contains(key)) line += (line.empty() ? "" : " | ") + row[key].get<std::string>();
        lines.push_back(line);
    }
    return lines;
}

// One summary run and one component run inside the range are checked against all four reports,
// then the filters against the same two runs. Ann's is paid on 2026-03-31 and Bo's on 2026-04-30,
// the last day asked for, which shows that the end of the range is included.
TEST(PayrollRunRoutesE2e, TheFourReportsShowThePostedRunsOfTheRange) {
    Payroll pay("PAY-REPORTS");
    const std::string liability = pay.book.account("2150", "Wages Payable", "liability", "current_liability");
    const std::string tax_expense = pay.book.account("6120", "Employer Taxes", "expense", "expense");
    const std::string dimension = corvane::testing::post_created(pay.book.base() + "/dimensions", pay.book.token(),
                                                                 {{"name", "Department"}, {"code", "DEPT"}})["id"];
    const std::string ops = corvane::testing::post_created(pay.book.base() + "/dimensions/" + dimension + "/values",
                                                           pay.book.token(), {{"name", "Operations"}, {"code", "OPS"}})["id"];
    const json ann = pay.created(legacy("1000", "150", "80"));
    json body = detailed_run(liability, tax_expense);
    body["earnings"][0]["dimensions"] = json::array({{{"dimension_id", dimension}, {"dimension_value_id", ops}}});
    const json bo = pay.created(body);
    // Outside the range, and reversed: neither shows.
    json may = legacy("999", "0", "0");
    // One chained assignment puts the period's start, its end and the pay date on the same day,
    // just after the range.
    may["pay_period_start"] = may["pay_period_end"] = may["pay_date"] = "2026-05-01";
    pay.created(may);
    // Both the pay date and the reversal date lie in the range, so it is the reversed status that
    // keeps this run out of the reports.
    pay.acted(pay.created(legacy("777", "0", "0")), "reverse", {{"reversal_date", "2026-04-01"}});

    const std::string range = "?date_from=2026-03-01&date_to=2026-04-30";
    const json detail = pay.book.get_ok("/reports/payroll-detail" + range);
    EXPECT_EQ(detail["report_name"], "payroll-detail");
    EXPECT_EQ(detail["basis"], "accrual");
    EXPECT_EQ(detail["requested_basis"], "accrual");
    EXPECT_EQ(detail["restated"], false);
    // The total adds all kinds as positive amounts: Ann's 1000 + 150 + 80 = 1230 and Bo's 1000 +
    // 200 + 150 + 80 = 1430 give 2660. It is a sum of components, not a pay figure.
    EXPECT_EQ(report_lines(detail, {"employee", "component", "kind", "amount", "expense_account", "liability_account",
                                    "dimensions", "label"}),
              v({"Ann Lee | Gross pay | Earning | 1000.00 | 6100 · Payroll Expense | No liability account | No dimensions",
                 "Ann Lee | Withholding | Deduction | 150.00 | No expense account | 2110 · Payroll Tax Payable | No dimensions",
                 "Ann Lee | Employer tax | Employer Contribution | 80.00 | 6110 · Employer Payroll Tax Expense | 2110 · "
                 "Payroll Tax Payable | No dimensions",
                 "E-7 · Bo Chen | Base salary | Earning | 1000.00 | 6100 · Payroll Expense | No liability account | "
                 "DEPT:OPS · Operations",
                 "E-7 · Bo Chen | OT | Earning | 200.00 | 6100 · Payroll Expense | No liability account | No dimensions",
                 "E-7 · Bo Chen | FICA | Deduction | 150.00 | No expense account | 2150 · Wages Payable | No dimensions",
                 "E-7 · Bo Chen | Employer contribution | Employer Contribution | 80.00 | 6120 · Employer Taxes | 2150 · "
                 "Wages Payable | No dimensions",
                 "2660.00 | Total Components"}));
    // A line id is the report's name, the run's id and the row's number in the whole report,
    // counted from 0. Ann has rows 0 to 2, so Bo's overtime is row 4, not 1.
    EXPECT_EQ(detail["rows"][4]["line"], "payroll-detail:" + bo["id"].get<std::string>() + ":4");
    EXPECT_EQ(detail["rows"][0]["journal_entry_id"], ann["journal_entry_id"]);

    const json ledger = pay.book.get_ok("/reports/employee-payroll-ledger" + range);
    // One row for each run: deductions and the employer's burden are summed within the run, and
    // each column has its own total, such as 1000 + 1200 = 2200 gross.
    EXPECT_EQ(report_lines(ledger, {"employee", "period", "gross_pay", "deductions", "employer_burden", "net_pay", "label"}),
              v({"Ann Lee | 2026-03-01 to 2026-03-31 | 1000.00 | 150.00 | 80.00 | 850.00",
                 "E-7 · Bo Chen | 2026-04-01 to 2026-04-30 | 1200.00 | 150.00 | 80.00 | 1050.00",
                 "2200.00 | 300.00 | 160.00 | 1900.00 | Total Payroll"}));

    // Grouped by liability account and component, and ordered by component name within an account,
    // so Employer tax comes before Withholding. The contribution without a name appears here as
    // "Employer Contribution", with a capital C unlike in the detail and the burden report. The
    // total is 80 + 150 + 80 + 150 = 460.
    EXPECT_EQ(report_lines(pay.book.get_ok("/reports/payroll-liability-summary" + range),
                           {"liability_account", "component", "amount", "label"}),
              v({"2110 · Payroll Tax Payable | Employer tax | 80.00", "2110 · Payroll Tax Payable | Withholding | 150.00",
                 "2150 · Wages Payable | Employer Contribution | 80.00", "2150 · Wages Payable | FICA | 150.00",
                 "460.00 | Total Payroll Liability"}));
    EXPECT_EQ(report_lines(pay.book.get_ok("/reports/employer-burden-summary" + range),
                           {"component", "expense_account", "liability_account", "amount", "label"}),
              v({"Employer contribution | 6120 · Employer Taxes | 2150 · Wages Payable | 80.00",
                 "Employer tax | 6110 · Employer Payroll Tax Expense | 2110 · Payroll Tax Payable | 80.00",
                 "160.00 | Total Employer Burden"}));

    // The component filters.
    const auto amounts = [&](const std::string& report, const std::string& filter) {
        // The last element is always the total row, so an answer of only "0.00" means that no data
        // row matched. Asking for both keys lets the same helper serve the ledger, whose rows have
        // gross_pay instead of amount.
        return report_lines(pay.book.get_ok("/reports/" + report + range + "&" + filter), {"amount", "gross_pay"});
    };
    // The filter is decoded to " Employer-Contribution" and still finds the kind
    // employer_contribution: blanks, case and hyphen make no difference.
    EXPECT_EQ(amounts("payroll-detail", "component_kind=%20Employer-Contribution"), v({"80.00", "80.00", "160.00"}));
    EXPECT_EQ(amounts("payroll-detail", "component_code=fica"), v({"150.00", "150.00"}));
    // A kind that does not exist is not an error; it just matches nothing.
    EXPECT_EQ(amounts("payroll-detail", "component_kind=bonus"), v({"0.00"}));
    // The account filter also looks at the liability side: Bo's deduction of 150 and contribution
    // of 80 are owed to it, which makes 230.
    EXPECT_EQ(amounts("payroll-detail", "account_id=" + liability), v({"150.00", "80.00", "230.00"}));
    // The filter is the dimension's id and the value's id joined by a colon; only the base salary
    // carries that pair.
    EXPECT_EQ(amounts("payroll-detail", "dimension_filter=" + dimension + ":" + ops), v({"1000.00", "1000.00"}));
    EXPECT_EQ(amounts("payroll-detail", "employee_id=anyone"), v({"0.00"}));
    // In the ledger the filter chooses runs, not amounts: Bo's run has an OT component of 200 and
    // is shown with its full gross of 1200.
    EXPECT_EQ(amounts("employee-payroll-ledger", "component_code=OT"), v({"1200.00", "1200.00"}));
    // Earnings are no burden of the employer, so this kind can never match in that report and the
    // total is zero.
    EXPECT_EQ(amounts("employer-burden-summary", "component_kind=earning"), v({"0.00"}));

    expect_error(pay.book.get("/reports/payroll-detail?date_from=2026-04-30&date_to=2026-04-29"), 400,
                 "VALIDATION_FAILED", "date_to must be on or after date_from", "date_to");
    // February has no 30th day. The path is the plain "date", not the name of the parameter that
    // held it.
    expect_error(pay.book.get("/reports/payroll-detail?date_from=2026-02-30&date_to=2026-04-29"), 400,
                 "VALIDATION_FAILED", "invalid date", "date");
    // The range starts a month before the book's first period, which is answered with 404 and not
    // with an empty report.
    EXPECT_EQ(pay.book.get("/reports/employee-payroll-ledger?date_from=2025-12-01&date_to=2026-01-31").status, 404);
}

// A component report asked over HTTP, after checking that both ways of reading the
// components (each run's, the whole index) give the same answer in-process.
json component_report(const Payroll& pay, const std::string& name, const std::string& from, const std::string& to) {
    const json answer = pay.book.get_ok("/reports/" + name + "?date_from=" + from + "&date_to=" + to);
    auto conn = corvane::testing::open_shared_database();
    // The book's address is "/v1/books/" followed by its id; the report functions take the id
    // alone.
    const std::string book_id = pay.book.base().substr(std::string("/v1/books/").size());
    for (const auto read : {corvane::PayrollComponentRead::by_run, corvane::PayrollComponentRead::whole_table}) {
        const std::string text =
            name == "payroll-detail" ? corvane::payroll_detail_report(*conn, book_id, from, to, {}, read)
            : name == "payroll-liability-summary"
                ? corvane::payroll_liability_summary_report(*conn, book_id, from, to, {}, read)
                : corvane::employer_burden_summary_report(*conn, book_id, from, to, {}, read);
        json read_answer = json::parse(text);
        // Each report is stamped when it is made, so the stamps may differ; taking over the
        // answer's stamp lets the rest be compared as a whole.
        read_answer["generated_at"] = answer["generated_at"];
        EXPECT_EQ(read_answer, answer) << name << " read " << static_cast<int>(read);
    }
    return answer;
}

// Amounts the API would not write itself are put into the tables, to show that the reports read
// them as exact decimals, round each only when it is shown and add before rounding.
TEST(PayrollRunRoutesE2e, TheReportsAddStoredAmountsOfAnyDecimalFormExactly) {
    Payroll pay("PAY-EXACT");
    const json march = pay.created(legacy("1000", "150", "80"));
    json april_body = legacy("1000", "150", "80");
    april_body["pay_period_start"] = "2026-04-01";
    april_body["pay_period_end"] = april_body["pay_date"] = "2026-04-30";
    const json april = pay.created(april_body);
    // Another SQLite client may store amounts in any decimal form.
    auto conn = corvane::testing::open_shared_database();
    // The parameters are bound in the order amount, run id, kind, which is not the order of this
    // function's arguments. A statement passed in must use ?1, ?2 and ?3 to match.
    const auto set = [&](const std::string& sql, const json& run, const std::string& kind, const std::string& amount) {
        auto update = conn->prepare(sql);
        update.bind_all(amount, run["id"].get<std::string>(), kind);
        update.run();
    };
    const std::string component =
        "UPDATE payroll_run_components SET amount = ?1 WHERE payroll_run_id = ?2 AND component_kind = ?3";
    set(component, march, "employee_deduction", "0.005");
    set(component, april, "employee_deduction", "0.005");
    set(component, march, "employer_contribution", "1_000.5");
    set(component, april, "employer_contribution", "-0.00");
    // Here the argument called kind lands in ?3 as the gross pay and the last one in ?1 as the
    // withholding. March so gets a gross of 0999.995 and a withholding of 0.005, April 1000.00 and
    // 0.005.
    const std::string run = "UPDATE payroll_runs SET withholding_tax = ?1, gross_pay = ?3 WHERE id = ?2";
    set(run, march, "0999.995", "0.005");
    set(run, april, "1000.00", "0.005");

    // Each amount rounded when shown; each total the exact sum rounded once (0.005 + 0.005
    // is 0.01, not 0.01 + 0.01).
    EXPECT_EQ(report_lines(component_report(pay, "payroll-detail", "2026-03-01", "2026-04-30"),
                           {"component", "amount", "label"}),
              v({"Gross pay | 1000.00", "Withholding | 0.01", "Employer tax | 1000.50", "Gross pay | 1000.00",
                 "Withholding | 0.01", "Employer tax | 0.00", "3000.51 | Total Components"}));
    // The two withholdings fall into one group and are added before rounding, 0.005 + 0.005 =
    // 0.01. The group total is 1000.5 + 0.01 = 1000.51.
    EXPECT_EQ(report_lines(component_report(pay, "payroll-liability-summary", "2026-03-01", "2026-04-30"),
                           {"component", "amount", "label"}),
              v({"Employer tax | 1000.50", "Withholding | 0.01", "1000.51 | Total Payroll Liability"}));
    EXPECT_EQ(report_lines(component_report(pay, "employer-burden-summary", "2026-03-01", "2026-04-30"),
                           {"component", "amount", "label"}),
              v({"Employer tax | 1000.50", "1000.50 | Total Employer Burden"}));
    // The ledger takes its figures from the runs, not from the components. The gross 999.995 is
    // shown as 1000.00, and the total 999.995 + 1000.00 = 1999.995 as 2000.00; the deductions add
    // up to 0.01 although each row already shows 0.01.
    EXPECT_EQ(report_lines(pay.book.get_ok("/reports/employee-payroll-ledger?date_from=2026-03-01&date_to=2026-04-30"),
                           {"gross_pay", "deductions", "label"}),
              v({"1000.00 | 0.01", "1000.00 | 0.01", "2000.00 | 0.01 | Total Payroll"}));

    // An amount that is no decimal fails every component report, also where its row is not shown.
    set(component, march, "earning", "ten");
    for (const char* report : {"payroll-detail", "payroll-liability-summary", "employer-burden-summary"})
        expect_error(pay.book.get(std::string("/reports/") + report + "?date_from=2026-03-01&date_to=2026-04-30"), 400,
                     "VALIDATION_FAILED", "invalid decimal", "payroll_run_components.amount");
    const std::string book_id = pay.book.base().substr(std::string("/v1/books/").size());
    // The burden report shows no earnings, yet the bad earning must also stop it when it is called
    // directly and reads the whole table.
    EXPECT_THROW(corvane::employer_burden_summary_report(*conn, book_id, "2026-03-01", "2026-04-30", {},
                                                         corvane::PayrollComponentRead::whole_table),
                 corvane::ApiError);
}

// The components in the order SQLite gives them: pay date, employee name, display order, id.
std::vector<std::string> stored_component_order(corvane::db::Connection& conn, const Payroll& pay) {
    // The expected order comes from a separate query and not from report code, so both ways of
    // reading are measured against SQLite's own sorting. The component id settles ties and makes
    // the order complete.
    auto select = conn.prepare(R"(
        SELECT r.id, c.amount FROM payroll_run_components c JOIN payroll_runs r ON r.id = c.payroll_run_id
        WHERE r.book_id = ?1 AND r.status = 'posted'
        ORDER BY r.pay_date, r.employee_name, c.display_order, c.id)");
    select.bind_all(pay.book.base().substr(std::string("/v1/books/").size()));
    std::vector<std::string> order;
    while (select.step()) order.push_back(select.column_text(0) + " " + select.column_text(1));
    return order;
}

// The detail's rows as "{run id} {amount}", the total row left out.
std::vector<std::string> detail_order(const json& report) {
    std::vector<std::string> order;
    for (const json& row : report["rows"]) {
        // Data rows have the kind "account"; the total row belongs to no run and has no place in
        // the order.
        if (row["row_kind"] != "account") continue;
        const std::string line = row["line"];
        // The run id lies between the first and the last colon: "payroll-detail:run-00007:12"
        // gives "run-00007".
        const std::size_t run = line.find(':') + 1;
        order.push_back(line.substr(run, line.rfind(':') - run) + " " + row["amount"].get<std::string>());
    }
    return order;
}

// Three of the four runs share the pay date and the name Ann Lee. Their components are ordered by
// display order across the runs, so the rows of one run do not stay together; Al Bo's run comes
// first by name.
TEST(PayrollRunRoutesE2e, TheDetailMergesTheRunsOfOnePayDateAndNameByDisplayOrder) {
    Payroll pay("PAY-ORDER");
    pay.created(legacy("1000", "150", "80"));
    pay.created(legacy("2000", "250", "90"));
    json other = legacy("3000", "350", "95");
    other["employee_name"] = "Al Bo";
    pay.created(other);
    // Used only for its name and dates: the three totals are removed again, since totals of zero
    // would contradict the components.
    json detailed = legacy("0", "0", "0");
    detailed.erase("gross_pay");
    detailed.erase("withholding_tax");
    detailed.erase("employer_tax");
    detailed["earnings"] = json::array({{{"code", "A"}, {"amount", "11"}}, {{"code", "B"}, {"amount", "12"}}});
    detailed["deductions"] = json::array({{{"code", "C"}, {"amount", "3"}}});
    pay.created(detailed);
    auto conn = corvane::testing::open_shared_database();
    const std::vector<std::string> expected = stored_component_order(*conn, pay);
    // Four runs of three components each; the component run has two earnings and one deduction.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(detail_order(component_report(pay, "payroll-detail", "2026-03-01", "2026-03-31")), expected);

    // A display order stored as text sorts after every number, as SQLite orders them.
    auto late_order = conn->prepare(
        "UPDATE payroll_run_components SET display_order = 'late' WHERE book_id = ?1 AND amount = '11.00'");
    // Only the earning "A" is stored as 11.00. It had a place among the first of Ann Lee's rows,
    // and the text moves it behind all her other components.
    late_order.bind_all(pay.book.base().substr(std::string("/v1/books/").size()));
    late_order.run();
    const std::vector<std::string> late = stored_component_order(*conn, pay);
    // Without this the next check would prove nothing if the update had matched no row or left the
    // order as it was.
    ASSERT_NE(late, expected);
    EXPECT_EQ(detail_order(component_report(pay, "payroll-detail", "2026-03-01", "2026-03-31")), late);
}

// At every scale of the book a run keeps exactly what its entry posts: a legacy gross of
// 100000.50 in yen is 100001 in the run, its entry and its reports, and a detailed run of
// three earnings of 333.33 posts 999, not an entry that cannot balance.
TEST(PayrollRunRoutesE2e, RunsKeepTheBooksScaleAndEqualTheirEntries) {
    // For one scale of the book, the expected entry lines and figures of a summary run and a
    // component run, written out with exactly that many decimals.
    struct Case {
        int scale;
        std::vector<std::string> legacy_layout;  // gross 100000.50, withheld 1000.25, employer tax 80.05
        std::vector<std::string> legacy_figures;  // gross, withholding, employer, net, liability
        std::vector<std::string> detailed_layout;  // three earnings of 333.33, a deduction of 99.995
        std::vector<std::string> detailed_figures;  // gross, withholding, net, one earning
        std::string total_gross;                   // of the employee ledger report
    };
    // Each given amount is rounded first, halves upward, and sums are made from the rounded ones.
    // At scale 1, 1000.25 becomes 1000.3 and the net 100000.5 - 1000.3 = 99000.2; rounding the
    // unrounded net of 99000.25 would give 99000.3 and an entry off by 0.1. At scale 0 three
    // earnings of 333 make 999, where the unrounded sum 999.99 would give 1000.
    const Case cases[] = {
        {0, v({"Dr 6100 100001", "Dr 6110 80", "Cr 2110 1080", "Cr 1000 99001"}),
         v({"100001", "1000", "80", "99001", "1080"}),
         v({"Dr 6100 333", "Dr 6100 333", "Dr 6100 333", "Cr 2110 100", "Cr 1000 899"}), v({"999", "100", "899", "333"}),
         "101000"},
        {1, v({"Dr 6100 100000.5", "Dr 6110 80.1", "Cr 2110 1080.4", "Cr 1000 99000.2"}),
         v({"100000.5", "1000.3", "80.1", "99000.2", "1080.4"}),
         v({"Dr 6100 333.3", "Dr 6100 333.3", "Dr 6100 333.3", "Cr 2110 100.0", "Cr 1000 899.9"}),
         v({"999.9", "100.0", "899.9", "333.3"}), "101000.4"},
        {2, v({"Dr 6100 100000.50", "Dr 6110 80.05", "Cr 2110 1080.30", "Cr 1000 99000.25"}),
         v({"100000.50", "1000.25", "80.05", "99000.25", "1080.30"}),
         v({"Dr 6100 333.33", "Dr 6100 333.33", "Dr 6100 333.33", "Cr 2110 100.00", "Cr 1000 899.99"}),
         v({"999.99", "100.00", "899.99", "333.33"}), "101000.49"},
        {3, v({"Dr 6100 100000.500", "Dr 6110 80.050", "Cr 2110 1080.300", "Cr 1000 99000.250"}),
         v({"100000.500", "1000.250", "80.050", "99000.250", "1080.300"}),
         v({"Dr 6100 333.330", "Dr 6100 333.330", "Dr 6100 333.330", "Cr 2110 99.995", "Cr 1000 899.995"}),
         v({"999.990", "99.995", "899.995", "333.330"}), "101000.490"},
    };
    for (const Case& c : cases) {
        // Adds the scale to each failure message in this round, as all four rounds share the same
        // checks.
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        Payroll pay("PAY-SCALE-" + std::to_string(c.scale), c.scale);
        const json legacy_run = pay.created(legacy("100000.50", "1000.25", "80.05"));
        EXPECT_EQ(pay.layout(legacy_run["journal_entry_id"]), c.legacy_layout);
        const json legacy_read = pay.read(legacy_run);
        // Each get makes a temporary string that lives until the end of the whole statement, and v
        // copies the text before that, so the pointers stay valid for as long as they are used.
        EXPECT_EQ(v({legacy_read["gross_pay"].get<std::string>().c_str(),
                     legacy_read["withholding_tax"].get<std::string>().c_str(),
                     legacy_read["employer_tax"].get<std::string>().c_str(),
                     legacy_read["net_pay"].get<std::string>().c_str(),
                     legacy_read["liability_breakdown"][0]["amount"].get<std::string>().c_str()}),
                  c.legacy_figures);
        // The creation answer must already show the rounded amounts, not those that were sent.
        for (const char* key : {"gross_pay", "withholding_tax", "employer_tax", "net_pay", "liability_breakdown"})
            EXPECT_EQ(legacy_run[key], legacy_read[key]) << key;

        json detailed = legacy("0", "0", "0");
        for (const char* key : {"gross_pay", "withholding_tax", "employer_tax"}) detailed.erase(key);
        // One day earlier than the summary run. The ledger therefore lists this run first, and a
        // range of only 30 March selects it alone.
        detailed["pay_date"] = detailed["pay_period_end"] = "2026-03-30";
        // The third amount is a JSON number and must round just like the two strings.
        detailed["earnings"] = json::array({{{"amount", "333.33"}}, {{"amount", "333.33"}}, {{"amount", 333.33}}});
        detailed["deductions"] = json::array({{{"amount", "99.995"}}});
        const json run = pay.created(detailed);
        EXPECT_EQ(pay.layout(run["journal_entry_id"]), c.detailed_layout);
        const json read = pay.read(run);
        EXPECT_EQ(v({read["gross_pay"].get<std::string>().c_str(), read["withholding_tax"].get<std::string>().c_str(),
                     read["net_pay"].get<std::string>().c_str(),
                     read["earnings"][2]["amount"].get<std::string>().c_str()}),
                  c.detailed_figures);
        EXPECT_EQ(run["earnings"][2]["amount"], read["earnings"][2]["amount"]);

        const json ledger = pay.book.get_ok("/reports/employee-payroll-ledger?date_from=2026-03-01&date_to=2026-03-31");
        // Two runs and the total row. The total is the sum of the rounded grosses: at scale 0,
        // 100001 + 999 = 101000.
        ASSERT_EQ(ledger["rows"].size(), 3u);
        EXPECT_EQ(ledger["rows"][1]["gross_pay"], c.legacy_figures[0]);
        EXPECT_EQ(ledger["rows"][2]["gross_pay"], c.total_gross);
        const json detail = pay.book.get_ok("/reports/payroll-detail?date_from=2026-03-30&date_to=2026-03-30");
        EXPECT_EQ(report_lines(detail, {"amount"}).front(), c.detailed_figures[3]);
    }
}

// Zed Young's run sorts after Ann Lee's until its name is changed to 7. The detail then has to
// follow SQLite's new order, while the two summaries, which show no names, must stay as they were.
TEST(PayrollRunRoutesE2e, ARunNameStoredAsANumberLeavesTheOrderToSQLite) {
    Payroll pay("PAY-NUMBER");
    pay.created(legacy("1000", "150", "80"));
    json other = legacy("2000", "250", "90");
    other["employee_name"] = "Zed Young";
    const json zed = pay.created(other);
    // The lines of both summaries in one list, taken once before and once after the change;
    // component_report also compares the two ways of reading each time.
    const auto summaries = [&] {
        std::vector<std::string> lines;
        for (const char* report : {"payroll-liability-summary", "employer-burden-summary"})
            for (const std::string& line : report_lines(component_report(pay, report, "2026-03-01", "2026-03-31"),
                                                        {"component", "amount", "label"}))
                lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> before = summaries();
    // Another SQLite client stores a name as a number, which SQLite orders before any text.
    auto conn = corvane::testing::open_shared_database();
    auto rename = conn->prepare("UPDATE payroll_runs SET employee_name = 7 WHERE id = ?1");
    rename.bind_all(zed["id"].get<std::string>());
    rename.run();
    EXPECT_EQ(summaries(), before);
    const std::vector<std::string> expected = stored_component_order(*conn, pay);
    ASSERT_EQ(expected.size(), 6u);
    // The text before the first blank is the run id: the renamed run now comes first, so the
    // change did alter the order the detail is compared with.
    EXPECT_EQ(expected.front().substr(0, expected.front().find(' ')), zed["id"].get<std::string>());
    const json detail = component_report(pay, "payroll-detail", "2026-03-01", "2026-03-31");
    EXPECT_EQ(detail_order(detail), expected);
    EXPECT_EQ(detail["rows"][0]["employee"], "7");
}

// The detail's rows as SQLite selects them: "{line} | {employee} | {component} | {amount} |
// {pay_date} | {journal_entry_id}", numbered in order, for the runs of one employee id or all.
std::vector<std::string> selected_detail(corvane::db::Connection& conn, const Payroll& pay,
                                         const std::string& employee_id) {
    // Repeats in SQL what the detail shows: the trimmed employee code, and the label or, when that
    // is empty, the component's code. An empty ?2 selects all runs.
    auto select = conn.prepare(R"(
        SELECT r.id, r.employee_name, trim(coalesce(r.employee_code, '')), coalesce(nullif(c.label, ''), c.code),
               c.amount, r.pay_date, r.journal_entry_id
        FROM payroll_run_components c JOIN payroll_runs r ON r.id = c.payroll_run_id
        WHERE r.book_id = ?1 AND r.status = 'posted' AND (?2 = '' OR r.employee_id = ?2)
        ORDER BY r.pay_date, r.employee_name, c.display_order, c.id)");
    select.bind_all(pay.book.base().substr(std::string("/v1/books/").size()), employee_id);
    std::vector<std::string> rows;
    while (select.step()) {
        const std::string code = select.column_text(2);
        std::string amount = select.column_text(4);
        // Pads a stored amount to two decimals, as the report shows it: "5.5" has one digit after
        // the point and gets one zero, "12.34" gets none. The amount needs a point with no more
        // than two digits after it, because the subtraction is unsigned and would wrap.
        amount += std::string(2 - (amount.size() - amount.find('.') - 1), '0');
        // The size before the row is added is its number, so rows count from 0 within this
        // selection, as in a filtered report.
        rows.push_back("payroll-detail:" + select.column_text(0) + ":" + std::to_string(rows.size()) + " | " +
                       (code.empty() ? "" : code + " · ") + select.column_text(1) + " | " + select.column_text(3) +
                       " | " + amount + " | " + select.column_text(5) + " | " + select.column_text(6));
    }
    return rows;
}

TEST(PayrollRunRoutesE2e, ALargeDetailIsWrittenAsSQLiteSelectsItsRows) {
    Payroll pay("PAY-LARGE");
    // The template for the seeded rows: its entry, its accounts and its three components are
    // copied by the two inserts below, and it remains in the book as a run of its own.
    const json first = pay.created(legacy("1000", "150", "80"));
    std::vector<std::string> employees;
    for (const char* name : {"Cy Dee", "Di Eh"})
        employees.push_back(corvane::testing::post_created(pay.book.base() + "/employees", pay.book.token(),
                                                           {{"display_name", name}})["id"]);
    auto conn = corvane::testing::open_shared_database();
    // 14,000 runs of three components each, over five pay dates and four names (groups of
    // 700 runs whose components tie on display order), with texts to escape and amounts
    // of both forms; run ids in no order of pay date.
    auto seed = conn->prepare(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14000)
        INSERT INTO payroll_runs (id, book_id, journal_entry_id, employee_id, employee_name, employee_code,
            pay_period_start, pay_period_end, pay_date, gross_pay, withholding_tax, employer_tax, net_pay, status,
            created_at, updated_at)
        SELECT printf('run-%05d', (i * 7919) % 14000), r.book_id, r.journal_entry_id,
               CASE i % 3 WHEN 0 THEN ?2 WHEN 1 THEN ?3 END,
               CASE i % 4 WHEN 0 THEN 'Emp "Quote"' WHEN 1 THEN 'Emp \ Back' WHEN 2 THEN 'Émile Zoë'
                          ELSE 'Ann Lee' END,
               CASE WHEN i % 2 = 0 THEN ' E-' || (i % 5) || ' ' END,
               '2026-03-01', '2026-03-31', printf('2026-03-%02d', 1 + i % 5), '1.00', '0.00', '0.00', '1.00',
               'posted', '2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z'
        FROM n, payroll_runs r WHERE r.id = ?1)");
    // Multiplying by 7919, which shares no factor with 14000, gives each of the 14000 ids exactly
    // once but in mixed order. Every third run has no employee, since the CASE without ELSE yields
    // null.
    seed.bind_all(first["id"].get<std::string>(), employees[0], employees[1]);
    seed.run();
    // The run id is computed by the same expression as in the first insert, so each seeded run
    // gets a copy of all three template components. The component ids use another multiplier,
    // again without a common factor, so they are unique and follow a different order than the run
    // ids, which matters where ties are settled by component id.
    auto components = conn->prepare(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14000)
        INSERT INTO payroll_run_components (id, payroll_run_id, book_id, component_kind, code, label, amount,
            expense_account_id, liability_account_id, dimension_links_json, tags_json, metadata_json, display_order,
            created_at)
        SELECT printf('c-%05d-%d', (i * 104729) % 14000, c.display_order), printf('run-%05d', (i * 7919) % 14000),
               c.book_id, c.component_kind, c.code, CASE WHEN i % 5 = 0 THEN 'Tab	"and" \ slash' ELSE c.label END,
               CASE WHEN (i + c.display_order) % 7 = 0 THEN '5.5' ELSE printf('%d.%02d', i % 1000, i % 100) END,
               c.expense_account_id, c.liability_account_id, '[]', '[]', '{}', c.display_order, c.created_at
        FROM n, payroll_run_components c WHERE c.payroll_run_id = ?1)");
    components.bind_all(first["id"].get<std::string>());
    components.run();

    const json detail = component_report(pay, "payroll-detail", "2026-03-01", "2026-03-31");
    // 14000 runs of three components are 42000 rows; the template run adds three and the total
    // one.
    ASSERT_EQ(detail["rows"].size(), 42004u);
    const std::vector<std::string> expected = selected_detail(*conn, pay, "");
    std::vector<std::string> rows =
        report_lines(detail, {"line", "employee", "component", "amount", "pay_date", "journal_entry_id"});
    rows.pop_back();  // the total
    EXPECT_EQ(rows, expected);
    // One employee's runs: the shapes their rows share with other employees' rows are shown.
    const json e2 = pay.book.get_ok("/reports/payroll-detail?date_from=2026-03-01&date_to=2026-03-31&employee_id=" +
                                    employees[1]);
    std::vector<std::string> e2_rows = report_lines(e2, {"line", "employee", "component", "amount", "pay_date",
                                                         "journal_entry_id"});
    // Must hold before pop_back, which is undefined on an empty vector.
    ASSERT_FALSE(e2_rows.empty());
    e2_rows.pop_back();
    EXPECT_EQ(e2_rows, selected_detail(*conn, pay, employees[1]));

    // Read in parts, on four connections of a pool at once: the same answer.
    const std::string book_id = pay.book.base().substr(std::string("/v1/books/").size());
    auto pool = corvane::db::Pool::create(conn->file_name(), "PRAGMA busy_timeout = 5000;");
    // Made anew at each call, since the rows are changed further down and the same reading in
    // parts is then repeated.
    const auto pooled_detail = [&] {
        return json::parse(corvane::payroll_detail_report(*conn, book_id, "2026-03-01", "2026-03-31", {},
                                                          corvane::PayrollComponentRead::whole_table, pool.get()));
    };
    json pooled = pooled_detail();
    pooled["generated_at"] = detail["generated_at"];
    EXPECT_EQ(pooled, detail);
    for (const std::string summary : {"payroll-liability-summary", "employer-burden-summary"}) {
        const json answer = component_report(pay, summary, "2026-03-01", "2026-03-31");
        // Both functions have the same signature, so one pointer can stand for either. Default
        // arguments do not apply through a pointer, which is why the call gives them all.
        const auto report = summary == "payroll-liability-summary" ? &corvane::payroll_liability_summary_report
                                                                   : &corvane::employer_burden_summary_report;
        json summed = json::parse(report(*conn, book_id, "2026-03-01", "2026-03-31", {},
                                         corvane::PayrollComponentRead::whole_table, pool.get()));
        summed["generated_at"] = answer["generated_at"];
        EXPECT_EQ(summed, answer) << summary;
    }
    // A component whose amount is no decimal fails the answer, whichever reader meets it.
    auto change = conn->prepare("UPDATE payroll_run_components SET amount = ?1, display_order = ?2 WHERE id = ?3");
    // A seeded id ends in its component's display order, so binding 20000 again leaves the order
    // as it was and changes only the amount. The update must match a row: if no template component
    // had that display order, nothing would change and the throw below would not come.
    change.bind_all("ten", 20000, "c-13000-20000");
    change.run();
    // The statement is bound and run a second time below, and SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
    change.reset();
    EXPECT_THROW(pooled_detail(), corvane::ApiError);
    expect_error(pay.book.get("/reports/payroll-detail?date_from=2026-03-01&date_to=2026-03-31"), 400,
                 "VALIDATION_FAILED", "invalid decimal", "payroll_run_components.amount");
    // A display order stored as text leaves the order to SQLite, also when read in parts.
    change.bind_all("1.00", "late", "c-13000-20000");
    // The amount is a decimal again, so the report succeeds and only the display order differs
    // from the seeded data.
    change.run();
    rows = report_lines(pooled_detail(), {"line", "employee", "component", "amount", "pay_date", "journal_entry_id"});
    rows.pop_back();
    // Compared with a fresh selection, since the changed component has moved and the numbers of
    // the rows after it have shifted.
    EXPECT_EQ(rows, selected_detail(*conn, pay, ""));
}

}  // namespace payroll_run_routes_e2e_test
