// Bills seen from outside: the real binary, an owner token, a book set up through its own
// routes, and the ledger read back through the entry list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/decimal_values.h"
#include "support/payables_book.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace bill_routes_e2e {

using nlohmann::json;

// A bill whose goods come in with it: the stock and the payables it posts, credits by
// amount and by returned lines, the refused void, and a credit note reversed through the
// journal giving the bill back what it settled.
TEST(BillRoutesE2E, ABillReceivesGoodsAndIsCreditedByAmountAndByReturn) {
    const PayablesBook book;
    json refused = book.bill_payload("2026-04-03", "2026-05-03", json::array({courier("12", book.vin)}));
    // Even a null is refused: naming the field at all counts as supplying a number.
    refused["bill_number"] = nullptr;
    expect_error(book.create(refused), 400, "VALIDATION_FAILED", "bill_number is system-generated and must be omitted",
                 "bill_number");
    json reduced = book.bill_payload("2026-04-03", "2026-05-03", json::array({courier("12", book.vin)}));
    // The courier costs 12.00 net and 12.96 with 8% tax, so 12.00 falls short of the gross amount.
    reduced["amount_due"] = "12.00";
    expect_error(book.create(reduced), 400, "VALIDATION_FAILED",
                 "amount_due must equal the full gross bill amount when creating a bill; settle reductions through "
                 "payments and applications",
                 "amount_due");

    const json bill = book.created(
        book.bill_payload("2026-04-03", "2026-05-03", json::array({courier("12", book.vin), bolt(6, book.vin)})));
    const std::string id = bill["id"];
    // The two refused creates used up no number, so the first stored bill is still 0001.
    EXPECT_EQ(bill["bill_number"], "BILL-0001");
    EXPECT_EQ(bill["status"], "open");
    // 12.00 for the courier and 6 bolts at 3.50 make 33.00 net. Tax at 8% is 0.96 + 1.68 = 2.64,
    // which brings the amount due to 35.64.
    EXPECT_EQ(bill["amount_total"], "33.00");
    EXPECT_EQ(bill["tax_amount"], "2.64");
    EXPECT_EQ(bill["amount_due"], "35.64");
    EXPECT_EQ(bill["ap_account_id"], book_account_id(book.base, "2000"));
    EXPECT_EQ(bill["purchase_receipt_ids"], json::array());
    // Pins the whole set of fields: adding one to the bill response or dropping one fails here and
    // needs this number changed.
    EXPECT_EQ(bill.size(), 24u);
    EXPECT_EQ(book.get(id), bill);
    // The sort field is given in mixed case on purpose; the route must accept it. The list must
    // also return the same full bill as the create did.
    const json listed = body_of(call_json("GET", book.base + "/bills?sort_by=Bill_Number", owner()))["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], bill);
    // The courier's unclaimable half of its tax is part of its cost.
    EXPECT_EQ(book.layout_of(bill["journal_entry_id"]),
              (EntryLayout{"Cr 2000 35.64", "Dr 5000 12.48", "Dr 1200 21.00", "Dr 1400 2.16"}));
    // The bolts' tax is fully claimable and goes to 1400, so stock holds only their net cost, the
    // same 21.00 the entry debits to 1200.
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");

    // The bill debits 5000 and 1200; the inventory account is no business account, so the
    // credit's net goes to 5000 without being named.
    json credited = book.acted(id, "credit-note", {{"credit_amount", "10.80"}, {"posting_date", "2026-04-10"}});
    // A credit by amount is gross: 10.80 splits at 8% into 10.00 net and 0.80 tax, and the bill
    // drops from 35.64 to 24.84.
    EXPECT_EQ(credited["amount_due"], "24.84");
    EXPECT_EQ(credited["status"], "partial");
    const json note = book.latest_entry("credit_note");
    EXPECT_EQ(note["source_ref"], "credit-note:bill:BILL-0001");
    EXPECT_EQ(book_entry_layout(book.base, note), (EntryLayout{"Dr 2000 10.80", "Cr 5000 10.00", "Cr 1400 0.80"}));
    // The cost line of the note keeps the bill's tax code, not just the amount worked out from it.
    EXPECT_EQ(note["lines"][1]["tax_code_id"], book.vin);
    EXPECT_FALSE(book_account_id(book.base, "1305").empty());
    // The credit just posted is what blocks the void; the bill is still partly open.
    expect_error(book.act(id, "void"), 409, "BILL_VOID_NOT_ALLOWED",
                 "bill can only be voided before any settlement or credits are applied");

    // Returned goods are credited from the inventory account at 2 x 3.50 = 7.00, even though an
    // expense account is named. The line has no tax code, so no tax is turned back.
    credited = book.acted(id, "credit-note", {{"lines", json::array({bolt(2)})}, {"posting_date", "2026-04-12"}, {"expense_account_id", "5000"}});
    EXPECT_EQ(credited["amount_due"], "17.84");
    EXPECT_EQ(book.layout_of(book.latest_entry("credit_note")["id"]), (EntryLayout{"Dr 2000 7.00", "Cr 1200 7.00"}));
    EXPECT_EQ(book.bolt_stock(), "4.0000 / 14.00");

    // The note is reversed through the general journal route, not a bill route, so the bill has to
    // be brought up to date from there.
    ClientResponse reversed = call_json("POST", book.base + "/entries/" + note["id"].get<std::string>() + ":reverse",
                                        owner(), {{"reversal_date", "2026-04-20"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    // 17.84 was left after both credits; the 10.80 comes back while the 7.00 of returned goods
    // stays credited.
    EXPECT_EQ(book.get(id)["amount_due"], "28.64");

    auto ledger = book_ledger(book.base);
    // Credit balances read as negative. The payables balance equals the bill's amount due, -35.64
    // + 7.00, and inventory is 21.00 less the 7.00 returned.
    EXPECT_EQ(ledger["2000"], dec("-28.64"));
    EXPECT_EQ(ledger["1200"], dec("14.00"));
}

// Void, reopen and replace of a bill: each posts the entry it promises, keeps the payables
// account, and the status follows the dates and amounts.
TEST(BillRoutesE2E, AVoidedBillReopensAndAReplacementReversesAndReposts) {
    const PayablesBook book;
    // The line names neither an account nor a tax code; the reversal checked below shows that its
    // 30.00 was debited to 5000. The due date of 2026-04-25 decides the status at the end of the
    // test.
    const json bill = book.created(book.bill_payload(
        "2026-04-20", "2026-04-25", json::array({{{"description", "Courier"}, {"amount_total", "30"}}})));
    const std::string id = bill["id"];
    book.account("2010", "Other Payables", "liability", "current_liability");

    // 2010 is a payables account that exists, created just above, so the refusal rests only on the
    // bill already being posted to 2000.
    expect_error(book.act(id, "replace", {{"lines", json::array({courier("40", book.vin)})},
                                          {"ap_account_id", "2010"}}),
                 400, "BILL_AP_ACCOUNT_MISMATCH", "replaced bills must keep the original payables control account",
                 "ap_account_id");
    json replaced = book.acted(id, "replace", {{"lines", json::array({courier("40", book.vin)})},
                                               {"posting_date", "2026-04-21"}});
    // 40.00 plus 3.20 tax. Half of the tax is unclaimable, so the new entry debits 41.60 to cost
    // and 1.60 to 1400.
    EXPECT_EQ(replaced["amount_due"], "43.20");
    EXPECT_EQ(replaced["status"], "open");
    const json reversal = book.latest_entry("reversal");
    EXPECT_EQ(reversal["description"], "Replace bill BILL-0001");
    // The reversal undoes the amounts first posted, not those of the replacement, and the refused
    // attempt before it left the 30.00 in place.
    EXPECT_EQ(book_entry_layout(book.base, reversal), (EntryLayout{"Dr 2000 30.00", "Cr 5000 30.00"}));
    EXPECT_EQ(book.layout_of(replaced["journal_entry_id"]), (EntryLayout{"Cr 2000 43.20", "Dr 5000 41.60", "Dr 1400 1.60"}));

    const json voided = book.acted(id, "void", {{"action_date", "2026-04-22"}});
    EXPECT_EQ(voided["status"], "void");
    // Voiding clears what is owed, but the bill must still remember its amounts, because the
    // reopen below restores 43.20.
    EXPECT_EQ(voided["amount_due"], "0.00");
    expect_error(book.act(id, "void"), 409, "BILL_ALREADY_VOID", "bill is already void");
    expect_error(book.act(id, "credit-note", {{"credit_amount", "1.00"}}), 409, "BILL_CREDIT_NOT_ALLOWED",
                 "void bills cannot receive credit notes");

    const json reopened = book.acted(id, "reopen", {{"action_date", "2026-04-28"}});
    // The reopen is dated 2026-04-28, three days past the due date, so the bill returns as overdue
    // and not as open.
    EXPECT_EQ(reopened["status"], "overdue");
    EXPECT_EQ(reopened["amount_due"], "43.20");
    EXPECT_EQ(book.layout_of(reopened["journal_entry_id"]), (EntryLayout{"Cr 2000 43.20", "Dr 5000 41.60", "Dr 1400 1.60"}));
    // The first posting and the replacement were each reversed, so only the reopened entry still
    // counts. A reversal left out would show here as a larger balance.
    EXPECT_EQ(book_ledger(book.base)["2000"], dec("-43.20"));
}

// Stock equals the ledger: goods whose input tax is only half claimable come into stock at
// what the entry debits the inventory account, the unclaimed tax included.
TEST(BillRoutesE2E, UnclaimedTaxOnGoodsIsPartOfTheirStockValue) {
    const PayablesBook book;
    json half_claimable = bolt(10, book.vin);
    // The ratio is set on the line itself; without it the same tax code leaves the bolts' tax
    // fully claimable, as in the first test.
    half_claimable["tax_claimable_ratio"] = "0.5";
    const json bill = book.created(book.bill_payload("2026-04-03", "2026-05-03", json::array({half_claimable})));
    EXPECT_EQ(bill["amount_due"], "37.80");
    // 10 bolts at 3.50 are 35.00 with 2.80 tax. The unclaimed 1.40 joins the inventory debit,
    // making 36.40, and the other 1.40 goes to 1400.
    EXPECT_EQ(book.layout_of(bill["journal_entry_id"]), (EntryLayout{"Cr 2000 37.80", "Dr 1200 36.40", "Dr 1400 1.40"}));
    EXPECT_EQ(book.bolt_stock(), "10.0000 / 36.40");
    EXPECT_EQ(book_ledger(book.base)["1200"], dec("36.40"));
}

// A purchase receipt takes goods into stock against the clearing account, and refuses what
// belongs on the bill instead.
TEST(BillRoutesE2E, APurchaseReceiptReceivesGoodsAgainstClearing) {
    const PayablesBook book;
    // Each row is a payload with the exact error it must raise. The second puts a good line first,
    // so the path has to point at lines[1], the one that lacks an item.
    const struct {
        json payload;
        std::string code, message, path;
    } refusals[] = {
        {book.receipt_payload("2026-04-01", json::array({bolt(6, book.vin)})), "PURCHASE_RECEIPT_TAX_NOT_ALLOWED",
         "purchase receipts record goods received before the supplier tax document arrives; add tax on the linked "
         "bill instead",
         "lines[0].tax_code_id"},
        {book.receipt_payload("2026-04-01", json::array({bolt(6), {{"account_id", "1200"}, {"amount_total", "5"}}})),
         "PURCHASE_RECEIPT_ITEM_REQUIRED", "purchase receipt lines must reference inventory items", "lines[1].item_id"},
        {[&] {
             // Built in a lambda because the field has to be added after the payload exists. As
             // with bills, a null number is refused.
             json numbered = book.receipt_payload("2026-04-01", json::array({bolt(6)}));
             numbered["purchase_receipt_number"] = nullptr;
             return numbered;
         }(),
         "VALIDATION_FAILED", "purchase_receipt_number is system-generated and must be omitted",
         "purchase_receipt_number"},
    };
    for (const auto& refusal : refusals) {
        // Names the failing row, since the rows share one assertion.
        SCOPED_TRACE(refusal.path);
        expect_error(book.receive(refusal.payload), 400, refusal.code, refusal.message, refusal.path);
    }
    // The refused receipts must not have brought in goods, not even the valid bolt line beside the
    // bad one.
    EXPECT_EQ(book.bolt_stock(), "0.0000 / 0.00");

    ClientResponse created = book.receive(book.receipt_payload("2026-04-01", json::array({bolt(6)})));
    // Stops the test with the server's reply in the message; the checks below would mean little on
    // an error body.
    ASSERT_EQ(created.status, 201) << created.body;
    const json receipt = body_of(created);
    // The refusals above used up no receipt number either.
    EXPECT_EQ(receipt["purchase_receipt_number"], "PRC-0001");
    EXPECT_EQ(receipt["status"], "received");
    EXPECT_EQ(receipt["amount_total"], "21.00");
    EXPECT_EQ(receipt["exchange_rate"], "1");
    EXPECT_EQ(receipt["linked_bill_id"], nullptr);
    // 2205 is the clearing account: it is credited here and stays open until a bill debits it.
    EXPECT_EQ(receipt["accrual_account_id"], book_account_id(book.base, "2205"));
    EXPECT_EQ(book.receipt(receipt["id"]), receipt);
    const json posted = book_entry(book.base, receipt["journal_entry_id"]);
    EXPECT_EQ(posted["source_ref"], "purchase-receipt:PRC-0001");
    EXPECT_EQ(book_entry_layout(book.base, posted), (EntryLayout{"Cr 2205 21.00", "Dr 1200 21.00"}));
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");
    const json listed = body_of(call_json("GET", book.base + "/purchase-receipts", owner()))["items"];
    // This must run before the receipts below are created, as it expects the list to hold exactly
    // one.
    EXPECT_EQ(listed, json::array({receipt}));

    // An item whose bills take input tax by default comes in without it; naming a tax code
    // on its line is still refused.
    post_created(book.base + "/items", owner(),
                 {{"item_type", "inventory"}, {"code", "NUT"}, {"name", "Nut"}, {"purchase_tax_code_id", book.vin}});
    // Leaving the tax code out and sending it as null both mean no tax; neither may fall back to
    // the item's default code.
    const json nut_lines[] = {
        {{"item_id", "NUT"}, {"quantity", 4}, {"unit_price", "2.50"}},
        {{"item_id", "NUT"}, {"quantity", 4}, {"unit_price", "2.50"}, {"tax_code_id", nullptr}},
        {{"item_id", "NUT"}, {"quantity", 4}, {"unit_price", "2.50"}, {"tax_code_id", ""}},
    };
    for (const json& line : nut_lines) {
        SCOPED_TRACE(line.dump());
        const ClientResponse taken = book.receive(book.receipt_payload("2026-04-02", json::array({line})));
        ASSERT_EQ(taken.status, 201) << taken.body;
        // 4 x 2.50 with no tax added; the item's default would have made it 10.80.
        EXPECT_EQ(body_of(taken)["amount_total"], "10.00");
        EXPECT_EQ(book.layout_of(body_of(taken)["journal_entry_id"]), (EntryLayout{"Cr 2205 10.00", "Dr 1200 10.00"}));
    }
    json named = nut_lines[0];
    // This is the very code the item carries by default, so the refusal comes from naming it on
    // the line, not from the code chosen.
    named["tax_code_id"] = book.vin;
    expect_error(book.receive(book.receipt_payload("2026-04-02", json::array({named}))), 400,
                 "PURCHASE_RECEIPT_TAX_NOT_ALLOWED",
                 "purchase receipts record goods received before the supplier tax document arrives; add tax on the "
                 "linked bill instead",
                 "lines[0].tax_code_id");
}

}  // namespace bill_routes_e2e
}  // namespace corvane::testing
