// Sales receipts and expenses seen from outside: the real binary, books set up through
// their own routes, and the ledger and stock read back through the entry and item routes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/decimal.h"
#include "routes/native_v1/lists/resource_list.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/decimal_values.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace cash_documents_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// A light book in USD with open 2025 periods; customer K, vendor W; sales tax ST 8 % on a
// liability, purchase tax PT 5 % on an asset; stock item G, 10 on hand worth 40.00.
struct CashBook {
    // Builds the whole fixture through the API, in dependency order: the book first, since each
    // later path starts with its base, then the two tax accounts, whose ids the tax codes need,
    // and the item before the receipt that puts stock on it.
    CashBook() {
        // The counter lives as long as the test process, so each CashBook gets a new code
        // (CASH-E2E-1, CASH-E2E-2 and so on) and a book of its own. Expected numbers such as
        // SALE-0001, list counts and stock figures rely on no other test writing to that book.
        static int books = 0;
        base = "/v1/books/" + create_posting_book(owner(), "CASH-E2E-" + std::to_string(++books), 2025);
        const std::string sales_tax = account("2200", "Sales Tax Payable", "liability", "credit", "current_liability");
        const std::string input_tax = account("1400", "Input Tax", "asset", "debit", "tax_receivable");
        // A sales code names its account under tax_payable_account_id, while the purchase code
        // below uses tax_receivable_account_id. The tax lines of the expected entries land on
        // these accounts, 2200 and 1400.
        st = post_created(base + "/tax-codes", owner(),
                          {{"code", "ST"}, {"name", "Sales tax 8"}, {"rate", "0.08"}, {"direction", "sales"},
                           {"tax_payable_account_id", sales_tax}})["id"];
        pt = post_created(base + "/tax-codes", owner(),
                          {{"code", "PT"}, {"name", "Purchase tax 5"}, {"rate", "0.05"}, {"direction", "purchase"},
                           {"tax_receivable_account_id", input_tax}})["id"];
        customer = post_created(base + "/customers", owner(), {{"name", "Kiosk K"}})["id"];
        vendor = post_created(base + "/vendors", owner(), {{"name", "Wholesale W"}})["id"];
        post_created(base + "/items", owner(), {{"item_type", "inventory"}, {"code", "G"}, {"name", "Gadget"}});
        // Receives 10 at 4.00, giving the 40.00 opening value, dated in January so that it
        // precedes every sale and expense in the tests.
        const ClientResponse received = call_json("POST", base + "/items/G:receive", owner(),
                                                  {{"quantity", 10}, {"unit_cost", "4.00"}, {"adjustment_date", "2025-01-15"}});
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
        // cannot be used in a constructor. A failed receipt is recorded and the test then runs on
        // with wrong stock.
        EXPECT_EQ(received.status, 200) << received.body;
    }

    // Returns the new account's id, not its code. Requests below name accounts in both ways, but a
    // document's cash_account_id is answered as an id.
    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& balance, const std::string& category) const {
        return post_created(base + "/accounts", owner(),
                            {{"code", code}, {"name", name}, {"type", type}, {"normal_balance", balance},
                             {"report_category", category}})["id"];
    }

    // G's quantity on hand and value.
    std::string stock() const {
        // Both figures arrive as strings and are joined unparsed, so the expected text must match
        // their scale exactly: four decimals for the quantity, two for the value, as in "7.0000 /
        // 28.00".
        const json item = body_of(call_json("GET", base + "/items/G", owner()));
        return item["quantity_on_hand"].get<std::string>() + " / " + item["on_hand_value"].get<std::string>();
    }

    // Hands back the raw response without checking it, which is what the refusal tests need;
    // created() is the counterpart for requests that should succeed.
    ClientResponse create(const std::string& collection, const json& payload) const {
        return call_json("POST", base + "/" + collection, owner(), payload);
    }
    json created(const std::string& collection, const json& payload) const {
        return post_created(base + "/" + collection, owner(), payload);
    }
    // Actions are posted to the document's path with a colon and the action's name appended, as in
    // sales-receipts/ID:cancel. With no body given it sends an empty object, and the response is
    // left unchecked so that refusals can be examined.
    ClientResponse act(const std::string& collection, const std::string& id, const std::string& action,
                       const json& body = json::object()) const {
        return call_json("POST", base + "/" + collection + "/" + id + ":" + action, owner(), body);
    }
    // The checked form of act(): it expects status 200, naming the action and the response body on
    // failure, and returns the document as the action answered it.
    json acted(const std::string& collection, const std::string& id, const std::string& action,
               const json& body = json::object()) const {
        const ClientResponse response = act(collection, id, action, body);
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& collection, const std::string& id) const {
        return body_of(call_json("GET", base + "/" + collection + "/" + id, owner()));
    }
    // The document's kept search text is the text the list searches in `answer`, the
    // document as a write just answered it.
    void expect_kept_text(const json& answer) const {
        // Reads the table directly from the shared database, since the aim is to see the stored
        // row itself and not what a route answers.
        const auto conn = open_shared_database();
        auto select = conn->prepare("SELECT search_text FROM document_search_texts WHERE document_id = ?1");
        select.bind(1, answer["id"].get<std::string>());
        // A fatal assertion needs a void function, hence this helper's return type. It leaves only
        // the helper, so column_text is not read without a row, while the calling test carries on.
        ASSERT_TRUE(select.step()) << "no kept text for " << answer["id"];
        // The expected text is computed from the answered document with value_search_blob, so an
        // action that changed the document without refreshing its row would show up here as a
        // difference.
        EXPECT_EQ(select.column_text(0), value_search_blob(answer));
    }
    // Follows the document's journal_entry_id, so it shows the entry the document points to at
    // that moment. After a reopen or replace, pass the newly answered document; an older copy
    // still leads to the earlier entry.
    Layout layout(const json& document) const {
        return book_entry_layout(base, book_entry(base, document["journal_entry_id"]));
    }

    // base is the path prefix of the book and the other four hold ids returned by the server. They
    // are filled in the constructor body and stay fixed in the tests, which declare their books
    // const.
    std::string base, st, pt, customer, vendor;
};

// Shows both ways to price a line: 3 x 15 = 45.00 from quantity and unit price, and a flat
// amount_total of 5. Only the first carries tax, 8 % of 45.00 = 3.60, so the net is 50.00 and the
// gross 53.60. Each call returns a new value, which tests change freely before sending.
json counter_sale(const CashBook& book) {
    return {{"customer_id", book.customer},
            {"sale_date", "2025-07-01"},
            {"currency", "USD"},
            {"description", "Counter sale"},
            {"lines", {{{"item_id", "G"}, {"quantity", "3"}, {"unit_price", "15"}, {"tax_code_id", book.st}},
                       {{"description", "Gift wrap"}, {"amount_total", "5"}}}}};
}

// Tax is 5 % of 80 = 4.00, of which a quarter, 1.00, is claimable; the other 3.00 becomes cost.
// There is no description on the document itself, only on its line, which the lifecycle test
// relies on.
json toner(const CashBook& book) {
    return {{"vendor_id", book.vendor},
            {"expense_date", "2025-07-05"},
            {"currency", "USD"},
            {"lines", {{{"description", "Printer toner"}, {"amount_total", "80"}, {"tax_code_id", book.pt},
                        {"tax_claimable_ratio", "0.25"}}}}};
}

// The worked life of both documents: creation, cancel, reopen and replace, with the ledger
// and the stock agreeing to the cent after each step.
TEST(CashDocumentsE2E, SalesReceiptsAndExpensesThroughTheirLifecycle) {
    const CashBook book;
    const json sale = book.created("sales-receipts", counter_sale(book));
    const std::string sale_id = sale["id"];
    EXPECT_EQ(sale["sales_receipt_number"], "SALE-0001");
    EXPECT_EQ(sale["status"], "posted");
    EXPECT_EQ(sale["amount_total"], "50.00");
    EXPECT_EQ(sale["tax_amount"], "3.60");
    EXPECT_EQ(sale["gross_amount_total"], "53.60");
    EXPECT_EQ(sale["lines"].size(), 2u);
    // Compares the whole document, so a field that the create answer and the read route render
    // differently fails here.
    EXPECT_EQ(book.get("sales-receipts", sale_id), sale);
    const json sale_entry = book_entry(book.base, sale["journal_entry_id"]);
    EXPECT_EQ(sale_entry["source_type"], "sales_receipt");
    EXPECT_EQ(sale_entry["source_ref"], "sales-receipt:SALE-0001");
    EXPECT_EQ(sale_entry["external_doc_ids"], json::array({"SALE-0001"}));
    // The order of the lines is part of the check. The two revenue lines stay separate although
    // both go to 4000, the cost pair is 3 x 4.00 = 12.00, and the tax is credited last. Debits
    // 53.60 + 12.00 equal credits 45.00 + 5.00 + 12.00 + 3.60.
    EXPECT_EQ(book.layout(sale), (Layout{"Dr 1000 53.60", "Cr 4000 45.00", "Cr 4000 5.00", "Dr 5001 12.00",
                                         "Cr 1200 12.00", "Cr 2200 3.60"}));
    EXPECT_EQ(book.stock(), "7.0000 / 28.00");

    // The stock check comes before the date check; the cash account refuses at account_id.
    json too_many = counter_sale(book);
    // Only 7 units are left after the first sale, so 8 is one too many. The posting date set next
    // is also wrong, lying a day before the sale date, and the expected code shows which of the
    // two faults is reported.
    too_many["lines"][0]["quantity"] = "8";
    too_many["posting_date"] = "2025-06-30";
    expect_error(book.create("sales-receipts", too_many), 400, "INVENTORY_QUANTITY_UNAVAILABLE",
                 "quantity would reduce quantity_on_hand below zero for this inventory item", "lines[0].quantity");
    // Account 4000 exists but is a revenue account, so this is a refusal for the wrong kind of
    // account. A reference that matches no account is treated differently, as the next test shows.
    json revenue_as_cash = counter_sale(book);
    revenue_as_cash["cash_account_id"] = "4000";
    expect_error(book.create("sales-receipts", revenue_as_cash), 400, "BANK_ACCOUNT_REQUIRED",
                 "account_id must reference an active cash or bank asset account", "account_id");

    const json cancelled = book.acted("sales-receipts", sale_id, "cancel", {{"action_date", "2025-07-02"}});
    EXPECT_EQ(cancelled["status"], "cancelled");
    // Cancelling does not repoint the receipt: it still names the entry posted at creation, not
    // the one that undoes it.
    EXPECT_EQ(cancelled["journal_entry_id"], sale["journal_entry_id"]);
    // The 3 units come back at the 12.00 they left with, restoring the opening quantity and value.
    EXPECT_EQ(book.stock(), "10.0000 / 40.00");
    expect_error(book.act("sales-receipts", sale_id, "cancel"), 409, "SALES_RECEIPT_ALREADY_CANCELLED",
                 "sales receipt is already cancelled");
    // Reopening posts a new entry, told apart by the "reopen:" prefix in its source_ref, and takes
    // the 3 units out of stock again. Its date, 2025-07-03, becomes the earliest on which the next
    // step can reverse it.
    const json reopened = book.acted("sales-receipts", sale_id, "reopen", {{"posting_date", "2025-07-03"}});
    EXPECT_EQ(reopened["status"], "posted");
    EXPECT_EQ(book_entry(book.base, reopened["journal_entry_id"])["source_ref"], "reopen:sales-receipt:SALE-0001");
    EXPECT_EQ(book.stock(), "7.0000 / 28.00");

    // Sent first without a posting_date. Replacing reverses the current entry, and the date used
    // when none is given falls before the reopening of 2025-07-03, so the request is refused until
    // that date is supplied.
    const json two_units = {{"lines", {{{"item_id", "G"}, {"quantity", "2"}, {"unit_price", "15"}, {"tax_code_id", book.st}}}}};
    expect_error(book.act("sales-receipts", sale_id, "replace", two_units), 400, "REVERSAL_DATE_INVALID",
                 "reversal_date cannot be earlier than original posting date 2025-07-03");
    json dated = two_units;
    dated["posting_date"] = "2025-07-03";
    const json replaced = book.acted("sales-receipts", sale_id, "replace", dated);
    // The new lines take the place of the whole old list, so the gift wrap is gone: 2 x 15 =
    // 30.00, tax 2.40, cost 2 x 4.00 = 8.00. The receipt keeps its number and the description that
    // the request did not mention.
    EXPECT_EQ(book.layout(replaced),
              (Layout{"Dr 1000 32.40", "Cr 4000 30.00", "Dr 5001 8.00", "Cr 1200 8.00", "Cr 2200 2.40"}));
    EXPECT_EQ(replaced["description"], "Counter sale");
    EXPECT_EQ(replaced["sales_receipt_number"], "SALE-0001");
    // The old 3 units return and 2 leave: 7 + 3 - 2 = 8, worth 28.00 + 12.00 - 8.00 = 32.00.
    EXPECT_EQ(book.stock(), "8.0000 / 32.00");

    // Expenses: the non-claimable tax joins the cost, the claimable part its tax account,
    // the money account is credited last.
    const json expense = book.created("expenses", toner(book));
    const std::string expense_id = expense["id"];
    EXPECT_EQ(expense["expense_number"], "EXP-0001");
    EXPECT_EQ(expense["amount_total"], "80.00");
    EXPECT_EQ(expense["tax_amount"], "4.00");
    EXPECT_EQ(expense["gross_amount_total"], "84.00");
    EXPECT_EQ(expense["description"], nullptr);
    // 80.00 plus the 3.00 of tax that cannot be claimed gives 83.00 on 5000; the claimable 1.00
    // goes to 1400 and the full 84.00 leaves 1000.
    EXPECT_EQ(book.layout(expense), (Layout{"Dr 5000 83.00", "Dr 1400 1.00", "Cr 1000 84.00"}));
    // The document's own description stays null, while its entry borrows the text of the line.
    EXPECT_EQ(book_entry(book.base, expense["journal_entry_id"])["description"], "Printer toner");
    json revenue_account = toner(book);
    revenue_account["expense_account_id"] = "4000";
    expect_error(book.create("expenses", revenue_account), 400, "ACCOUNT_TYPE_MISMATCH",
                 "expense_account_id must reference a expense or asset or liability or equity account",
                 "expense_account_id");
    // Buys stock at a different price, 2 units for 9.00, and gives the currency in lower case,
    // which is answered as USD. The stock goes from 8 worth 32.00 to 10 worth 41.00, an average of
    // 4.10 that the foreign sale below depends on.
    const json stock_in = book.created("expenses", {{"vendor_id", book.vendor}, {"expense_date", "2025-07-05"},
                                                    {"currency", "usd"},
                                                    {"lines", {{{"item_id", "G"}, {"quantity", "2"}, {"amount_total", "9.00"}}}}});
    EXPECT_EQ(stock_in["expense_number"], "EXP-0002");
    EXPECT_EQ(stock_in["currency"], "USD");
    EXPECT_EQ(book.layout(stock_in), (Layout{"Dr 1200 9.00", "Cr 1000 9.00"}));
    EXPECT_EQ(book.stock(), "10.0000 / 41.00");

    const json expense_cancelled = book.acted("expenses", expense_id, "cancel", {{"action_date", "2025-07-06"}});
    EXPECT_EQ(expense_cancelled["status"], "cancelled");
    const json entries = body_of(call_json("GET", book.base + "/entries?search=Cancel%20expense%20EXP-0001", owner()));
    // Fatal, because the next check indexes the first item. Exactly one match also shows that the
    // cancellation posted a single entry under that description.
    ASSERT_EQ(entries["items"].size(), 1u);
    EXPECT_EQ(entries["items"][0]["source_type"], "reversal");
    EXPECT_EQ(book.acted("expenses", expense_id, "reopen", {{"posting_date", "2025-07-07"}})["status"], "posted");
    expect_error(book.act("expenses", expense_id, "reopen"), 409, "EXPENSE_REOPEN_NOT_ALLOWED",
                 "only cancelled expenses may be reopened");
    // Dated on the day of the reopening, as the reversal may not come earlier. The new line has
    // neither tax code nor text, so no tax is posted and the description falls back to "Expense
    // EXP-0001".
    const json expense_replaced = book.acted("expenses", expense_id, "replace",
                                             {{"posting_date", "2025-07-07"}, {"lines", {{{"amount_total", "60"}}}}});
    EXPECT_EQ(book.layout(expense_replaced), (Layout{"Dr 5000 60.00", "Cr 1000 60.00"}));
    EXPECT_EQ(expense_replaced["amount_total"], "60.00");
    EXPECT_EQ(expense_replaced["description"], "Expense EXP-0001");

    // Balances are debits less credits, so credit balances are negative. Stock: 40.00 - 8.00 +
    // 9.00 = 41.00, the value the item route gives. Cash: 32.40 - 9.00 - 60.00 = -36.60. The input
    // tax was posted and reversed twice and nets to zero, yet 1400 must still be in the map, since
    // at() throws for a missing key.
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    EXPECT_EQ(ledger.at("1200"), dec("41.00"));
    EXPECT_EQ(ledger.at("2200"), dec("-2.40"));
    EXPECT_EQ(ledger.at("1400"), dec("0.00"));
    EXPECT_EQ(ledger.at("1000"), dec("-36.60"));

    // A foreign sale: the cost pair is functional carrying cost, posted in USD at rate 1,
    // so inventory and stock fall by the same 4.10.
    const json foreign = book.created("sales-receipts", {{"customer_id", book.customer}, {"sale_date", "2025-07-08"},
                                                         {"currency", "EUR"}, {"exchange_rate", "1.25"},
                                                         {"lines", {{{"item_id", "G"}, {"quantity", "1"},
                                                                     {"unit_price", "10"}}}}});
    const json foreign_entry = book_entry(book.base, foreign["journal_entry_id"]);
    ASSERT_EQ(foreign_entry["lines"].size(), 4u);
    for (const int pair_line : {2, 3}) {
        const json& line = foreign_entry["lines"][pair_line];
        EXPECT_EQ(line["source_currency"], "USD");
        EXPECT_EQ(dec(line["exchange_rate"].get<std::string>()), dec("1"));
    }
    // The unit leaves at the average 41.00 / 10 = 4.10. Were the sale's rate of 1.25 applied to
    // the cost pair, the ledger would move by a different amount than the stock, and the last two
    // checks, both at 36.90, would no longer agree.
    EXPECT_EQ(book.layout(foreign), (Layout{"Dr 1000 10.00", "Cr 4000 10.00", "Dr 5001 4.10", "Cr 1200 4.10"}));
    EXPECT_EQ(book.stock(), "9.0000 / 36.90");
    EXPECT_EQ(book_ledger(book.base).at("1200"), dec("36.90"));
}

// Creation refusals, each leaving nothing behind.
TEST(CashDocumentsE2E, CreationRefusals) {
    const CashBook book;
    // A case starts from a valid payload and changes it through a plain function pointer, to which
    // lambdas without captures convert. The book is passed in because the payload contains ids
    // that exist only once the book has been created.
    struct Case {
        std::string name, collection;
        json (*change)(const CashBook&);
        int status;
        std::string code, message, field;
    };
    const std::vector<Case> cases = {
        {"number supplied, even as null", "expenses",
         [](const CashBook& b) { json p = toner(b); p["expense_number"] = nullptr; return p; }, 400,
         "VALIDATION_FAILED", "expense_number is system-generated and must be omitted", "expense_number"},
        {"vendor missing", "expenses", [](const CashBook& b) { json p = toner(b); p.erase("vendor_id"); return p; },
         400, "VALIDATION_FAILED", "vendor_id is required", "vendor_id"},
        {"unknown vendor", "expenses", [](const CashBook& b) { json p = toner(b); p["vendor_id"] = "nobody"; return p; },
         404, "VENDOR_NOT_FOUND", "related party not found", ""},
        {"posting before the expense date", "expenses",
         [](const CashBook& b) { json p = toner(b); p["posting_date"] = "2025-07-04"; return p; }, 400,
         "VALIDATION_FAILED", "posting_date must be on or after expense_date", "posting_date"},
        {"posting date checked before the stock line's account", "expenses",
         [](const CashBook& b) {
             // Combines two faults: a posting date one day before the expense date, and a stock
             // line that names its own account. The date error must win, so this case fails if the
             // order of the two checks changes.
             json p = toner(b);
             p["posting_date"] = "2025-07-04";
             p["lines"][0] = {{"item_id", "G"}, {"quantity", "1"}, {"amount_total", "4"}, {"account_id", "5000"}};
             return p;
         },
         400, "VALIDATION_FAILED", "posting_date must be on or after expense_date", "posting_date"},
        {"unknown expense account", "expenses",
         [](const CashBook& b) { json p = toner(b); p["expense_account_id"] = "9999"; return p; }, 400,
         "ACCOUNT_NOT_FOUND", "expense_account_id must reference an existing account", "expense_account_id"},
        {"bank account as expense account", "expenses",
         [](const CashBook& b) { json p = toner(b); p["expense_account_id"] = "1000"; return p; }, 400,
         "ACCOUNT_TYPE_MISMATCH", "expense_account_id must reference a non-statement business account",
         "expense_account_id"},
        {"sales number supplied", "sales-receipts",
         [](const CashBook& b) { json p = counter_sale(b); p["sales_receipt_number"] = "S-1"; return p; }, 400,
         "VALIDATION_FAILED", "sales_receipt_number is system-generated and must be omitted", "sales_receipt_number"},
        {"sale date badly shaped", "sales-receipts",
         [](const CashBook& b) { json p = counter_sale(b); p["sale_date"] = "2025-7-1"; return p; }, 400,
         "VALIDATION_FAILED", "invalid date", "sale_date"},
        {"posting before the sale date", "sales-receipts",
         [](const CashBook& b) { json p = counter_sale(b); p["posting_date"] = "2025-06-30"; return p; }, 400,
         "VALIDATION_FAILED", "posting_date must be on or after sale_date", "posting_date"},
    };
    // The cases run against one book, so the counts and the stock figure after the loop cover all
    // of them together. SCOPED_TRACE adds the case's name to any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(book.create(c.collection, c.change(book)), c.status, c.code, c.message, c.field);
    }
    EXPECT_EQ(body_of(call_json("GET", book.base + "/expenses", owner()))["items"].size(), 0u);
    EXPECT_EQ(body_of(call_json("GET", book.base + "/sales-receipts", owner()))["items"].size(), 0u);
    // The sales payloads ask for 3 of G, so a refusal that had already issued stock would show
    // here.
    EXPECT_EQ(book.stock(), "10.0000 / 40.00");

    // An unknown cash account reference posts to 1000; every expense has 5000, even when its
    // lines name their own accounts.
    json unknown_cash = counter_sale(book);
    unknown_cash["cash_account_id"] = "no such account";
    EXPECT_EQ(book.layout(book.created("sales-receipts", unknown_cash))[0], "Dr 1000 53.60");
    const std::string supplies = book.account("6100", "Supplies", "expense", "debit", "expense");
    // The line's own account takes the cost, including the 3.00 of tax that cannot be claimed,
    // hence 83.00 on 6100. The last check then looks up 5000, although no line of this expense
    // posts to it.
    json own_account = toner(book);
    own_account["lines"][0]["account_id"] = supplies;
    EXPECT_EQ(book.layout(book.created("expenses", own_account))[0], "Dr 6100 83.00");
    EXPECT_FALSE(book_account_id(book.base, "5000").empty());
}

// The item routes: suffixes, the read route's refusal, the list's order, search and pages.
TEST(CashDocumentsE2E, RoutesListsAndEvidence) {
    const CashBook book;
    // Suffixes are case-sensitive, so "Cancel" is unknown. No expense x exists either, but the
    // answer is 400 and not 404: the suffix is checked before the document is looked up.
    expect_error(call_json("POST", book.base + "/expenses/x:Cancel", owner(), json::object()), 400, "VALIDATION_FAILED",
                 "POST expense route requires :add-attachments, :remove-attachments, :replace, :cancel, or :reopen suffix",
                 "expense_target");
    // Passes an empty string where other calls pass owner(), and the refusal is still about the
    // suffix, so the path is checked first.
    expect_error(call_json("GET", book.base + "/sales-receipts/x:cancel", ""), 400, "VALIDATION_FAILED",
                 "GET sales receipt route does not accept action suffix", "sales_receipt_target");
    // With an empty id the path ends in "/:cancel". The suffix is accepted, and the empty id is
    // answered as a receipt that was not found.
    expect_error(book.act("sales-receipts", "", "cancel"), 404, "SALES_RECEIPT_NOT_FOUND", "sales receipt not found");

    std::vector<std::string> ids;
    // Created in neither date nor amount order, so a list left in order of creation cannot pass
    // for a sorted one. In ids, 0 is March at 30, 1 is May at 10 and 2 is April at 20.
    for (const auto& [date, amount, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"2025-03-01", "30", "Courier"}, {"2025-05-01", "10", "Stamps"}, {"2025-04-01", "20", "Parking meter"}}) {
        ids.push_back(book.created("expenses", {{"vendor_id", book.vendor}, {"expense_date", date}, {"currency", "USD"},
                                                {"lines", {{{"description", text}, {"amount_total", amount}}}}})["id"]);
    }
    const json listed = body_of(call_json("GET", book.base + "/expenses", owner()));
    ASSERT_EQ(listed["items"].size(), 3u);
    EXPECT_EQ(listed["items"][0]["id"], ids[1]);  // latest expense date first
    // A list item is the full document, equal field by field to what the read route returns, so
    // the two have to change together.
    EXPECT_EQ(listed["items"][0], book.get("expenses", ids[1]));
    EXPECT_EQ(listed["page"]["total_count"], 3);
    // Upper-case text finds the line description "Parking meter", so the search ignores case and
    // reaches into the lines.
    const json found = body_of(call_json("GET", book.base + "/expenses?search=PARKING", owner()));
    ASSERT_EQ(found["items"].size(), 1u);
    EXPECT_EQ(found["items"][0]["id"], ids[2]);
    book.expect_kept_text(found["items"][0]);
    expect_error(call_json("GET", book.base + "/expenses?sort_by=vendor_code", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of expense_date, expense_number, vendor_name, status, amount_total, created_at, "
                 "updated_at",
                 "sort_by");
    // Pages by amount follow one another without a gap or a repeat.
    std::vector<std::string> paged;
    std::string cursor;
    do {
        // With a limit of 2, three expenses take two requests, the second carrying the cursor from
        // the first. The sort field and direction are accepted in any mix of case, unlike the
        // action suffixes.
        const json page = body_of(call_json(
            "GET", book.base + "/expenses?sort_by=Amount_Total&sort_dir=ASC&limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor),
            owner()));
        for (const json& item : page["items"]) paged.push_back(item["id"]);
        // A next_cursor that is not a string marks the last page; it becomes the empty string,
        // which ends the loop.
        cursor = page["page"]["next_cursor"].is_string() ? page["page"]["next_cursor"].get<std::string>() : "";
    } while (!cursor.empty());
    EXPECT_EQ(paged, (std::vector<std::string>{ids[1], ids[2], ids[0]}));

    // Evidence follows the expense's current entry, also once it is cancelled.
    const std::string bytes = "till slip";
    // The content and its digest are both derived from the same bytes, so the two fields of the
    // upload agree.
    const std::string attachment = post_created(book.base + "/attachments", owner(),
                                                {{"content_base64", crypto::base64_encode(bytes)},
                                                 {"sha256", crypto::sha256_hex(bytes)},
                                                 {"name", "slip.pdf"}})["id"];
    book.expect_kept_text(book.acted("expenses", ids[0], "cancel", {{"action_date", "2025-03-02"}}));
    // Attachments can still be added after cancellation, and doing so leaves the status as it was.
    const json linked = book.acted("expenses", ids[0], "add-attachments", {{"attachment_ids", {attachment}}});
    EXPECT_EQ(linked["attachment_ids"], json::array({attachment}));
    EXPECT_EQ(linked["status"], "cancelled");
    book.expect_kept_text(linked);
    const json reopened = book.acted("expenses", ids[0], "reopen", {{"posting_date", "2025-03-03"}});
    // Reopening posts a new entry, so the attachment linked during the cancelled state has to be
    // carried over to it.
    EXPECT_EQ(reopened["attachment_ids"], json::array({attachment}));
    book.expect_kept_text(reopened);
    // Removing evidence needs a reason, while adding it above did not. The same request is
    // repeated with one below and succeeds.
    expect_error(book.act("expenses", ids[0], "remove-attachments", {{"attachment_ids", {attachment}}}), 400,
                 "VALIDATION_FAILED", "reason is required", "reason");
    const json unlinked =
        book.acted("expenses", ids[0], "remove-attachments", {{"attachment_ids", {attachment}}, {"reason", "wrong slip"}});
    EXPECT_EQ(unlinked["attachment_ids"], json::array());
    book.expect_kept_text(unlinked);
    // Replacing with nothing but a reason reposts the same lines on the stored date.
    const json same = book.acted("expenses", ids[0], "replace", {{"reason", "recheck"}, {"posting_date", "2025-03-03"}});
    EXPECT_EQ(book.layout(same), (Layout{"Dr 5000 30.00", "Cr 1000 30.00"}));
    EXPECT_EQ(same["expense_number"], reopened["expense_number"]);
    EXPECT_NE(same["journal_entry_id"], reopened["journal_entry_id"]);
    book.expect_kept_text(same);

    // The vendor's new name forgets the kept texts of its expenses; the search still finds them.
    EXPECT_EQ(call_json("PATCH", book.base + "/vendors/" + book.vendor, owner(), {{"name", "Renamed Wholesaler"}}).status,
              200);
    // Asks the database directly, because the list gives the same results whether or not the texts
    // are kept. Searching before this count could hide a stale row.
    EXPECT_EQ(open_shared_database()->query_int64("SELECT COUNT(*) FROM document_search_texts WHERE party_id = '" +
                                                  book.vendor + "'"),
              0);
    // All three expenses match the new name although none was written since the rename, so the
    // search cannot depend on the kept rows alone.
    EXPECT_EQ(body_of(call_json("GET", book.base + "/expenses?search=renamed%20wholesaler", owner()))["items"].size(), 3u);
}

// Replacement refusals, each leaving the document as it was; a replacement may move the
// document to another party and money account.
TEST(CashDocumentsE2E, ReplacementRulesAndRefusals) {
    const CashBook book;
    const json sale = book.created("sales-receipts", counter_sale(book));
    const std::string id = sale["id"];
    struct Case {
        std::string name;
        json body;
        int status;
        std::string code, message, field;
    };
    // These bodies hold just the field under test; the rest comes from the stored receipt. The
    // last case relies on the receipt's entry having two revenue accounts, which the replacement
    // ahead of the loop arranges.
    const std::vector<Case> cases = {
        {"unknown customer", {{"customer_id", "nobody"}}, 404, "CUSTOMER_NOT_FOUND", "related party not found", ""},
        {"posting before the sale date", {{"posting_date", "2025-06-30"}}, 400, "VALIDATION_FAILED",
         "posting_date must be on or after sale_date", "posting_date"},
        {"foreign currency without a rate", {{"currency", "eur"}}, 400, "FX_RATE_REQUIRED",
         "exchange_rate is required for non-functional currency operational postings", ""},
        {"new lines without accounts beside two revenue accounts on the entry",
         {{"lines", {{{"amount_total", "1"}}}}}, 409, "DOCUMENT_ACCOUNT_AMBIGUOUS",
         "revenue_account_id matches multiple accounts on the original document entry; provide it explicitly", ""},
    };
    // A second revenue account on the entry makes the inferred one ambiguous.
    const std::string services = book.account("4100", "Services", "revenue", "credit", "revenue");
    // One line names its account by id and the other by code, and both forms are accepted. The
    // posting date equals the sale date, the earliest allowed.
    json two_accounts = {{"posting_date", "2025-07-01"},
                         {"lines", {{{"amount_total", "10"}, {"account_id", services}},
                                    {{"amount_total", "5"}, {"account_id", "4000"}}}}};
    const json replaced = book.acted("sales-receipts", id, "replace", two_accounts);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(book.act("sales-receipts", id, "replace", c.body), c.status, c.code, c.message, c.field);
    }
    // Compares the full document with the answer of the last successful replacement, so any field
    // altered by a refused attempt is caught.
    EXPECT_EQ(book.get("sales-receipts", id), replaced);

    // Another customer and another bank: the row follows the request.
    const std::string other = post_created(book.base + "/customers", owner(), {{"name", "Kiosk L"}})["id"];
    const std::string bank = book.account("1010", "Bank", "asset", "debit", "bank");
    // Sends no lines, so the two stored ones are posted again with their own accounts and no
    // single revenue account has to be inferred. Their 10 + 5 = 15.00 is now debited to 1010. The
    // bank is given by code and answered as its id.
    const json moved = book.acted("sales-receipts", id, "replace",
                                  {{"customer_id", other}, {"cash_account_id", "1010"}, {"posting_date", "2025-07-01"}});
    EXPECT_EQ(moved["customer_id"], other);
    EXPECT_EQ(moved["cash_account_id"], bank);
    EXPECT_EQ(book.layout(moved)[0], "Dr 1010 15.00");

    book.acted("sales-receipts", id, "cancel", {{"action_date", "2025-07-01"}});
    // The customer is unknown too, which gave 404 while the receipt was posted. The 409 here shows
    // that the cancelled status is checked before the customer.
    expect_error(book.act("sales-receipts", id, "replace", {{"customer_id", "nobody"}}), 409,
                 "SALES_RECEIPT_REPLACE_NOT_ALLOWED", "cancelled sales receipts cannot be replaced");
}

}  // namespace cash_documents_e2e
}  // namespace corvane::testing
