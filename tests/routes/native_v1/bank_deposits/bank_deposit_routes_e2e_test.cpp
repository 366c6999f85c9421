// Bank deposits seen from outside: created, read and reversed through the routes of the
// real binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_book.h"
#include "support/api_client.h"

namespace corvane::testing {
namespace bank_deposit_routes_e2e {

using nlohmann::json;

TEST(BankDepositRoutesE2E, ADepositDebitsTheBankWithItsSourceLines) {
    ApiBook book("DEP-1", 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}});
    // Accounts are kept by id, while requests may name them by id or by code. The test mixes both
    // and expects ids in the answers.
    const std::string bank = book.account("1010", "Operating Bank", "asset", "bank");
    const std::string card = book.account("2100", "Company Card", "liability", "credit_card");
    const std::string sales = book.account("4000", "Sales", "revenue", "revenue");
    const std::string deposits = book.account("2050", "Customer Deposits", "liability", "current_liability");
    const std::string rent = book.account("6000", "Rent", "expense", "expense");
    // A valid deposit with some keys replaced. update swaps whole top-level values, so a change to
    // "lines" drops both default lines. The two lines differ on purpose: one has an id and a text
    // amount, the other a code and a number.
    auto create = [&](const json& changes) {
        json payload = {{"deposit_date", "2026-04-01"},
                        {"bank_account", "1010"},
                        {"lines", json::array({{{"account_id", sales}, {"amount", "100"}},
                                               {{"account_id", "2050"}, {"amount", 50.25}, {"description", "Deposit"}}})}};
        payload.update(changes);
        return call_json("POST", book.base() + "/bank-deposits", book.token(), payload);
    };

    const ClientResponse created = create(json::object());
    ASSERT_EQ(created.status, 201) << created.body;
    const json deposit = body_of(created);
    // 100 + 50.25, returned as text with two decimals.
    EXPECT_EQ(deposit["amount"], "150.25");
    EXPECT_EQ(deposit["document_number"], "DEP-0001");
    // The first source line gives the label and the other lines are only counted: two lines make
    // "+ 1 more".
    EXPECT_EQ(deposit["source_summary"], "4000 \u00b7 Sales + 1 more");
    EXPECT_EQ(deposit["description"], "Deposit to 1010 \u00b7 Operating Bank");
    EXPECT_EQ(deposit["bank_account_id"], bank);
    ASSERT_EQ(deposit["lines"].size(), 2u);
    EXPECT_EQ(deposit["lines"][1]["account_id"], deposits);
    EXPECT_EQ(deposit["lines"][1]["amount"], "50.25");
    // Numbers count the lines of the entry, where the bank line comes first. The sources start at
    // 2, so the second one is 3.
    EXPECT_EQ(deposit["lines"][1]["line_no"], 3);
    EXPECT_EQ(deposit["lines"][1]["description"], "Deposit");
    const std::string id = deposit["id"];
    // The deposit and its ledger entry share one id, so the same value opens both routes.
    const json entry = book.get_ok("/entries/" + id);
    EXPECT_EQ(entry["lines"][0]["account_id"], bank);
    EXPECT_EQ(entry["lines"][0]["debit_source"], "150.25");
    EXPECT_EQ(book.get_ok("/bank-deposits/" + id), deposit);

    // Each case spoils one key of a valid deposit, so the refusal can only come from that key. The
    // credit card is refused both as a source and as the target. The amount 0.004 is above zero as
    // written but is nothing at two decimals, and the posting date is one day before the deposit
    // date.
    const struct {
        json changes;
        const char* code;
        const char* message;
        const char* field;
    } refusals[] = {
        {{{"lines", json::array()}}, "VALIDATION_FAILED", "enter at least one deposit source line", "lines"},
        {{{"lines", json::array({{{"account_id", card}, {"amount", "5"}}})}}, "STATEMENT_ACCOUNT_NOT_ALLOWED",
         "lines[0].account_id must reference a non-statement source account; use transfers for "
         "statement-account-to-statement-account movement",
         "lines[0].account_id"},
        {{{"lines", json::array({{{"account_id", rent}, {"amount", "5"}}})}}, "ACCOUNT_TYPE_MISMATCH",
         "lines[0].account_id must reference an active asset, liability, equity, or revenue source account",
         "lines[0].account_id"},
        {{{"lines", json::array({{{"account_id", sales}, {"amount", "0.004"}}})}}, "VALIDATION_FAILED",
         "must be greater than zero", "lines[0].amount"},
        {{{"bank_account", card}}, "STATEMENT_ACCOUNT_REQUIRED",
         "bank_account must reference an active bank or debit statement account", "bank_account"},
        {{{"posting_date", "2026-03-31"}}, "VALIDATION_FAILED", "posting_date must be on or after deposit_date",
         "posting_date"},
    };
    for (const auto& refusal : refusals)
        expect_error(create(refusal.changes), 400, refusal.code, refusal.message, refusal.field);

    // Posting to an existing deposit needs the exact suffix :reverse. No suffix, another action
    // and the right one in capitals all get the same refusal, and the deposit stays open for the
    // reversal below.
    for (const std::string& target : {id, id + ":void", id + ":REVERSE"})
        expect_error(corvane::testing::call("POST", book.base() + "/bank-deposits/" + target, book.token(), "{}", "-"),
                     400, "VALIDATION_FAILED", "bank deposit action suffix is required", "bank_deposit_target");
    const ClientResponse reversed = call_json("POST", book.base() + "/bank-deposits/" + id + ":reverse", book.token(),
                                              {{"reversal_date", "2026-04-03"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    EXPECT_EQ(body_of(reversed)["status"], "reversed");
    // The reversal is an entry with an id of its own, but it is not a deposit, so the deposit
    // route does not find it.
    expect_error(book.get("/bank-deposits/" + body_of(reversed)["reversed_by_entry_id"].get<std::string>()), 404,
                 "BANK_DEPOSIT_NOT_FOUND", "bank deposit not found");
    // The suffix that POST has just accepted is refused on GET, with a message about the suffix
    // and not a 404.
    expect_error(book.get("/bank-deposits/" + id + ":reverse"), 400, "VALIDATION_FAILED",
                 "GET bank_deposit route does not accept action suffix", "bank_deposit_target");
}

TEST(BankDepositRoutesE2E, TheListShowsEachDepositAsItsDetailAndScopesByAccount) {
    ApiBook book("DEP-2", 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}});
    const std::string bank = book.account("1010", "Operating Bank", "asset", "bank");
    // A second bank account, so that the account filter below has a deposit to leave out.
    const std::string savings = book.account("1020", "Savings", "asset", "bank");
    const std::string card = book.account("2100", "Company Card", "liability", "credit_card");
    const std::string sales = book.account("4000", "Sales", "revenue", "revenue");
    const std::string deposits = book.account("2050", "Customer Deposits", "liability", "current_liability");
    // EXPECT is used because ASSERT returns without a value and would not compile in a lambda that
    // returns a string.
    auto create = [&](const char* date, const std::string& into, const json& lines) {
        const ClientResponse created = call_json("POST", book.base() + "/bank-deposits", book.token(),
                                                 {{"deposit_date", date}, {"bank_account", into}, {"lines", lines}});
        EXPECT_EQ(created.status, 201) << created.body;
        return body_of(created)["id"].get<std::string>();
    };
    const std::string one = create("2026-04-01", bank, json::array({{{"account_id", sales}, {"amount", "250"}}}));
    // 1.005 + 2 + 3.10 is 6.105, which the list shows as 6.11. Customer Deposits appears twice
    // among the three lines, which matters for the summary.
    const std::string three =
        create("2026-04-02", savings,
               json::array({{{"account_id", deposits}, {"amount", "1.005"}, {"description", "first"}},
                            {{"account_id", sales}, {"amount", "2"}},
                            {{"account_id", deposits}, {"amount", "3.10"}}}));

    const json all = book.get_ok("/bank-deposits");
    ASSERT_EQ(all["items"].size(), 2u);
    // The later deposit date comes first when no sort is asked for.
    EXPECT_EQ(all["items"][0]["id"], three);
    EXPECT_EQ(all["items"][0]["amount"], "6.11");
    // The count is of lines, not of different accounts: the repeated Customer Deposits line is one
    // of the two.
    EXPECT_EQ(all["items"][0]["source_summary"], "2050 \u00b7 Customer Deposits + 2 more");
    EXPECT_EQ(all["items"][1]["source_summary"], "4000 \u00b7 Sales");
    EXPECT_EQ(all["items"][1]["bank_account_label"], "1010 \u00b7 Operating Bank");
    // The whole objects are compared, so a field added to the list or to the detail alone breaks
    // this.
    for (const json& item : all["items"])
        EXPECT_EQ(item, book.get_ok("/bank-deposits/" + item["id"].get<std::string>()));

    // The scope takes bank accounts only, by id.
    const json into_bank = book.get_ok("/bank-deposits?account_id=%20" + bank + "%20");
    // The spaces around the id are trimmed, and the deposit into savings is left out.
    ASSERT_EQ(into_bank["items"].size(), 1u);
    EXPECT_EQ(into_bank["items"][0]["id"], one);
    const json by_summary = book.get_ok("/bank-deposits?sort_by=SOURCE_SUMMARY&sort_dir=asc&limit=1");
    // "2050 ..." sorts before "4000 ...", so the three-line deposit leads. The limit of one leaves
    // the other for a next page.
    EXPECT_EQ(by_summary["items"][0]["id"], three);
    EXPECT_TRUE(by_summary["page"]["has_more"]);
    // %2B stands for a plus sign, since a bare one would decode to a space. Sales is a line of the
    // three-line deposit, but its summary reads "2050 · Customer Deposits + 2 more", so "sales +
    // 2" finds nothing and "deposits + 2" finds it.
    EXPECT_EQ(book.get_ok("/bank-deposits?search=sales%20%2B%202")["items"].size(), 0u);
    EXPECT_EQ(book.get_ok("/bank-deposits?search=deposits%20%2B%202")["items"].size(), 1u);

    // Three ways to miss: a statement account that is a credit card, an account that is no
    // statement account, and the code of a valid bank account where the id is wanted.
    for (const std::string& account : {card, sales, std::string("1010")})
        expect_error(book.get("/bank-deposits?account_id=" + account), 400, "VALIDATION_FAILED",
                     "account_id must reference a bank statement account", "account_id");
    // An unknown sort key is refused, not replaced by the default, and the message lists the
    // accepted keys in a fixed order.
    expect_error(book.get("/bank-deposits?sort_by=transfer_date"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of deposit_date, posting_date, display_number, bank_account_label, "
                 "source_summary, amount, status, source_ref, document_number, entry_no, created_at",
                 "sort_by");
}

}  // namespace bank_deposit_routes_e2e
}  // namespace corvane::testing
