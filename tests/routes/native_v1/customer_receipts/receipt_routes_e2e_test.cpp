// Customer receipts seen from outside: the real binary, a light book whose reversals are
// approved automatically, open 2025 periods, and the ledger read back through its routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace receipt_routes_e2e {

using nlohmann::json;

// Customer K with invoice A (250.00, untaxed) and invoice B (120.00 + 5 % = 126.00);
// customer L with one invoice of 40.00.
struct ReceiptBook {
    // The order of the steps matters: the tax account must exist before the tax code that points
    // at it, and the customers and the tax code before the invoices. `base` is set first because
    // `invoice` builds its route from it.
    ReceiptBook() {
        // The counter outlives the single object, so each book built in this process gets its own
        // name. That lets several tests expect the first receipt of their book to be RCPT-0001.
        static int books = 0;
        base = "/v1/books/" + create_posting_book(owner(), "RCPT-E2E-" + std::to_string(++books), 2025);
        const std::string tax_account = post_created(base + "/accounts", owner(),
                                                     {{"code", "2200"},
                                                      {"name", "Sales Tax Payable"},
                                                      {"type", "liability"},
                                                      {"normal_balance", "credit"},
                                                      {"report_category", "current_liability"}})["id"];
        const std::string tax5 = post_created(base + "/tax-codes", owner(),
                                              {{"code", "TAX5"},
                                               {"name", "Tax 5"},
                                               {"rate", "0.05"},
                                               {"direction", "sales"},
                                               {"tax_payable_account_id", tax_account}})["id"];
        customer = post_created(base + "/customers", owner(), {{"name", "Kestrel Foods"}})["id"];
        other_customer = post_created(base + "/customers", owner(), {{"name", "Lark Inns"}})["id"];
        // The amounts passed here are line amounts before tax. A carries no tax code and owes
        // 250.00; B's line of 120.00 gains 120.00 * 0.05 = 6.00 and owes 126.00.
        invoice_a = invoice(customer, {{"description", "Catering"}, {"amount_total", "250.00"}});
        invoice_b = invoice(customer, {{"description", "Delivery"}, {"amount_total", "120.00"}, {"tax_code_id", tax5}});
        other_invoice = invoice(other_customer, {{"description", "Rooms"}, {"amount_total", "40.00"}});
    }

    // Issues a one-line invoice and returns its id. The issue date lies before the receipt and
    // application dates used below, so an invoice is always older than the cash put against it.
    std::string invoice(const std::string& party, const json& line) const {
        return post_created(base + "/invoices", owner(),
                            {{"customer_id", party},
                             {"issue_date", "2025-05-01"},
                             {"due_date", "2025-05-31"},
                             {"currency", "USD"},
                             {"lines", json::array({line})}})["id"];
    }

    // A valid payload for customer K that names neither `status` nor `unapplied_amount`. Left out,
    // they default to a receipt whose whole amount is still unapplied; tests add or overwrite keys
    // to reach the other states.
    json receipt_payload(const std::string& amount) const {
        return {{"customer_id", customer},
                {"receipt_date", "2025-05-06"},
                {"currency", "USD"},
                {"amount_total", amount},
                {"deposit_account", "1000"}};
    }
    // Hands back the raw response without looking at its status, so the same helper serves
    // accepted and refused payloads.
    ClientResponse create(const json& payload) const { return call_json("POST", base + "/receipts", owner(), payload); }
    // `target` is the receipt id and the action joined by a colon, as in `id + ":apply"`. The
    // default body is an empty JSON object, not null.
    ClientResponse act(const std::string& target, const json& body = json::object()) const {
        return call_json("POST", base + "/receipts/" + target, owner(), body);
    }
    // For actions that must succeed with 200. The check is an EXPECT because the fatal ASSERT
    // macros need a function returning void; after a failure the test goes on with the error body,
    // and the printed target tells which action it was.
    json acted(const std::string& target, const json& body = json::object()) const {
        const ClientResponse response = act(target, body);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }
    // Takes the id as json so that a field read from a response can be passed straight in. An id
    // that is null or not a string makes `get<std::string>` throw.
    json entry(const json& id) const { return book_entry(base, id.get<std::string>()); }
    std::vector<std::string> layout(const json& entry_id) const { return book_entry_layout(base, entry(entry_id)); }
    // The newest entry of the book.
    json newest_entry() const {
        // Finds the id through the list, then reads the entry by itself. It answers for the action
        // just performed only if nothing else has been posted in between, so call it directly
        // after that action.
        return entry(get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"]);
    }
    // Counts one page of at most 500 entries. Comparing two counts shows that nothing was posted
    // only while the book stays below that size.
    size_t entry_count() const { return get("/entries?limit=500")["items"].size(); }

    std::string base, customer, other_customer, invoice_a, invoice_b, other_invoice;
};

// Amounts travel as strings, like the other money fields. The result is a JSON object, so a braced
// list of allocations becomes a JSON array, even with a single element.
json allocation(const std::string& invoice, const std::string& amount) {
    return {{"invoice_id", invoice}, {"amount", amount}};
}

// The amounts of the receipt's application rows, oldest first, for one invoice.
std::vector<std::string> application_rows(const std::string& receipt_id, const std::string& invoice_id) {
    // Reads the table directly to see the single signed rows behind a receipt's applied balance.
    // `rowid` settles the order of rows that share a `created_at`.
    auto conn = open_shared_database();
    db::Statement rows = conn->prepare(
        "SELECT amount_applied FROM receipt_applications WHERE receipt_id = ?1 AND invoice_id = ?2 "
        "ORDER BY created_at, rowid");
    rows.bind(1, receipt_id).bind(2, invoice_id);
    std::vector<std::string> amounts;
    while (rows.step()) amounts.push_back(rows.column_text(0));
    return amounts;
}

// The whole road of one receipt: created, refused and accepted applications, taken back
// in part and in full, cancelled, reopened and replaced; then a receipt with cash applied
// from the start, and the workspace over what is left. The ledger agrees with the records
// to the cent, except for the known gap of preapplied cash.
TEST(ReceiptRoutesE2E, AReceiptThroughApplicationCancelReopenAndReplace) {
    const ReceiptBook book;
    const json receipt = body_of(book.create(book.receipt_payload("300.00")));
    // Fatal, because the source references and descriptions expected further down spell this
    // number out.
    ASSERT_EQ(receipt["receipt_number"], "RCPT-0001");
    EXPECT_EQ(receipt["status"], "unapplied");
    EXPECT_EQ(receipt["unapplied_amount"], "300.00");
    EXPECT_EQ(receipt["deposit_account"], "1000");
    EXPECT_EQ(receipt["linked_recognition_schedule_count"], 0);
    EXPECT_EQ(receipt["linked_recognition_schedules"], json::array());
    EXPECT_EQ(receipt["attachment_ids"], json::array());
    // The response names the unapplied account by its id, while `deposit_account` keeps the code
    // that was sent, hence the lookup by code here.
    EXPECT_EQ(receipt["unapplied_account_id"], book_account_id(book.base, "2105"));
    // With nothing applied yet, the whole amount is credited to 2105 and receivables are not
    // touched.
    EXPECT_EQ(book.layout(receipt["journal_entry_id"]), (std::vector<std::string>{"Dr 1000 300.00", "Cr 2105 300.00"}));
    EXPECT_EQ(book.entry(receipt["journal_entry_id"])["source_ref"], "receipt:RCPT-0001");
    const std::string id = receipt["id"];

    // Refused applications leave nothing behind.
    const size_t entries = book.entry_count();
    // 250.00 + 50.01 = 300.01, one cent more than the receipt holds. Each part fits its own
    // invoice (250.00 and 126.00 owed), so it is the sum that is refused.
    expect_error(book.act(id + ":apply", {{"applications", {allocation(book.invoice_a, "250.00"),
                                                            allocation(book.invoice_b, "50.01")}}}),
                 400, "VALIDATION_FAILED", "allocations cannot exceed receipt unapplied_amount", "applications");
    // The first allocation would be acceptable alone; the second names an invoice of customer L.
    // One bad element refuses the whole request, and the field carries that invoice's id.
    expect_error(book.act(id + ":apply", {{"application_date", "2025-05-07"},
                                          {"applications", {allocation(book.invoice_a, "10.00"),
                                                            allocation(book.other_invoice, "10.00")}}}),
                 400, "CUSTOMER_MISMATCH", "invoice customer does not match the receipt customer",
                 "applications." + book.other_invoice);
    // Neither refusal may post an entry, and the good first allocation of the second request must
    // not have reached invoice A either.
    EXPECT_EQ(book.entry_count(), entries);
    EXPECT_EQ(book.get("/invoices/" + book.invoice_a)["amount_due"], "250.00");

    // Lines in request order; invoices settled once each.
    const json applied = book.acted(id + ":apply", {{"application_date", "2025-05-07"},
                                                    {"applications", {allocation(book.invoice_b, "26.00"),
                                                                      allocation(book.invoice_a, "250.00"),
                                                                      allocation(book.invoice_b, "20.00")}}});
    // 26.00 + 250.00 + 20.00 = 296.00 is used, and 300.00 - 296.00 = 4.00 remains. Any rest
    // between zero and the full amount makes the receipt partial.
    EXPECT_EQ(applied["unapplied_amount"], "4.00");
    EXPECT_EQ(applied["status"], "partial");
    const json application = book.newest_entry();
    // Invoice B is named twice and keeps two credit lines, 26.00 and 20.00, instead of one of
    // 46.00. The debit to 2105 is their total with A's 250.00.
    EXPECT_EQ(book.layout(application["id"]), (std::vector<std::string>{"Dr 2105 296.00", "Cr 1100 26.00",
                                                                        "Cr 1100 250.00", "Cr 1100 20.00"}));
    // The application is referenced by the receipt's id, whereas the receipt's own entry is
    // referenced by its number.
    EXPECT_EQ(application["source_ref"], "receipt-application:" + id);
    EXPECT_EQ(application["description"], "Apply receipt RCPT-0001");
    const json invoice_a = book.get("/invoices/" + book.invoice_a);
    const json invoice_b = book.get("/invoices/" + book.invoice_b);
    // A is covered in full: 250.00 - 250.00. B gets both its parts: 126.00 - 26.00 - 20.00 =
    // 80.00, so it is only partly paid.
    EXPECT_EQ(invoice_a["amount_due"], "0.00");
    EXPECT_EQ(invoice_a["status"], "paid");
    EXPECT_EQ(invoice_b["amount_due"], "80.00");
    EXPECT_EQ(invoice_b["status"], "partial");

    // Two elements for one invoice are taken from its one net, in request order.
    expect_error(book.act(id + ":unapply", {{"applications", {allocation(book.invoice_a, "150.00"),
                                                              allocation(book.invoice_a, "150.00")}}}),
                 400, "UNAPPLY_EXCEEDS_APPLIED_BALANCE",
                 "unapply amount exceeds the receipt's current applied balance on that invoice",
                 "applications[1].amount");
    // In the refused request the first 150.00 fits A's net of 250.00 and leaves 100.00, which the
    // second 150.00 exceeds; that is why the index in the field is 1. Nothing was taken then, so
    // this request still starts from 4.00 unapplied and ends at 4.00 + 100.00 = 104.00.
    const json partly_back = book.acted(id + ":unapply", {{"unapply_date", "2025-05-08"},
                                                          {"applications", {allocation(book.invoice_a, "100.00")}}});
    EXPECT_EQ(partly_back["unapplied_amount"], "104.00");
    // The mirror of an application: 2105 is credited again and receivables are debited, with the
    // 2105 line still first.
    EXPECT_EQ(book.layout(book.newest_entry()["id"]), (std::vector<std::string>{"Cr 2105 100.00", "Dr 1100 100.00"}));
    EXPECT_EQ(book.get("/invoices/" + book.invoice_a)["amount_due"], "100.00");
    EXPECT_EQ(book.get("/invoices/" + book.invoice_a)["status"], "partial");
    // Taking cash back adds a negative row and leaves the original one as it was. The net for an
    // invoice is the sum of its rows, here 250.00 - 100.00 = 150.00.
    EXPECT_EQ(application_rows(id, book.invoice_a), (std::vector<std::string>{"250.00", "-100.00"}));

    // Without a list: every positive net, by ascending invoice id.
    const json all_back = book.acted(id + ":unapply", {{"unapply_date", "2025-05-09"}});
    // The nets still applied are 150.00 on A and 26.00 + 20.00 = 46.00 on B, so 104.00 + 150.00 +
    // 46.00 brings back the full 300.00.
    EXPECT_EQ(all_back["unapplied_amount"], "300.00");
    EXPECT_EQ(all_back["status"], "unapplied");
    // The ids are made by the server and their order is not known beforehand. The test compares
    // them as strings to learn which invoice's line must come first.
    const bool a_first = book.invoice_a < book.invoice_b;
    // B's two applications come back as one line of 46.00, because this form works on nets and not
    // on the single rows. The credit is 150.00 + 46.00 = 196.00.
    EXPECT_EQ(book.layout(book.newest_entry()["id"]),
              (std::vector<std::string>{"Cr 2105 196.00", a_first ? "Dr 1100 150.00" : "Dr 1100 46.00",
                                        a_first ? "Dr 1100 46.00" : "Dr 1100 150.00"}));
    for (const std::string& invoice : {book.invoice_a, book.invoice_b}) {
        EXPECT_EQ(book.get("/invoices/" + invoice)["status"], "open");
    }
    EXPECT_EQ(book.get("/invoices/" + book.invoice_b)["amount_due"], "126.00");

    // Cancelling works here because the step before brought all applied cash back; the preapplied
    // receipt further down shows the refusal otherwise.
    const json cancelled = book.acted(id + ":cancel", {{"action_date", "2025-05-11"}});
    EXPECT_EQ(cancelled["status"], "cancelled");
    // A cancelled receipt has nothing left to apply, although none of its cash is on an invoice.
    // Applying 1.00 below is therefore refused with the same message as an amount that is too
    // large.
    EXPECT_EQ(cancelled["unapplied_amount"], "0.00");
    // The receipt keeps pointing at its original entry; the cancelling entry is a separate one,
    // found here as the newest.
    EXPECT_EQ(cancelled["journal_entry_id"], receipt["journal_entry_id"]);
    EXPECT_EQ(book.newest_entry()["description"], "Cancel receipt RCPT-0001");
    expect_error(book.act(id + ":cancel"), 409, "RECEIPT_ALREADY_CANCELLED", "receipt is already cancelled");
    expect_error(book.act(id + ":apply", {{"applications", {allocation(book.invoice_a, "1.00")}}}), 400,
                 "VALIDATION_FAILED", "allocations cannot exceed receipt unapplied_amount", "applications");
    expect_error(book.act(id + ":replace", {{"receipt_date", "2025-05-12"}, {"amount_total", "280.00"}}), 409,
                 "RECEIPT_REPLACE_NOT_ALLOWED", "cancelled receipts cannot be replaced");

    // Reopening restores the full 300.00 through an entry of its own, with its own source
    // reference, and the receipt now points at that entry.
    const json reopened = book.acted(id + ":reopen", {{"posting_date", "2025-05-12"}});
    EXPECT_EQ(reopened["status"], "unapplied");
    EXPECT_EQ(reopened["unapplied_amount"], "300.00");
    EXPECT_EQ(book.entry(reopened["journal_entry_id"])["source_ref"], "reopen:receipt:RCPT-0001");
    expect_error(book.act(id + ":reopen"), 409, "RECEIPT_REOPEN_NOT_ALLOWED", "only cancelled receipts may be reopened");

    // Replacing changes the amount but keeps the receipt's number and id, so the same `id` stays
    // usable for the calls below.
    const json replaced = book.acted(id + ":replace", {{"receipt_date", "2025-05-12"}, {"amount_total", "280.00"}});
    EXPECT_EQ(replaced["amount_total"], "280.00");
    EXPECT_EQ(replaced["unapplied_amount"], "280.00");
    EXPECT_EQ(replaced["receipt_number"], "RCPT-0001");
    // What gets reversed is the entry the receipt pointed at last, the one from reopening. The
    // status is already `reversed` with no approval step in the test, since this book approves
    // reversals by itself.
    EXPECT_EQ(book.entry(reopened["journal_entry_id"])["status"], "reversed");
    EXPECT_EQ(book.layout(replaced["journal_entry_id"]), (std::vector<std::string>{"Dr 1000 280.00", "Cr 2105 280.00"}));

    // Deposits equal what the receipts hold unapplied; receivables what the invoices owe.
    std::map<std::string, Decimal> ledger = book_ledger(book.base);
    // Balances are signed with debits positive, so a credit balance on 2105 reads as negative. The
    // map is not const because `operator[]` may insert and because it is read again further down.
    EXPECT_EQ(ledger["2105"], dec("-280.00"));
    EXPECT_EQ(ledger["1100"], dec("416.00"));  // 250.00 + 126.00 + 40.00 owed

    // Cash applied from the start has no application rows: it can be neither taken back
    // nor cancelled, and leaves receivables below what the invoices owe by that part.
    json preapplied_payload = book.receipt_payload("50.00");
    // Declares 20.00 of the 50.00 as applied already, without naming an invoice. The receipt is
    // partial from the start, and its entry credits the 20.00 straight to receivables.
    preapplied_payload["unapplied_amount"] = "30.00";
    const json preapplied = body_of(book.create(preapplied_payload));
    EXPECT_EQ(preapplied["status"], "partial");
    EXPECT_EQ(book.layout(preapplied["journal_entry_id"]),
              (std::vector<std::string>{"Dr 1000 50.00", "Cr 1100 20.00", "Cr 2105 30.00"}));
    ledger = book_ledger(book.base);
    // 416.00 - 20.00 = 396.00, while the invoices themselves still owe 416.00. On 2105 the two
    // receipts hold 280.00 + 30.00 = 310.00.
    EXPECT_EQ(ledger["1100"], dec("396.00"));
    EXPECT_EQ(ledger["2105"], dec("-310.00"));
    // The 20.00 counts as applied, so the receipt is not fully unapplied and cannot be cancelled.
    // Unapply works from application rows, of which there are none.
    expect_error(book.act(preapplied["id"].get<std::string>() + ":cancel"), 409, "RECEIPT_CANCEL_NOT_ALLOWED",
                 "receipt can only be cancelled once it is fully unapplied");
    expect_error(book.act(preapplied["id"].get<std::string>() + ":unapply"), 409, "RECEIPT_UNAPPLY_NOT_ALLOWED",
                 "receipt does not have any applied amount to unapply");

    // `%20` decodes to a blank before the id; the workspace must ignore it and still select this
    // receipt.
    const json workspace = book.get("/workspaces/apply-ar?receipt_id=%20" + id);
    // Both receipts have cash left, 280.00 and 30.00. The size checks are fatal because the
    // elements are read by index afterwards.
    ASSERT_EQ(workspace["receipts"].size(), 2u);
    EXPECT_EQ(workspace["receipts"][0]["id"], id);
    EXPECT_EQ(workspace["selected_receipt_allocatable"], "280.00");
    ASSERT_EQ(workspace["invoices"].size(), 2u);
    EXPECT_EQ(workspace["invoices"][0]["id"], book.invoice_a);
    EXPECT_EQ(workspace["invoices"][1]["gross_amount_due"], "126.00");
    // 250.00 + 126.00 = 376.00: the invoices of the selected receipt's customer, without the 40.00
    // owed by customer L.
    EXPECT_EQ(workspace["open_invoice_balance"], "376.00");

    // Action suffixes are matched with regard to case: `:Apply` is not `:apply` and is refused
    // like an unknown action.
    expect_error(call("POST", book.base + "/receipts/" + id + ":Apply", owner(), "", "-"), 400, "VALIDATION_FAILED",
                 "POST receipt route requires :add-attachments, :remove-attachments, :apply, :unapply, :replace, "
                 ":cancel, :reopen, or :create-recognition-schedule suffix",
                 "receipt_target");
    // Creating a schedule answers 201, so this goes through `act` instead of `acted`, which
    // expects 200.
    const ClientResponse schedule =
        book.act(id + ":create-recognition-schedule", {{"recognition_account_id", "4000"}});
    ASSERT_EQ(schedule.status, 201) << schedule.body;
    // The request gives no amount. The schedule takes the receipt's current 280.00, not the 300.00
    // it was first created with.
    EXPECT_EQ(body_of(schedule)["recognition_schedule"]["amount_total"], "280.00");
    EXPECT_EQ(body_of(schedule)["recognition_schedule"]["source_document_id"], id);
}

// Creation refusals at their fields, and what an accepted payload stores.
TEST(ReceiptRoutesE2E, CreationChecksItsPayload) {
    const ReceiptBook book;
    // `changes` is laid over a payload that would otherwise be accepted, so each row shows the
    // refusal for one altered field.
    struct Refusal {
        json changes;
        std::string code, message, field;
    };
    // Some rows are less plain than others. A JSON number does not count as an amount, a null
    // `receipt_number` still counts as sent, and 300.01 is one cent over the total. A bad deposit
    // account is reported under `account_id`, not under the name of the key that was sent.
    const std::vector<Refusal> refusals = {
        {{{"amount_total", 300}}, "VALIDATION_FAILED", "amount_total is required", "amount_total"},
        {{{"receipt_number", nullptr}}, "VALIDATION_FAILED", "receipt_number is system-generated and must be omitted",
         "receipt_number"},
        {{{"unapplied_amount", "300.01"}}, "VALIDATION_FAILED", "cannot exceed amount_total", "unapplied_amount"},
        {{{"status", "cancelled"}}, "VALIDATION_FAILED", "invalid status", "status"},
        {{{"posting_date", "2025-05-05"}}, "VALIDATION_FAILED", "posting_date must be on or after receipt_date",
         "posting_date"},
        {{{"deposit_account", "4000"}}, "BANK_ACCOUNT_REQUIRED",
         "account_id must reference an active cash or bank asset account", "account_id"},
        {{{"ar_account_id", "2105"}}, "ACCOUNT_TYPE_MISMATCH", "ar_account_id must reference a asset account",
         "ar_account_id"},
    };
    for (const Refusal& refusal : refusals) {
        json payload = book.receipt_payload("300.00");
        // `update` overwrites or adds keys and keeps a null as a value. `merge_patch` would drop
        // the null key, and the row with the null receipt number would then test nothing.
        payload.update(refusal.changes);
        SCOPED_TRACE(payload.dump());
        expect_error(book.create(payload), 400, refusal.code, refusal.message, refusal.field);
    }

    // The first receipt that passes takes the first number: refusals leave no gap.
    json payload = book.receipt_payload("100.005");
    // A deposit name that is no account code is stored as written, and the entry below still
    // debits 1000. An existing account of the wrong kind, such as 4000 above, is refused.
    payload["deposit_account"] = "Petty tin";
    // The status is trimmed and lowercased before it is checked and stored. It does not change the
    // posting: the whole amount is still credited to 2105.
    payload["status"] = " Partial ";
    const json receipt = body_of(book.create(payload));
    EXPECT_EQ(receipt["receipt_number"], "RCPT-0001");
    // 100.005 is rounded half up to whole cents. Rounding half to even would give 100.00.
    EXPECT_EQ(receipt["amount_total"], "100.01");
    EXPECT_EQ(receipt["status"], "partial");
    EXPECT_EQ(receipt["deposit_account"], "Petty tin");
    EXPECT_EQ(book.layout(receipt["journal_entry_id"]), (std::vector<std::string>{"Dr 1000 100.01", "Cr 2105 100.01"}));
    // The request carries an empty token and is still answered with the complaint about the
    // suffix, so the target is read before the caller is checked.
    expect_error(call_json("GET", book.base + "/receipts/" + receipt["id"].get<std::string>() + ":apply", ""), 400,
                 "VALIDATION_FAILED", "GET receipt route does not accept action suffix", "receipt_target");
    expect_error(call_json("GET", book.base + "/receipts/no-such-receipt", owner()), 404, "RECEIPT_NOT_FOUND",
                 "receipt not found");
}

// The action route's own order: the allocations are read before the receipt, attachments
// need the draft_write scope and leave the receipt's amounts alone.
TEST(ReceiptRoutesE2E, ActionRouteOrderAndAttachments) {
    const ReceiptBook book;
    // The receipt does not exist, yet the empty list is reported first. With a readable list the
    // same target gives 404, as the next call shows.
    expect_error(book.act("no-such-receipt:apply"), 400, "VALIDATION_FAILED",
                 "applications must contain at least one allocation", "applications");
    expect_error(book.act("no-such-receipt:apply", {{"applications", {allocation(book.invoice_a, "1.00")}}}), 404,
                 "RECEIPT_NOT_FOUND", "receipt not found");
    // An empty id in front of the action is treated as an unknown receipt, not as a malformed
    // route.
    expect_error(book.act(":cancel"), 404, "RECEIPT_NOT_FOUND", "receipt not found");

    const json receipt = body_of(book.create(book.receipt_payload("60.00")));
    const std::string id = receipt["id"];
    // The content and its hash are both computed from this one string, so the upload's two fields
    // agree.
    const std::string bytes = "remittance advice";
    const std::string attachment = post_created(book.base + "/attachments", owner(),
                                                {{"content_base64", crypto::base64_encode(bytes)},
                                                 {"sha256", crypto::sha256_hex(bytes)},
                                                 {"name", "advice.pdf"}})["id"];
    // An approver posts but may not change evidence.
    const ClientResponse refused = call_json("POST", book.base + "/receipts/" + id + ":add-attachments",
                                             create_token("approver"), {{"attachment_ids", {attachment}}});
    // The lacking scope is answered with 400 here, not with 403.
    EXPECT_EQ(refused.status, 400) << refused.body;
    const ClientResponse linked = call_json("POST", book.base + "/receipts/" + id + ":add-attachments", owner(),
                                            {{"attachment_ids", {attachment}}});
    ASSERT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(body_of(linked)["attachment_ids"], json::array({attachment}));
    // Linking evidence does not count as a change to the receipt, so its timestamp stays. The link
    // also shows on the receipt's journal entry.
    EXPECT_EQ(body_of(linked)["updated_at"], receipt["updated_at"]);
    EXPECT_EQ(book.entry(receipt["journal_entry_id"])["attachment_ids"], json::array({attachment}));
}

// The workspace selects the asked-for receipt, else the customer's oldest, else the
// book's oldest, and lists that receipt's customer's open invoices, the asked-for first.
TEST(ReceiptRoutesE2E, WorkspaceSelection) {
    const ReceiptBook book;
    // Creates a receipt of 10.00 for the given customer and returns its id. All of them share one
    // receipt date, so their age is decided by the order of creation.
    const auto receipt_of = [&](const std::string& party) {
        json payload = book.receipt_payload("10.00");
        payload["customer_id"] = party;
        return body_of(book.create(payload))["id"].get<std::string>();
    };
    // The variables of one declaration are initialised from left to right, so k1 is the oldest
    // receipt and l6 the newest. The expected lists below depend on that.
    const std::string k1 = receipt_of(book.customer), l2 = receipt_of(book.other_customer),
                      k3 = receipt_of(book.customer), k4 = receipt_of(book.customer),
                      k5 = receipt_of(book.customer), l6 = receipt_of(book.other_customer);
    // Uses up k5, which then has no cash to offer, and brings invoice A down to 240.00. The
    // balance expected for customer K is therefore 240.00 + 126.00 = 366.00.
    book.acted(k5 + ":apply", {{"application_date", "2025-05-07"},
                               {"applications", {allocation(book.invoice_a, "10.00")}}});  // nothing left

    struct Case {
        std::string query;
        std::vector<std::string> receipts, invoices;
        std::string allocatable, balance;
    };
    // Five receipts have cash left, but at most four are listed: the selected one first, then the
    // others from the oldest on. Asking for l6 thus pushes k4 out. Asking for k5, which is used
    // up, falls back to the oldest receipt of the customer in the query, and a `receipt_id` of
    // blanks counts as not given.
    const std::vector<Case> cases = {
        {"", {k1, l2, k3, k4}, {book.invoice_a, book.invoice_b}, "10.00", "366.00"},
        {"?receipt_id=" + l6, {l6, k1, l2, k3}, {book.other_invoice}, "10.00", "40.00"},
        {"?customer_id=" + book.other_customer, {l2, k1, k3, k4}, {book.other_invoice}, "10.00", "40.00"},
        {"?receipt_id=" + k5 + "&customer_id=" + book.other_customer, {l2, k1, k3, k4}, {book.other_invoice},
         "10.00", "40.00"},
        {"?invoice_id=" + book.invoice_b + "&receipt_id=%20%20", {k1, l2, k3, k4}, {book.invoice_b, book.invoice_a},
         "10.00", "366.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const json workspace = book.get("/workspaces/apply-ar" + c.query);
        std::vector<std::string> receipts, invoices;
        for (const json& item : workspace["receipts"]) receipts.push_back(item["id"]);
        for (const json& item : workspace["invoices"]) invoices.push_back(item["id"]);
        // Comparing whole vectors checks the order as well as the members, and so the rule that
        // the selected receipt and the asked-for invoice come first.
        EXPECT_EQ(receipts, c.receipts);
        EXPECT_EQ(invoices, c.invoices);
        EXPECT_EQ(workspace["selected_receipt_allocatable"], c.allocatable);
        EXPECT_EQ(workspace["open_invoice_balance"], c.balance);
    }
}

// The receipt filters narrow the list in turn before it is searched, sorted and paged.
TEST(ReceiptRoutesE2E, ListFilters) {
    const ReceiptBook book;
    const auto make = [&](const std::string& amount, const std::string& unapplied, const std::string& date,
                          const json& deposit) {
        json payload = book.receipt_payload(amount);
        payload["unapplied_amount"] = unapplied;
        payload["receipt_date"] = date;
        // A null deposit means the key is left out of the request, not sent as null. That gives
        // the receipt without a deposit account that the bank account filter looks for.
        if (deposit.is_null()) payload.erase("deposit_account");
        return body_of(book.create(payload))["receipt_number"].get<std::string>();
    };
    // The numbers follow the order of these calls. The amounts are 100.00, 500.00 and 250.00, with
    // 100.00, 0 and 50.00 unapplied, which yields one receipt in each of the three states.
    make("100.00", "100.00", "2025-03-01", "1000");  // RCPT-0001 unapplied
    make("500.00", "0", "2025-04-01", nullptr);       // RCPT-0002 applied, no deposit account
    make("250.00", "50.00", "2025-05-01", "1000");   // RCPT-0003 partial

    struct Case {
        json filters;
        std::vector<std::string> numbers;
    };
    // The rows fix the edges of the operators. `between` accepts swapped bounds and includes both,
    // but matches nothing without `value_to`; `gt` leaves out 100.00 itself, `lte` keeps 250.00,
    // and `before` leaves out the day given. The status value ignores case while the application
    // value does not, and `unapplied` there also matches a partial receipt. The last row gives a
    // filter by position: field, operator, value, upper value.
    const std::vector<Case> cases = {
        {json::array({{{"field", "status"}, {"operator", "is"}, {"value", "PARTIAL"}}}), {"RCPT-0003"}},
        {json::array({{{"field", "amount"}, {"operator", "between"}, {"value", "500"}, {"value_to", "100"}}}),
         {"RCPT-0001", "RCPT-0002", "RCPT-0003"}},
        {json::array({{{"field", "amount"}, {"operator", "gt"}, {"value", "100"}},
                      {{"field", "application"}, {"operator", "is"}, {"value", "unapplied"}}}),
         {"RCPT-0003"}},
        {json::array({{{"field", "application"}, {"operator", "is"}, {"value", "Unapplied"}}}), {}},
        {json::array({{{"field", "bank_account"}, {"operator", "is"}, {"value", "UNASSIGNED"}}}), {"RCPT-0002"}},
        {json::array({{{"field", "receipt_date"}, {"operator", "between"}, {"value", "2025-04-01"}}}), {}},
        {json::array({{{"field", "receipt_date"}, {"operator", "before"}, {"value", "2025-04-01"}}}), {"RCPT-0001"}},
        {json::array({{{"field", "customer"}, {"operator", "is_not"}, {"value", book.customer}}}), {}},
        {json::array({json::array({"amount", "lte", "250", nullptr})}), {"RCPT-0001", "RCPT-0003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters.dump());
        // Sorting by number gives the result a fixed order, so the lists can be compared directly.
        const json list = book.get("/receipts?sort_by=receipt_number&filters=" + c.filters.dump());
        std::vector<std::string> numbers;
        for (const json& item : list["items"]) numbers.push_back(item["receipt_number"]);
        EXPECT_EQ(numbers, c.numbers);
        // The book's kept receipt count must not stand in for a filtered total.
        EXPECT_EQ(list["page"]["total_count"], c.numbers.size());
    }
    // The total counts the receipts before paging, so it is 3 although the page holds one item.
    // Descending by amount, 500.00 comes first, which is RCPT-0002.
    const json page = book.get("/receipts?limit=1&sort_by=amount_total&sort_dir=desc");
    EXPECT_EQ(page["page"]["total_count"], 3);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["receipt_number"], "RCPT-0002");
    // No receivables account was sent when the receipt was created; the list shows 1100 filled in.
    EXPECT_EQ(page["items"][0]["ar_account_id"], book_account_id(book.base, "1100"));

    // An unknown field is an error and is not skipped, since skipping it would return an
    // unfiltered list.
    expect_error(call_json("GET", book.base + "/receipts?filters=" +
                                      R"([{"field":"colour","operator":"is","value":"red"}])",
                           owner()),
                 400, "VALIDATION_FAILED", "unsupported receipt filter field", "filters");
    // This text is well-formed JSON, but the number 5 is not accepted as a value; filter values
    // must be strings.
    expect_error(call_json("GET", book.base + "/receipts?filters=" +
                                      R"([{"field":"amount","operator":"eq","value":5}])",
                           owner()),
                 400, "VALIDATION_FAILED", "filters must be a valid JSON array", "filters");
}

// A recognition schedule that is not cancelled blocks the receipt's cash actions and
// shows on the receipt; a cancelled one does neither.
TEST(ReceiptRoutesE2E, ALiveRecognitionScheduleGuardsTheReceipt) {
    const ReceiptBook book;
    const json receipt = body_of(book.create(book.receipt_payload("120.00")));
    const std::string id = receipt["id"];
    const std::string deposits = book_account_id(book.base, "2105");
    // The table stores the bare book id, so the route prefix is cut off `base`.
    const std::string book_id = book.base.substr(std::string("/v1/books/").size());
    {
        // The row is written directly so that it can have the status `paused`, which shows that
        // the guard is not limited to running schedules. One account serves as both debit and
        // credit, and one time as both timestamps. The block lets go of the connection before the
        // routes are called again.
        auto conn = open_shared_database();
        conn->prepare(
                "INSERT INTO recognition_schedules (id, book_id, code, name, schedule_kind, recognition_method, "
                "cadence, start_date, period_count, amount_total, remaining_amount, debit_account_id, "
                "credit_account_id, source_document_kind, source_document_id, status, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, 'Deferred', 'deferred_revenue', 'straight_line', 'monthly', '2025-05-06', 12, "
                "'120.00', '120.00', ?4, ?4, 'receipt', ?5, ?6, ?7, ?7)")
            .bind_all(std::string("sched-a-") + id, book_id, "SCH-0001", deposits, id, "paused",
                      "2025-05-06T00:00:00.000Z")
            .run();
    }
    EXPECT_EQ(book.get("/receipts/" + id)["linked_recognition_schedule_count"], 1);
    struct Case {
        std::string action, code, verb;
    };
    // Nothing has been applied to this receipt, so unapply would be refused anyway and with the
    // same code. The expected message proves that the schedule is checked before the applied
    // balance.
    for (const Case& c : std::vector<Case>{{"apply", "RECEIPT_APPLY_NOT_ALLOWED", "applied"},
                                           {"unapply", "RECEIPT_UNAPPLY_NOT_ALLOWED", "unapplied"},
                                           {"cancel", "RECEIPT_CANCEL_NOT_ALLOWED", "cancelled"},
                                           {"replace", "RECEIPT_REPLACE_NOT_ALLOWED", "replaced"}}) {
        expect_error(book.act(id + ":" + c.action, {{"applications", {allocation(book.invoice_a, "1.00")}}}), 409,
                     c.code,
                     "receipt is linked to an active recognition schedule and cannot be " + c.verb +
                         "; reverse or cancel recognition schedule SCH-0001 first");
    }
    // The book's one receipt still has 120.00 unapplied, but the schedule keeps it from being
    // offered for application.
    EXPECT_EQ(book.get("/workspaces/apply-ar")["receipts"], json::array());

    // The row stays in the table and only its status changes, which is enough to bring the count
    // to zero and lift the guard.
    open_shared_database()->exec("UPDATE recognition_schedules SET status = 'cancelled' WHERE id = 'sched-a-" + id +
                                 "'");
    EXPECT_EQ(book.get("/receipts/" + id)["linked_recognition_schedule_count"], 0);
    // The action refused above now passes: 20.00 of 120.00 is applied and 100.00 remains, hence
    // partial.
    EXPECT_EQ(book.acted(id + ":apply", {{"application_date", "2025-05-07"},
                                         {"applications", {allocation(book.invoice_a, "20.00")}}})["status"],
              "partial");
}

}  // namespace receipt_routes_e2e
}  // namespace corvane::testing
