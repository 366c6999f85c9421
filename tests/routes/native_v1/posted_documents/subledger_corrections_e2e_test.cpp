// Corrections that once let stock, receivables or payables drift from the ledger, each in
// the two or three requests that showed it: the real binary, one book, the subledgers read
// back against the trial balance after every sequence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/decimal_values.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace subledger_corrections_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// Quantity and price go out as strings, so a value such as 2.25 or 3.10 reaches the API exactly as
// written and no floating-point rounding can disturb the expected cents.
json bolt_line(const std::string& quantity, const std::string& price) {
    return {{"item_id", "BOLT"}, {"quantity", quantity}, {"unit_price", price}};
}
// Carries neither an item nor an account. The account such a line posts to must therefore be named
// in the request or inferred by the server, and the refusals below depend on that.
json plain_line(const std::string& description, const std::string& amount) {
    return {{"description", description}, {"amount_total", amount}};
}

// Reads the subledgers back through subledger_drift and fails with the returned differences
// printed. EXPECT rather than ASSERT lets a sequence carry on after a drift, so one run can show
// every later mismatch too. The calls here leave excess empty, so no credit beyond a balance is
// declared to the check.
void expect_no_drift(const SubledgerBook& book, const CreditExcess& excess = {}) {
    const std::vector<std::string> drift = subledger_drift(book, excess);
    EXPECT_TRUE(drift.empty()) << ::testing::PrintToString(drift);
}

// A purchase of stock only: its entry's business side is the inventory account, which a
// correction naming no account must not take for lines that move no stock.
TEST(SubledgerCorrectionsE2E, ACorrectionNeverInfersAStockAccount) {
    const SubledgerBook book;
    // 2.25 units at 5.25 come to 11.8125, which the stock record carries as 11.81. The id converts
    // implicitly from JSON to a string; a value of another type throws and ends the test here.
    const std::string bill = book.bill(json::array({bolt_line("2.25", "5.25")}))["id"];
    // Shared by the bill and vendor refund refusals, which expect the same text. The expense case
    // further down spells out its own, because its message admits liability and equity accounts as
    // well.
    const std::string purchase_message =
        "expense_account_id could not be inferred from the original document entry; provide a expense or asset "
        "account explicitly";
    // Three ways to correct the bill without naming an account: a bare amount, a credit note with
    // a plain line, and a replacement with a plain line. The bill's entry offers only the
    // inventory account as its business side, so each must fail.
    const struct {
        std::string path;
        json body;
    } refused[] = {
        {"/bills/" + bill + ":credit-note", {{"credit_amount", "1.30"}}},
        {"/bills/" + bill + ":credit-note", {{"lines", json::array({plain_line("Rebate", "1.30")})}}},
        {"/bills/" + bill + ":replace", {{"lines", json::array({plain_line("Setup fee", "150")})}}},
    };
    for (const auto& c : refused)
        expect_error(book.post(c.path, c.body), 409, "DOCUMENT_ACCOUNT_MISSING", purchase_message);
    // Compared as exact text, quantity to four decimals and value to two. The same figures as
    // after the purchase show that none of the three refusals moved stock or value.
    EXPECT_EQ(book.stock("BOLT"), "2.2500 / 11.81");

    // Named accounts, and lines that take theirs from the item, still correct the bill.
    book.ok("/bills/" + bill + ":credit-note", {{"credit_amount", "1.30"}, {"expense_account_id", "5000"}});
    // Three bolts at 5.25 make 15.75, and the 1.30 credit given just before still counts against
    // the replaced bill: 15.75 - 1.30 = 14.45. The stock value below stays at the full 15.75,
    // since the credit went to account 5000 and not to inventory.
    EXPECT_EQ(book.ok("/bills/" + bill + ":replace", {{"lines", json::array({bolt_line("3", "5.25")})}})["amount_due"],
              "14.45");
    EXPECT_EQ(book.stock("BOLT"), "3.0000 / 15.75");

    // Sends one bolt back at its carrying cost, taking the stock from 3 / 15.75 to 2 / 10.50. As
    // with the bill, the only business account in the entry is inventory, so the plain replacement
    // line has nothing to infer from.
    const json refund = book.ok("/vendor-refunds", {{"vendor_id", book.vendor},
                                                    {"refund_date", kSubledgerDay},
                                                    {"currency", "USD"},
                                                    {"lines", json::array({bolt_line("1", "5.25")})}});
    expect_error(book.post("/vendor-refunds/" + refund["id"].get<std::string>() + ":replace",
                           {{"lines", json::array({plain_line("Freight", "2")})}}),
                 409, "DOCUMENT_ACCOUNT_MISSING", purchase_message);

    // Buys one bolt again for 5.25, bringing the stock back to 3 / 15.75. That is the figure
    // checked at the end, so a refused replacement that had still undone either document's
    // movement would show there.
    const json expense = book.ok("/expenses", {{"vendor_id", book.vendor},
                                               {"expense_date", kSubledgerDay},
                                               {"currency", "USD"},
                                               {"lines", json::array({bolt_line("1", "5.25")})}});
    expect_error(book.post("/expenses/" + expense["id"].get<std::string>() + ":replace",
                           {{"lines", json::array({plain_line("Setup fee", "150")})}}),
                 409, "DOCUMENT_ACCOUNT_MISSING",
                 "expense_account_id could not be inferred from the original document entry; provide a expense or "
                 "asset or liability or equity account explicitly");
    EXPECT_EQ(book.stock("BOLT"), "3.0000 / 15.75");
    expect_no_drift(book);
}

// A balance refund's entry holds only the money account and vendor advances: switching it
// to lines names no account it may infer.
TEST(SubledgerCorrectionsE2E, ABalanceRefundSwitchedToLinesDoesNotPostToAdvances) {
    const SubledgerBook book;
    // With this expense account in the book before the first attempt, the refusal below shows that
    // a usable account is not picked merely because it exists; the request has to name it.
    create_book_account(book.base, "5000", "Operating Expense", "expense", "debit", "expense");
    // The payment is applied to no bill, so its 50.00 stands as a vendor advance for the 33.33
    // refund to draw on, leaving 16.67.
    book.ok("/payments", {{"vendor_id", book.vendor}, {"payment_date", kSubledgerDay}, {"currency", "USD"},
                          {"amount_total", "50.00"}});
    // Giving refund_amount in place of lines is what makes this a balance refund; sending lines in
    // the replacement changes its mode to document.
    const json refund = book.ok("/vendor-refunds", {{"vendor_id", book.vendor},
                                                    {"refund_date", kSubledgerDay},
                                                    {"currency", "USD"},
                                                    {"refund_amount", "33.33"}});
    const std::string path = "/vendor-refunds/" + refund["id"].get<std::string>();
    expect_error(book.post(path + ":replace", {{"lines", json::array({plain_line("Fee", "0.99")})}}), 409,
                 "DOCUMENT_ACCOUNT_MISSING",
                 "expense_account_id could not be inferred from the original document entry; provide a expense or "
                 "asset account explicitly");
    // Compares the whole document with the one returned at creation, so a refused replacement may
    // not leave even one field changed.
    EXPECT_EQ(book.get(path), refund);
    // The same line as in the refused request, with the account as the sole addition, so the
    // missing account is shown to be the only obstacle.
    const json switched = book.ok(path + ":replace", {{"lines", json::array({plain_line("Fee", "0.99")})},
                                                      {"expense_account_id", "5000"}});
    EXPECT_EQ(switched["refund_mode"], "document");
    expect_no_drift(book);
}

// Stock without value gives none: an outflow that would credit the inventory account with
// value the record does not hold is refused, by hand and by document.
TEST(SubledgerCorrectionsE2E, AnOutflowNeverTakesMoreValueThanTheStockHolds) {
    const SubledgerBook book;
    // Three units at 2.00 are worth 6.00, and the revaluation of -6.00 takes all of it, leaving
    // units on hand that carry no value.
    book.ok("/items/BOLT:receive", {{"quantity", 3}, {"unit_cost", "2.00"}, {"adjustment_date", kSubledgerDay}});
    book.ok("/items/BOLT:revalue", {{"amount_delta", "-6.00"}, {"adjustment_date", kSubledgerDay}});
    EXPECT_EQ(book.stock("BOLT"), "3.0000 / 0.00");

    // The quantity would be covered, 2.25 of 3 units, so the refusal can only come from the value:
    // 2.25 at 3.1 is about 6.98 against 0.00 on hand.
    expect_error(book.post("/items/BOLT:issue",
                           {{"quantity", "2.25"}, {"unit_cost", "3.1"}, {"adjustment_date", kSubledgerDay}}),
                 400, "VALIDATION_FAILED", "adjustment value exceeds the current on_hand_value for this inventory item",
                 "quantity_delta");
    // The same quantity and cost by way of a document. This path has its own error code and points
    // at the offending line, so it is checked apart from the manual issue.
    expect_error(book.post("/vendor-refunds", {{"vendor_id", book.vendor},
                                               {"refund_date", kSubledgerDay},
                                               {"currency", "USD"},
                                               {"lines", json::array({bolt_line("2.25", "3.10")})}}),
                 400, "INVENTORY_VALUE_UNAVAILABLE",
                 "vendor refund would reduce on_hand_value below zero for this inventory item", "lines[0].quantity");
    EXPECT_EQ(book.stock("BOLT"), "3.0000 / 0.00");
    expect_no_drift(book);
}

// Units that leave below their carrying cost take the rest of their value with them, to
// the item's cost of goods in the same entry: no value stays on zero units.
TEST(SubledgerCorrectionsE2E, TheLastUnitsTakeTheRestOfTheirValue) {
    const SubledgerBook book;
    // Two units at 5.00 put 10.00 into stock. The refund that follows returns both at 2.50, which
    // accounts for 5.00 and would strand the other 5.00 on zero units.
    book.bill(json::array({bolt_line("2", "5.00")}));
    const json refund = book.ok("/vendor-refunds", {{"vendor_id", book.vendor},
                                                    {"refund_date", kSubledgerDay},
                                                    {"currency", "USD"},
                                                    {"lines", json::array({bolt_line("2", "2.50")})}});
    EXPECT_EQ(book.stock("BOLT"), "0.0000 / 0.00");
    // The first pair is the 5.00 the vendor pays back, the second the 5.00 left over, so account
    // 1200 is credited with the full 10.00. The vector comparison also fixes the order of the
    // lines. The extra parentheses around Layout keep the macro from splitting its arguments at
    // the commas inside the braces.
    EXPECT_EQ(book_entry_layout(book.base, book.get("/entries/" + refund["journal_entry_id"].get<std::string>())),
              (Layout{"Dr 1000 5.00", "Cr 1200 5.00", "Dr 5001 5.00", "Cr 1200 5.00"}));
    expect_no_drift(book);

    // Cancelling the return gives the record its whole value back.
    book.ok("/vendor-refunds/" + refund["id"].get<std::string>() + ":cancel", {{"action_date", kSubledgerDay}});
    // Both credits must be undone, the refunded 5.00 and the 5.00 charged to cost of goods;
    // restoring the refund price alone would give 5.00.
    EXPECT_EQ(book.stock("BOLT"), "2.0000 / 10.00");

    // By hand the same: the last two units issued at 4.00 leave nothing behind.
    book.ok("/items/BOLT:issue", {{"quantity", 2}, {"unit_cost", "4"}, {"adjustment_date", kSubledgerDay}});
    EXPECT_EQ(book.stock("BOLT"), "0.0000 / 0.00");
    // The issue accounts for 2 x 4.00 = 8.00 and the remaining 2.00 follows it, 10.00 in all. Had
    // the cancelled refund left its 5.00 in this account, the balance would read 15.00.
    EXPECT_EQ(book.balances()["5001"], dec("10.00"));
    expect_no_drift(book);

    // A sale reopened onto the last units, bought dearer since its void, takes their rest.
    book.ok("/items/NUT:receive", {{"quantity", 5}, {"unit_cost", "2"}, {"adjustment_date", kSubledgerDay}});
    // Five nuts at 2.00 are on hand, so the sale of two costs 4.00, the cost its reopening will
    // use again. The void then brings the stock back to 5 / 10.00.
    const json sale = book.invoice(json::array({{{"item_id", "NUT"}, {"quantity", 2}, {"unit_price", "9.00"}}}));
    book.ok("/invoices/" + sale["id"].get<std::string>() + ":void", {{"action_date", kSubledgerDay}});
    book.ok("/items/NUT:receive", {{"quantity", 1}, {"unit_cost", "5"}, {"adjustment_date", kSubledgerDay}});
    // No unit cost is given, so the units leave at the average. The dearer nut made the stock 6 /
    // 15.00, or 2.50 each; four take 10.00 and leave 2 / 5.00.
    book.ok("/items/NUT:issue", {{"quantity", 4}, {"adjustment_date", kSubledgerDay}});
    EXPECT_EQ(book.stock("NUT"), "2.0000 / 5.00");
    const json reopened = book.ok("/invoices/" + sale["id"].get<std::string>() + ":reopen", {{"posting_date", kSubledgerDay}});
    EXPECT_EQ(book.stock("NUT"), "0.0000 / 0.00");
    // Reopening takes the two nuts at the sale's original 4.00, while the stock now holds 5.00 for
    // them. The last pair of lines carries the 1.00 difference, so the revenue and the original
    // cost are posted unchanged.
    EXPECT_EQ(book_entry_layout(book.base, book.get("/entries/" + reopened["journal_entry_id"].get<std::string>())),
              (Layout{"Dr 1100 18.00", "Cr 4000 18.00", "Dr 5001 4.00", "Cr 1200 4.00", "Dr 5001 1.00", "Cr 1200 1.00"}));
    expect_no_drift(book);
}

// A paid document, credited beyond what it owed, the payment taken back, the document
// voided: the journal's reversal of the credit note leaves it void, owing nothing, and it
// reopens as before.
TEST(SubledgerCorrectionsE2E, AReversedCreditNoteLeavesAVoidDocumentVoid) {
    const SubledgerBook book;
    // Runs one sequence for receivables and payables, holding the paths and JSON keys in which the
    // two differ. Both sides use the same book, so the drift checks in the second round also cover
    // what the first one left.
    const struct {
        std::string documents, cash, party_key, party, date_key, link_key, word;
        json lines;
    } sides[] = {
        {"/invoices", "/receipts", "customer_id", book.customer, "receipt_date", "invoice_id", "invoice",
         json::array({plain_line("Consulting", "100.00")})},
        {"/bills", "/payments", "vendor_id", book.vendor, "payment_date", "bill_id", "bill",
         json::array({plain_line("Consulting", "100.00")})},
    };
    for (const auto& side : sides) {
        SCOPED_TRACE(side.word);
        const json document = side.word == "invoice" ? book.invoice(side.lines) : book.bill(side.lines);
        const std::string path = side.documents + "/" + document["id"].get<std::string>();
        json cash_payload = {{side.party_key, side.party}, {side.date_key, kSubledgerDay}, {"currency", "USD"},
                             {"amount_total", "100.00"}};
        // Only the receipt names an account for the money; the payment is sent without one.
        if (side.word == "invoice") cash_payload["deposit_account"] = "1000";
        const std::string cash = side.cash + "/" + book.ok(side.cash, cash_payload)["id"].get<std::string>();
        book.ok(cash + ":apply", {{"application_date", kSubledgerDay},
                                  {"applications", json::array({{{side.link_key, document["id"]}, {"amount", "100.00"}}})}});
        // The document is already settled by the 100.00, so the 20.00 credit goes beyond what it
        // owes and the amount due stays at 0.00 rather than turning negative.
        EXPECT_EQ(book.ok(path + ":credit-note", {{"credit_amount", "20.00"}})["amount_due"], "0.00");
        // The money has to come off before the void. With the 100.00 taken back, only the 20.00
        // credit still stands against the document.
        book.ok(cash + ":unapply", {{"unapply_date", kSubledgerDay}});
        EXPECT_EQ(book.ok(path + ":void", {{"action_date", kSubledgerDay}})["status"], "void");

        // The credit note posted in this round is the newest one in the shared book, so the lookup
        // finds this side's entry. A plain post keeps the response, so that a failure prints its
        // body, and the ASSERT stops the test because the steps below rely on the reversal.
        const ClientResponse reversed = book.post("/entries/" + book.newest_entry("credit_note") + ":reverse",
                                                  {{"reversal_date", kSubledgerDay}});
        ASSERT_EQ(reversed.status, 200) << reversed.body;
        const json after = book.get(path);
        EXPECT_EQ(after["status"], "void");
        EXPECT_EQ(after["amount_due"], "0.00");
        expect_no_drift(book);

        const json reopened = book.ok(path + ":reopen", {{"posting_date", kSubledgerDay}});
        EXPECT_EQ(reopened["status"], "open");
        // The full 100.00 is owed again, not 80.00: the credit note was reversed while the
        // document was void, so it no longer reduces the balance.
        EXPECT_EQ(reopened["amount_due"], "100.00");
        expect_no_drift(book);
    }
}

// The reversal a workflow posted belongs to that workflow: the journal does not reverse it
// back, whether the document still names the reversed entry or was replaced since.
TEST(SubledgerCorrectionsE2E, TheJournalDoesNotUndoAWorkflowsReversal) {
    const SubledgerBook book;
    // An empty id would build a path to no entry, so it is ruled out first. The ASSERT returns
    // from the lambda alone, which must return void for it, and the test goes on with the next
    // case.
    const auto refused_back = [&](const std::string& reversal, const std::string& code, const std::string& message) {
        ASSERT_FALSE(reversal.empty());
        expect_error(book.post("/entries/" + reversal + ":reverse", {{"reversal_date", kSubledgerDay}}), 409, code,
                     message);
    };
    const std::string invoice_message =
        "posted invoice entries must be corrected from the invoice workflow instead of generic entry reverse";

    const json voided = book.invoice(json::array({plain_line("Consulting", "50.00")}));
    book.ok("/invoices/" + voided["id"].get<std::string>() + ":void", {{"action_date", kSubledgerDay}});
    // The variable holds the invoice as it was created, so its journal_entry_id is the original
    // sale entry; the entry under test is the reversal that the void posted for it.
    refused_back(book.reversal_of(voided["journal_entry_id"]), "ENTRY_REVERSE_USE_INVOICE_WORKFLOW", invoice_message);

    const json replaced = book.invoice(json::array({plain_line("Consulting", "40.00")}));
    book.ok("/invoices/" + replaced["id"].get<std::string>() + ":replace",
            {{"lines", json::array({plain_line("Consulting", "45.00")})}});
    // The replacement gave the invoice a new entry, yet the id saved at creation still leads to
    // the old one. Its reversal must be recognised as the invoice's without the invoice pointing
    // to it.
    refused_back(book.reversal_of(replaced["journal_entry_id"]), "ENTRY_REVERSE_USE_INVOICE_WORKFLOW",
                 invoice_message);

    book.ok("/invoices/" + replaced["id"].get<std::string>() + ":credit-note", {{"credit_amount", "5.00"}});
    const std::string note = book.newest_entry("credit_note");
    // The journal may reverse a credit note's entry, and this call must succeed. The reversal it
    // creates is nevertheless bound to the invoice workflow, so a second reversal is refused like
    // the others.
    book.ok("/entries/" + note + ":reverse", {{"reversal_date", kSubledgerDay}});
    refused_back(book.reversal_of(note), "ENTRY_REVERSE_USE_INVOICE_WORKFLOW", invoice_message);

    const json receipt = book.ok("/receipts", {{"customer_id", book.customer}, {"receipt_date", kSubledgerDay},
                                               {"currency", "USD"}, {"amount_total", "30.00"},
                                               {"deposit_account", "1000"}});
    book.ok("/receipts/" + receipt["id"].get<std::string>() + ":cancel", {{"action_date", kSubledgerDay}});
    refused_back(book.reversal_of(receipt["journal_entry_id"]), "ENTRY_REVERSE_USE_RECEIPT_WORKFLOW",
                 "posted receipt entries must be corrected from the receipt workflow instead of generic entry reverse");

    const json received =
        book.ok("/items/BOLT:receive", {{"quantity", 1}, {"unit_cost", "10"}, {"adjustment_date", kSubledgerDay}});
    // The receive response nests the adjustment, which supplies both the id reversed here through
    // the inventory workflow and the journal entry whose reversal is looked up next.
    book.ok("/inventory-adjustments/" + received["adjustment"]["id"].get<std::string>() + ":reverse",
            {{"reversal_date", kSubledgerDay}});
    refused_back(book.reversal_of(received["adjustment"]["journal_entry_id"]), "ENTRY_REVERSE_USE_INVENTORY_WORKFLOW",
                 "inventory movements must be corrected from the inventory activity workflow instead of generic entry "
                 "reverse");
    expect_no_drift(book);

    // A reversal of the book's own entry stays the journal's to undo.
    const json manual = book.ok("/entries", {{"transaction_date", kSubledgerDay},
                                             {"posting_date", kSubledgerDay},
                                             {"source_type", "manual"},
                                             {"source_ref", "manual:1"},
                                             {"description", "Owner loan"},
                                             {"lines", json::array({{{"account_id", book_account_id(book.base, "1000")}, {"debit_source", "7.00"},
                                                                     {"source_currency", "USD"}, {"exchange_rate", "1"}},
                                                                    {{"account_id", book_account_id(book.base, "4000")}, {"credit_source", "7.00"},
                                                                     {"source_currency", "USD"}, {"exchange_rate", "1"}}})}});
    // Creating the entry and posting it are separate requests; the entry is posted first so that
    // there is something in the ledger to reverse.
    book.ok("/entries/" + manual["id"].get<std::string>() + ":post");
    const json reversal =
        book.ok("/entries/" + manual["id"].get<std::string>() + ":reverse", {{"reversal_date", kSubledgerDay}});
    // The success of this call is the check itself. Reversing the reversal puts the 7.00 back on
    // both accounts, which shows that the refusals above depend on where an entry came from and
    // not on its being a reversal.
    book.ok("/entries/" + reversal["id"].get<std::string>() + ":reverse", {{"reversal_date", kSubledgerDay}});
}

}  // namespace subledger_corrections_e2e
}  // namespace corvane::testing
