// Bills that clear purchase receipts: the goods came into stock against clearing "2205"
// with the receipt, so the bill debits clearing for the lines that repeat the receipt,
// and the receipt follows the bill through credit notes, replace, void and reopen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/decimal_values.h"
#include "support/payables_book.h"

namespace corvane::testing {
namespace purchase_receipt_links_e2e {

using nlohmann::json;

// Drives bills and purchase receipts through the HTTP routes and checks after each step that the
// entries, the stock, the receipt's status and its link agree. A receipt debits inventory and
// credits clearing, a matching bill debits clearing, and stock must therefore not move again when
// the bill arrives. The steps in a test build on each other in one book, so amounts and dates
// carry over from one check to the next. with_receipts adds the receipt list to a bill payload
// before it is sent.
json with_receipts(json payload, const json& receipt_ids) {
    // The payload is a copy, so a caller can send the same bill several times with different
    // lists.
    payload["purchase_receipt_ids"] = receipt_ids;
    return payload;
}

TEST(PurchaseReceiptLinksE2E, ABillClearsItsReceiptAndTheLinkFollowsTheBill) {
    const PayablesBook book;
    const json prc1 = book.received(book.receipt_payload("2026-04-01", json::array({bolt(6)})));
    const std::string prc1_id = prc1["id"];
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");

    // Five bolts cannot clear a receipt of six: the quantity and the 17.50 subtotal both differ
    // from 6 and 21.00.
    expect_error(book.create(with_receipts(book.bill_payload("2026-04-03", "2026-05-03", json::array({bolt(5)})),
                                           json::array({prc1_id}))),
                 400, "PURCHASE_RECEIPT_LINE_MISMATCH",
                 "bill lines must fully cover every selected purchase receipt line using the same inventory item, "
                 "quantity, and subtotal amount",
                 "purchase_receipt_ids");
    // Matching goes by the net subtotal, so tax on the bolt line does no harm, and the extra
    // courier line is simply billed as a cost.
    const json bill = book.created(with_receipts(
        book.bill_payload("2026-04-03", "2026-05-03", json::array({bolt(6, book.vin), courier("12", book.vin)})),
        json::array({prc1_id})));
    const std::string id = bill["id"];
    EXPECT_EQ(bill["status"], "open");
    EXPECT_EQ(bill["amount_total"], "33.00");
    EXPECT_EQ(bill["tax_amount"], "2.64");
    EXPECT_EQ(bill["amount_due"], "35.64");
    EXPECT_EQ(bill["purchase_receipt_ids"], json::array({prc1_id}));
    EXPECT_EQ(book.layout_of(bill["journal_entry_id"]),
              (EntryLayout{"Cr 2000 35.64", "Dr 2205 21.00", "Dr 5000 12.48", "Dr 1400 2.16"}));
    // The receipt already brought the bolts in; a bill that debited 1200 as well would double
    // them.
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");
    EXPECT_EQ(book.receipt(prc1_id)["status"], "billed");
    EXPECT_EQ(book.receipt(prc1_id)["linked_bill_number"], "BILL-0001");
    // Voiding the receipt now would take away the clearing credit that the bill has just used.
    expect_error(book.act_on_receipt(prc1_id, "void"), 409, "PURCHASE_RECEIPT_VOID_NOT_ALLOWED",
                 "billed purchase receipts must be released from the linked bill before they can be voided");
    book.expect_consistent();

    // The clearing line is no business account, so the credit's net goes to 5000 alone.
    const json credited = book.acted(id, "credit-note", {{"credit_amount", "10.80"}, {"posting_date", "2026-04-10"}});
    EXPECT_EQ(credited["amount_due"], "24.84");
    EXPECT_EQ(credited["status"], "partial");
    // Kept for the end of the test, where this note is reversed after the bill has been replaced.
    const std::string first_note = book.latest_entry("credit_note")["id"];
    EXPECT_EQ(book.layout_of(first_note), (EntryLayout{"Dr 2000 10.80", "Cr 5000 10.00", "Cr 1400 0.80"}));
    // Returning 2 bolts takes 7.00 off both the bill and the stock. The clearing account is left
    // alone, as its final balance of zero shows.
    book.acted(id, "credit-note", {{"lines", json::array({bolt(2)})}, {"posting_date", "2026-04-12"}});
    EXPECT_EQ(book.get(id)["amount_due"], "17.84");
    EXPECT_EQ(book.bolt_stock(), "4.0000 / 14.00");

    // 17.80 has been credited so far, 10.80 + 7.00, so a replacement of 17.79 is one cent too
    // small.
    expect_error(book.act(id, "replace", {{"lines", json::array({{{"amount_total", "17.79"}}})}}), 400,
                 "VALIDATION_FAILED",
                 "replacement gross amount cannot be less than the amount already settled or credited", "lines");
    const std::string first_entry = bill["journal_entry_id"];
    // The receipt list is not sent, and that keeps the link: the new entry debits 2205 again. The
    // bolts must therefore still match the receipt.
    const json replaced = book.acted(
        id, "replace",
        {{"lines", json::array({bolt(6, book.vin), courier("20", book.vin)})}, {"posting_date", "2026-04-15"}});
    // Bolts 21.00 + 1.68 and courier 20.00 + 1.60 make 44.28. Half of the courier's tax is cost,
    // giving 20.80, and the other 0.80 joins the bolts' 1.68 in 1400.
    EXPECT_EQ(book.layout_of(replaced["journal_entry_id"]),
              (EntryLayout{"Cr 2000 44.28", "Dr 2205 21.00", "Dr 5000 20.80", "Dr 1400 2.48"}));
    const json reversal = book.latest_entry("reversal");
    EXPECT_EQ(reversal["description"], "Replace bill BILL-0001");
    // The whole first entry is reversed as it was posted. The two credit notes are separate
    // entries and stay in force.
    EXPECT_EQ(book_entry_layout(book.base, reversal),
              (EntryLayout{"Dr 2000 35.64", "Cr 2205 21.00", "Cr 5000 12.48", "Cr 1400 2.16"}));
    EXPECT_NE(replaced["journal_entry_id"], first_entry);
    EXPECT_EQ(replaced["amount_total"], "41.00");
    // The credits carry over to the replacement: 44.28 - 17.80 = 26.48.
    EXPECT_EQ(replaced["amount_due"], "26.48");
    EXPECT_EQ(book.receipt(prc1_id)["status"], "billed");
    book.expect_consistent();

    // A second receipt cleared by a second bill, released by its void and linked again by
    // its reopen.
    const json prc2 = book.received(book.receipt_payload("2026-04-20", json::array({bolt(2)})));
    const std::string prc2_id = prc2["id"];
    const json bill2 = book.created(with_receipts(book.bill_payload("2026-04-20", "2026-04-25", json::array({bolt(2)})),
                                                  json::array({prc2_id})));
    const std::string id2 = bill2["id"];
    EXPECT_EQ(book.layout_of(bill2["journal_entry_id"]), (EntryLayout{"Cr 2000 7.00", "Dr 2205 7.00"}));
    const json voided = book.acted(id2, "void", {{"action_date", "2026-04-21"}});
    // The voided bill keeps the receipt in its own list while the receipt lets go of the bill. The
    // reopen further down relies on that list to link them again.
    EXPECT_EQ(voided["purchase_receipt_ids"], json::array({prc2_id}));
    EXPECT_EQ(book.receipt(prc2_id)["status"], "received");
    EXPECT_EQ(book.receipt(prc2_id)["linked_bill_id"], nullptr);
    book.expect_consistent();

    // Once released the receipt may be voided; the bill cannot take it back until the
    // receipt is reopened.
    ClientResponse receipt_voided = book.act_on_receipt(prc2_id, "void", {{"action_date", "2026-04-22"}});
    ASSERT_EQ(receipt_voided.status, 200) << receipt_voided.body;
    EXPECT_EQ(body_of(receipt_voided)["status"], "void");
    // The second receipt had raised stock to 6 bolts; voiding it takes its 2 bolts and 7.00 out
    // again.
    EXPECT_EQ(book.bolt_stock(), "4.0000 / 14.00");
    // Counted before the refused reopen, so that the check after it can show no entry was left
    // behind.
    const size_t entries = body_of(call_json("GET", book.base + "/entries", owner()))["items"].size();
    // The bill's reopen needs a receipt in the received state, and this one is void. The order
    // that works is the receipt first, then the bill.
    expect_error(book.act(id2, "reopen", {{"posting_date", "2026-04-28"}}), 409, "PURCHASE_RECEIPT_ALREADY_LINKED",
                 "purchase receipt is already linked to another bill or is not in a receivable state");
    EXPECT_EQ(body_of(call_json("GET", book.base + "/entries", owner()))["items"].size(), entries);
    ClientResponse receipt_reopened = book.act_on_receipt(prc2_id, "reopen", {{"posting_date", "2026-04-28"}});
    ASSERT_EQ(receipt_reopened.status, 200) << receipt_reopened.body;
    EXPECT_EQ(body_of(receipt_reopened)["status"], "received");
    // Reopening the receipt brings its goods back at their old value of 7.00.
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");
    book.expect_consistent();

    const json reopened = book.acted(id2, "reopen", {{"posting_date", "2026-04-28"}});
    // The bill was due on 2026-04-25 and is reopened on 2026-04-28.
    EXPECT_EQ(reopened["status"], "overdue");
    EXPECT_EQ(reopened["amount_due"], "7.00");
    EXPECT_EQ(book.receipt(prc2_id)["status"], "billed");
    // Reopening the bill only debits clearing again, so the stock stays as the receipt left it.
    EXPECT_EQ(book.bolt_stock(), "6.0000 / 21.00");
    book.expect_consistent();

    auto ledger = book_ledger(book.base);
    // The two amounts due, 26.48 and 7.00, with credit shown as negative.
    EXPECT_EQ(ledger["2000"], dec("-33.48"));
    // Every receipt is billed again, so the credits of 21.00 and 7.00 are matched by equal debits.
    EXPECT_EQ(ledger["2205"], dec("0.00"));
    // Costs of 20.80 less the 10.00 credited.
    EXPECT_EQ(ledger["5000"], dec("10.80"));
    // Input tax of 2.48 less the 0.80 credited.
    EXPECT_EQ(ledger["1400"], dec("1.68"));

    // Reversing the amount credit gives the bill back what it settled.
    ClientResponse reversed = call_json("POST", book.base + "/entries/" + first_note + ":reverse", owner(),
                                        {{"reversal_date", "2026-04-29"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    // 26.48 + 10.80. The note was written against the first version of the bill, yet its reversal
    // has to reach the replaced one.
    EXPECT_EQ(book.get(id)["amount_due"], "37.28");
    book.expect_consistent();
}

// A receipt voided by mistake comes back with its goods; each action is refused where it
// makes no sense.
TEST(PurchaseReceiptLinksE2E, AReceiptIsVoidedAndReopened) {
    const PayablesBook book;
    const json receipt = book.received(book.receipt_payload("2026-04-01", json::array({bolt(4)})));
    const std::string id = receipt["id"];
    // Receipts know no replace, unlike bills, so the action is refused before the receipt's state
    // matters.
    expect_error(book.act_on_receipt(id, "replace"), 400, "VALIDATION_FAILED",
                 "POST purchase receipt route requires :void or :reopen suffix", "receipt_target");
    // The receipt is still in the received state, so there is nothing to reopen.
    expect_error(book.act_on_receipt(id, "reopen"), 409, "PURCHASE_RECEIPT_REOPEN_NOT_ALLOWED",
                 "only void purchase receipts may be reopened");

    ClientResponse voided = book.act_on_receipt(id, "void", {{"action_date", "2026-04-02"}});
    ASSERT_EQ(voided.status, 200) << voided.body;
    EXPECT_EQ(book.latest_entry("reversal")["description"], "Void purchase receipt PRC-0001");
    // All 4 bolts leave with their value, so no amount is left behind on an empty stock.
    EXPECT_EQ(book.bolt_stock(), "0.0000 / 0.00");
    // A second void must not reverse the goods twice.
    expect_error(book.act_on_receipt(id, "void"), 409, "PURCHASE_RECEIPT_ALREADY_VOID",
                 "purchase receipt is already void");

    ClientResponse reopened = book.act_on_receipt(id, "reopen", {{"posting_date", "2026-04-03"}});
    ASSERT_EQ(reopened.status, 200) << reopened.body;
    const json after = body_of(reopened);
    EXPECT_EQ(after["status"], "received");
    // The reopened receipt keeps its lines unchanged, so a bill can still match them.
    EXPECT_EQ(after["lines"], receipt["lines"]);
    const json copy = book_entry(book.base, after["journal_entry_id"]);
    // Reopening posts a new entry under its own source reference; the voided one and its reversal
    // stay in the journal.
    EXPECT_EQ(copy["source_ref"], "reopen:purchase-receipt:PRC-0001");
    EXPECT_EQ(copy["description"], "Reopen purchase receipt PRC-0001");
    EXPECT_EQ(book_entry_layout(book.base, copy), (EntryLayout{"Cr 2205 14.00", "Dr 1200 14.00"}));
    EXPECT_EQ(book.bolt_stock(), "4.0000 / 14.00");
    book.expect_consistent();
}

// Dropping a receipt from a bill's list lets it go; the other bill may then take it.
TEST(PurchaseReceiptLinksE2E, AReplaceWithoutTheReceiptReleasesIt) {
    const PayablesBook book;
    const std::string receipt_id = book.received(book.receipt_payload("2026-04-01", json::array({bolt(2)})))["id"];
    const json bill = book.created(with_receipts(book.bill_payload("2026-04-02", "2026-04-30", json::array({bolt(2)})),
                                                 json::array({receipt_id})));
    // The same payload is refused now and accepted at the end, so only the receipt's release can
    // explain the difference.
    const json other = book.bill_payload("2026-04-02", "2026-04-30", json::array({bolt(2)}));
    expect_error(book.create(with_receipts(other, json::array({receipt_id}))), 409, "PURCHASE_RECEIPT_ALREADY_LINKED",
                 "purchase receipt is already linked to another bill or is not in a receivable state");

    // A null list drops the receipts, whereas leaving the field out keeps them. The lines change
    // to a courier as well, so the replaced bill no longer asks for goods.
    const json replaced = book.acted(bill["id"], "replace",
                                     {{"purchase_receipt_ids", nullptr},
                                      {"lines", json::array({courier("7", book.vin)})},
                                      {"expense_account_id", "5000"},
                                      {"posting_date", "2026-04-03"}});
    EXPECT_EQ(replaced["purchase_receipt_ids"], json::array());
    EXPECT_EQ(book.receipt(receipt_id)["status"], "received");
    // The released receipt can be cleared as if it had never been billed.
    const json taken = book.created(with_receipts(other, json::array({receipt_id})));
    EXPECT_EQ(book.receipt(receipt_id)["linked_bill_id"], taken["id"]);
    book.expect_consistent();
}

// What a bill may not clear, each refused with nothing written.
TEST(PurchaseReceiptLinksE2E, ReceiptsABillCannotClearAreRefused) {
    const PayablesBook book;
    // The receipt date is the earliest a bill may carry; the first row below is dated one day
    // before it.
    const std::string receipt_id = book.received(book.receipt_payload("2026-04-10", json::array({bolt(2)})))["id"];
    const std::string stranger =
        post_created(book.base + "/vendors", owner(), {{"name", "Other Supply"}})["id"].get<std::string>();
    json half_claimable = bolt(2, book.vin);
    // 7.00 of bolts bear 0.56 tax, and the unclaimed 0.28 would have to be added to the value of
    // goods already in stock.
    half_claimable["tax_claimable_ratio"] = "0.5";
    // The goods and the date fit the receipt, leaving the vendor as the only mismatch.
    json foreign_vendor = book.bill_payload("2026-04-10", "2026-04-30", json::array({bolt(2)}));
    foreign_vendor["vendor_id"] = stranger;
    // Each row breaks one rule and names the field to blame. The courier line costs 7.00, the same
    // as the receipt, to show that an equal amount without the item is not enough.
    const struct {
        json payload;
        std::string code, message, path;
    } refusals[] = {
        {book.bill_payload("2026-04-09", "2026-04-30", json::array({bolt(2)})), "BILL_BEFORE_PURCHASE_RECEIPT",
         "bill issue_date must be on or after every linked purchase receipt date", "issue_date"},
        {foreign_vendor, "PURCHASE_RECEIPT_VENDOR_MISMATCH", "purchase receipt vendor must match the bill vendor",
         "purchase_receipt_ids"},
        {book.bill_payload("2026-04-10", "2026-04-30", json::array({courier("7", book.vin)})),
         "PURCHASE_RECEIPT_LINE_MISMATCH",
         "bill lines must fully cover every selected purchase receipt line using the same inventory item, quantity, "
         "and subtotal amount",
         "purchase_receipt_ids"},
        {book.bill_payload("2026-04-10", "2026-04-30", json::array({half_claimable})),
         "PURCHASE_RECEIPT_NONCLAIMABLE_TAX_NOT_SUPPORTED",
         "linked purchase receipt lines currently require fully claimable tax or no tax so inventory is not "
         "revalued after receipt",
         "lines[0].tax_claimable_ratio"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.code);
        // The receipt is added here, so the rows differ only in the bill itself.
        expect_error(book.create(with_receipts(refusal.payload, json::array({receipt_id}))), 400, refusal.code,
                     refusal.message, refusal.path);
    }
    // After all the refusals the receipt is still free to be billed and its 2 bolts are unchanged.
    EXPECT_EQ(book.receipt(receipt_id)["status"], "received");
    EXPECT_EQ(book.bolt_stock(), "2.0000 / 7.00");
    book.expect_consistent();
}

}  // namespace purchase_receipt_links_e2e
}  // namespace corvane::testing
