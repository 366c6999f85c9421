// Refunds seen from outside: the real binary, an owner token, a light USD book set up
// through its own routes, and the ledger and stock read back after every step.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/decimal_values.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace refund_routes_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// Open 2025 periods; ST 8 % output tax, PT 5 % claimable input tax; customer K holding a
// 60.00 deposit, vendor W holding a 50.00 advance; item G with 8 on hand worth 32.00.
struct RefundBook {
    // Builds a fresh book for each instance, in dependency order: accounts before the tax codes,
    // entry and receipt that name them, the customer before its receipt, the vendor before its
    // payment. Failures here are recorded with EXPECT and the setup runs on, because gtest's
    // ASSERT macros cannot be used in a constructor.
    RefundBook() {
        // Shared by all instances in the process, so every construction asks for a different book
        // name and no test sees another's numbers, stock or balances.
        static int books = 0;
        // Set before anything else: account() and every later call build their paths from it.
        base = "/v1/books/" + create_posting_book(owner(), "RFD-E2E-" + std::to_string(++books), 2025);
        // Only the ids of cash and deposits are kept, since the manual entry and the receipt row
        // below need them. Other accounts are looked up again by code where a test wants them.
        const std::string cash = account("1000", "Operating Cash", "asset", "debit", "cash");
        const std::string deposits = account("2105", "Customer Deposits", "liability", "credit", "current_liability");
        account("1305", "Vendor Advances", "asset", "debit", "current_asset");
        // The payable account is created while the request body is being built, so it exists by
        // the time the tax code that refers to it is posted.
        st = post_created(base + "/tax-codes", owner(),
                          {{"code", "ST"},
                           {"name", "Sales tax 8"},
                           {"rate", "0.08"},
                           {"direction", "sales"},
                           {"tax_payable_account_id",
                            account("2200", "Sales Tax Payable", "liability", "credit", "current_liability")}})["id"];
        pt = post_created(
            base + "/tax-codes", owner(),
            {{"code", "PT"},
             {"name", "Purchase tax 5"},
             {"rate", "0.05"},
             {"direction", "purchase"},
             {"tax_receivable_account_id", account("1400", "Input Tax", "asset", "debit", "current_asset")}})["id"];
        customer = post_created(base + "/customers", owner(), {{"name", "Kestrel"}})["id"];
        vendor = post_created(base + "/vendors", owner(), {{"name", "Wren Supply"}})["id"];
        post_created(base + "/items", owner(), {{"item_type", "inventory"}, {"code", "G"}, {"name", "Gasket"}});
        // 8 units at 4.00 give 32.00 of stock, a carrying cost of 4.00 each. The tests' cost lines
        // all derive from that unit cost. The January date puts the goods in stock before any
        // August refund.
        const ClientResponse received =
            call_json("POST", base + "/items/G:receive", owner(),
                      {{"quantity", 8}, {"unit_cost", "4.00"}, {"adjustment_date", "2025-01-15"}});
        EXPECT_EQ(received.status, 200) << received.body;
        // The customer's deposit: the cash and the liability a receipt left unapplied (the
        // receipt row is a fixture: receipts are written by their own subsystem).
        const ClientResponse deposit = call_json("POST", base + "/entries", owner(),
                                                 {{"transaction_date", "2025-08-01"},
                                                  {"posting_date", "2025-08-01"},
                                                  {"source_type", "manual"},
                                                  {"source_ref", "deposit:K"},
                                                  {"description", "Deposit from Kestrel"},
                                                  {"status", "posted"},
                                                  {"lines", json::array({{{"account_id", cash},
                                                                          {"source_currency", "USD"},
                                                                          {"exchange_rate", "1"},
                                                                          {"debit_source", "60.00"}},
                                                                         {{"account_id", deposits},
                                                                          {"source_currency", "USD"},
                                                                          {"exchange_rate", "1"},
                                                                          {"credit_source", "60.00"}}})}});
        EXPECT_EQ(deposit.status, 201) << deposit.body;
        const std::string deposit_entry = body_of(deposit).value("id", "");
        // The entry has to end up posted for the ledger to show the 60.00, so one that comes back
        // in another status is posted through its own action.
        if (body_of(deposit).value("status", "") != "posted") {
            EXPECT_EQ(call_json("POST", base + "/entries/" + deposit_entry + ":post", owner(), json::object()).status,
                      200);
        }
        // Derived from the customer's id, so the row inserted by hand gets a key that differs from
        // book to book.
        receipt = "receipt-" + customer;
        // Written straight to the database, past the API. The row has to agree by hand with the
        // entry above: same customer money, same deposits account in ?5, same 60.00, or the amount
        // available for refund and the ledger would tell different stories. The book id for ?2 is
        // what remains of base once its "/v1/books/" prefix is cut off.
        open_shared_database()
            ->cached(
                "INSERT INTO receipts (id, book_id, customer_id, "
                "journal_entry_id, unapplied_account_id, receipt_number, "
                "receipt_date, currency, amount_total, unapplied_amount, "
                "status, created_at, updated_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, 'RCPT-0001', '2025-08-01', 'USD', "
                "'60.00', '60.00', 'posted', "
                "'2025-08-01T00:00:00.000Z', '2025-08-01T00:00:00.000Z')")
            .bind_all(receipt, base.substr(std::string("/v1/books/").size()), customer,
                      body_of(deposit).value("id", ""), deposits)
            .run();
        // No bill is named, so the whole 50.00 stays unapplied and becomes the advance that vendor
        // refunds draw on. With the deposit it leaves cash at 60.00 - 50.00 = 10.00.
        const json paid = post_created(base + "/payments", owner(),
                                          {{"vendor_id", vendor},
                                           {"payment_date", "2025-08-01"},
                                           {"currency", "USD"},
                                           {"amount_total", "50.00"}});
        EXPECT_EQ(paid["unapplied_amount"], "50.00");
        advance = paid["id"];
    }

    // Returns the new account's id, which is why calls to it can stand directly inside a request
    // body.
    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& balance, const std::string& category) const {
        return create_book_account(base, code, name, type, balance, category);
    }

    // Customer and date always overwrite what extra holds, while the currency is filled in only
    // when absent, so a test may ask for EUR. A test that wants another customer must set
    // customer_id on the returned payload, not in extra.
    json customer_refund(const std::string& date, json extra) const {
        extra["customer_id"] = customer;
        extra["refund_date"] = date;
        if (!extra.contains("currency")) extra["currency"] = "USD";
        return extra;
    }
    // Unlike the customer side, the currency is forced to USD here, whatever extra says.
    json vendor_refund(const std::string& date, json extra) const {
        extra["vendor_id"] = vendor;
        extra["refund_date"] = date;
        extra["currency"] = "USD";
        return extra;
    }
    // Hands back the raw response, for requests that are expected to be refused; created() is the
    // counterpart for those that should succeed.
    ClientResponse create(const std::string& side, const json& payload) const {
        return call_json("POST", base + "/" + side, owner(), payload);
    }
    json created(const std::string& side, const json& payload) const {
        return post_created(base + "/" + side, owner(), payload);
    }
    // The action is a suffix on the id, as in "/customer-refunds/<id>:cancel". Without a body it
    // sends an empty object, which for a replace means "keep the stored content".
    ClientResponse act(const std::string& side, const std::string& id, const std::string& action,
                       const json& body = json::object()) const {
        return call_json("POST", base + "/" + side + "/" + id + ":" + action, owner(), body);
    }
    // Checks for 200 but returns the body either way, so after a failed action the caller's later
    // expectations fail as well; the first message, with the action and response, is the one to
    // read.
    json acted(const std::string& side, const std::string& id, const std::string& action,
               const json& body = json::object()) const {
        const ClientResponse response = act(side, id, action, body);
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return body_of(response);
    }
    // The status is not checked, so a failed read shows up as a mismatch in whatever the caller
    // compares.
    json get(const std::string& side, const std::string& id) const {
        return body_of(call_json("GET", base + "/" + side + "/" + id, owner()));
    }
    json entry(const json& id) const { return book_entry(base, id); }
    // Fetches the entry afresh and renders its lines as "Dr code amount" or "Cr code amount" in
    // entry order. Comparisons therefore pin the order of the lines as well as their amounts. The
    // amounts are in each line's own currency.
    Layout layout_of(const json& entry_id) const { return book_entry_layout(base, entry(entry_id)); }

    // Quantity and value in one string, such as "10.0000 / 40.00", so that a single comparison
    // catches a movement that changed one but not the other.
    std::string g_stock() const {
        const json item = body_of(call_json("GET", base + "/items/G", owner()));
        return item["quantity_on_hand"].get<std::string>() + " / " + item["on_hand_value"].get<std::string>();
    }
    // The same value as a Decimal, to be compared with a ledger balance as a number and not as
    // text.
    Decimal g_value() const {
        return dec(body_of(call_json("GET", base + "/items/G", owner()))["on_hand_value"].get<std::string>());
    }
    // The inventory account carries exactly the stock's value.
    void expect_inventory_agrees() const { EXPECT_EQ(book_ledger(base)["1200"], g_value()) << g_stock(); }

    // Reads the column directly, because the tests need the stored figure itself and not an amount
    // worked out from it. A missing row gives an empty string, which fails the comparison. The
    // text is copied out before the reset, since resetting the statement ends the row it came
    // from.
    std::string receipt_unapplied() const {
        const std::unique_ptr<db::Connection> conn = open_shared_database();
        db::Statement& select = conn->cached("SELECT unapplied_amount FROM receipts WHERE id = ?1");
        select.bind(1, receipt);
        const std::string unapplied = select.step() ? select.column_text(0) : "";
        select.reset();
        return unapplied;
    }

    // base is the book's path prefix and the rest are ids: the two tax codes, the two parties, the
    // receipt row and the payment that holds the advance.
    std::string base, st, pt, customer, vendor, receipt, advance;
};

json g_line(int quantity, const std::string& price, const std::string& tax_code = "") {
    json line = {{"item_id", "G"}, {"quantity", quantity}, {"unit_price", price}};
    if (!tax_code.empty()) line["tax_code_id"] = tax_code;
    return line;
}

// The walk through both sides: balance and document refunds, stock coming back and
// going out, cancel blocked by a later movement, reopen, the refused replacements and a
// switch from balance to document mode.
TEST(RefundRoutesE2E, RefundsKeepEntriesStockAndAmountsInStep) {
    const RefundBook book;
    const std::string deposits = book_account_id(book.base, "2105");

    // Balance mode draws down the customer's deposits.
    const json crf1 =
        book.created("customer-refunds", book.customer_refund("2025-08-04", {{"refund_amount", "35.00"}}));
    // Numbers count up within a book and per side, so in a fresh book the first customer refund
    // can be named exactly.
    EXPECT_EQ(crf1["customer_refund_number"], "CRF-0001");
    EXPECT_EQ(crf1["refund_mode"], "balance");
    EXPECT_EQ(crf1["lines"], json::array());
    EXPECT_EQ(crf1["refund_account_id"], deposits);
    EXPECT_EQ(crf1["funding_account_id"], book_account_id(book.base, "1000"));
    EXPECT_EQ(crf1["amount_total"], "35.00");
    EXPECT_EQ(crf1["tax_amount"], "0.00");
    EXPECT_EQ(crf1["gross_amount_total"], "35.00");
    EXPECT_EQ(crf1["status"], "posted");
    EXPECT_EQ(crf1["customer_name"], "Kestrel");
    // Pins the number of top-level fields, so a field added to or dropped from the response fails
    // here even when no other line checks it.
    EXPECT_EQ(crf1.size(), 22u);
    const json crf1_entry = book.entry(crf1["journal_entry_id"]);
    EXPECT_EQ(crf1_entry["source_type"], "customer_refund");
    EXPECT_EQ(crf1_entry["source_ref"], "customer-refund:CRF-0001");
    EXPECT_EQ(crf1_entry["description"], "Customer refund CRF-0001");
    EXPECT_EQ(crf1_entry["external_doc_ids"], json::array({"CRF-0001"}));
    EXPECT_EQ(book.layout_of(crf1["journal_entry_id"]), (Layout{"Dr 2105 35.00", "Cr 1000 35.00"}));
    // Reading the refund back must give the same JSON as creating it, field for field.
    EXPECT_EQ(book.get("customer-refunds", crf1["id"]), crf1);
    // The deposit account is drawn; the receipt keeps its unapplied cash, of which the
    // refund's part is no longer available.
    EXPECT_EQ(book_ledger(book.base)["2105"], dec("-25.00"));
    // The stored column does not move when a refund is drawn, so code working out what is
    // available must subtract the standing refunds itself and cannot rely on this figure alone.
    EXPECT_EQ(book.receipt_unapplied(), "60.00");

    // Document mode returns goods with their tax: revenue, tax and cost pair turn round.
    const json crf2 = book.created(
        "customer-refunds", book.customer_refund("2025-08-05", {{"lines", json::array({g_line(2, "15", book.st)})}}));
    EXPECT_EQ(crf2["customer_refund_number"], "CRF-0002");
    EXPECT_EQ(crf2["refund_mode"], "document");
    // No single refund account applies in document mode; the debits go to the accounts behind the
    // lines.
    EXPECT_EQ(crf2["refund_account_id"], nullptr);
    // 2 x 15 = 30.00, with 8 % tax of 2.40, makes 32.40 paid out.
    EXPECT_EQ(crf2["amount_total"], "30.00");
    EXPECT_EQ(crf2["tax_amount"], "2.40");
    EXPECT_EQ(crf2["gross_amount_total"], "32.40");
    ASSERT_EQ(crf2["lines"].size(), 1u);
    EXPECT_EQ(crf2["lines"][0]["quantity"], "2.0000");
    // The cost pair uses the carrying cost, 2 x 4.00 = 8.00, and not the selling price. Both sides
    // come to 40.40: 30.00 + 2.40 + 8.00 against 8.00 + 32.40.
    EXPECT_EQ(book.layout_of(crf2["journal_entry_id"]),
              (Layout{"Dr 4000 30.00", "Dr 2200 2.40", "Dr 1200 8.00", "Cr 5001 8.00", "Cr 1000 32.40"}));
    // 8 + 2 units and 32.00 + 8.00 of value; the unit cost stays at 4.00, which keeps the vendor
    // figures below easy to follow.
    EXPECT_EQ(book.g_stock(), "10.0000 / 40.00");
    book.expect_inventory_agrees();

    // The vendor's advances are drawn the other way round.
    const json vrf1 = book.created("vendor-refunds", book.vendor_refund("2025-08-06", {{"refund_amount", "12.50"}}));
    EXPECT_EQ(vrf1["vendor_refund_number"], "VRF-0001");
    EXPECT_EQ(vrf1["vendor_name"], "Wren Supply");
    EXPECT_EQ(book.layout_of(vrf1["journal_entry_id"]), (Layout{"Dr 1000 12.50", "Cr 1305 12.50"}));
    // 50.00 advanced less 12.50 refunded. An asset balance is positive in this map, while the
    // deposits liability above came out negative.
    EXPECT_EQ(book_ledger(book.base)["1305"], dec("37.50"));

    // Goods go back to the vendor at what the entry credits to inventory, tax apart.
    const json vrf2 = book.created(
        "vendor-refunds", book.vendor_refund("2025-08-07", {{"lines", json::array({g_line(3, "4", book.pt)})}}));
    EXPECT_EQ(vrf2["vendor_refund_number"], "VRF-0002");
    // 3 x 4 = 12.00 plus 5 % tax of 0.60. The price equals the carrying cost, so the inventory
    // credit of 12.00 takes exactly three units' worth out of stock: 40.00 - 12.00 = 28.00.
    EXPECT_EQ(vrf2["gross_amount_total"], "12.60");
    EXPECT_EQ(book.layout_of(vrf2["journal_entry_id"]), (Layout{"Dr 1000 12.60", "Cr 1200 12.00", "Cr 1400 0.60"}));
    EXPECT_EQ(book.g_stock(), "7.0000 / 28.00");
    book.expect_inventory_agrees();

    // The customer's returned goods have moved since: its cancel waits for the vendor's.
    ClientResponse blocked = book.act("customer-refunds", crf2["id"], "cancel", {{"action_date", "2025-08-08"}});
    EXPECT_EQ(blocked.status, 409) << blocked.body;
    EXPECT_EQ(body_of(blocked)["error"]["code"], "INVENTORY_REVERSE_NOT_ALLOWED");
    EXPECT_EQ(book.acted("vendor-refunds", vrf2["id"], "cancel", {{"action_date", "2025-08-08"}})["status"],
              "cancelled");
    // The three units and their 12.00 are back. The customer cancel that was just refused now goes
    // through, so a later movement that has itself been cancelled no longer stands in the way.
    EXPECT_EQ(book.g_stock(), "10.0000 / 40.00");

    // Cancel gives the goods back; a cancelled refund is reopened, not replaced.
    const json cancelled = book.acted("customer-refunds", crf2["id"], "cancel", {{"action_date", "2025-08-08"}});
    EXPECT_EQ(cancelled["status"], "cancelled");
    // Cancelling leaves the refund pointing at its original entry; the id changes only when a
    // reopen or a replacement posts a new one.
    EXPECT_EQ(cancelled["journal_entry_id"], crf2["journal_entry_id"]);
    // 10 - 2 units and 40.00 - 8.00: the stock is back where the setup left it.
    EXPECT_EQ(book.g_stock(), "8.0000 / 32.00");
    book.expect_inventory_agrees();
    // Both refusals depend on the refund's status alone, so these calls can send an empty body.
    expect_error(book.act("customer-refunds", crf2["id"], "replace"), 409, "CUSTOMER_REFUND_REPLACE_NOT_ALLOWED",
                 "cancelled customer refunds cannot be replaced");
    expect_error(book.act("customer-refunds", crf2["id"], "cancel"), 409, "CUSTOMER_REFUND_ALREADY_CANCELLED",
                 "customer refund is already cancelled");
    const json reopened = book.acted("customer-refunds", crf2["id"], "reopen", {{"posting_date", "2025-08-09"}});
    EXPECT_EQ(reopened["status"], "posted");
    // Reopening posts a further entry under the same refund number. The "reopen:" prefix keeps its
    // source reference apart from that of the first entry, "customer-refund:CRF-0002".
    EXPECT_EQ(book.entry(reopened["journal_entry_id"])["source_ref"], "reopen:customer-refund:CRF-0002");
    // The lines come back from storage, as the reopen request carries only a posting date.
    EXPECT_EQ(reopened["lines"], crf2["lines"]);
    EXPECT_EQ(reopened["gross_amount_total"], "32.40");
    EXPECT_EQ(book.g_stock(), "10.0000 / 40.00");
    book.expect_inventory_agrees();
    expect_error(book.act("customer-refunds", crf2["id"], "reopen"), 409, "CUSTOMER_REFUND_REOPEN_NOT_ALLOWED",
                 "only cancelled customer refunds may be reopened");

    // Replacements: a document refund needs an amount to become a balance one; a balance
    // refund's entry names no revenue account to infer.
    expect_error(book.act("customer-refunds", crf2["id"], "replace", {{"refund_account_id", "2105"}}), 400,
                 "VALIDATION_FAILED",
                 "refund_amount is required when replacing a document customer "
                 "refund with a balance refund",
                 "refund_amount");
    // The line has no item and names no account, so the revenue account must come from the request
    // or from the old entry. That entry is only Dr 2105 and Cr 1000, hence the refusal below until
    // "4000" is given.
    const json service_line = {{"description", "Service credit"}, {"amount_total", "20.00"}};
    expect_error(book.act("customer-refunds", crf1["id"], "replace", {{"lines", json::array({service_line})}}), 409,
                 "DOCUMENT_ACCOUNT_MISSING",
                 "revenue_account_id could not be inferred from the original "
                 "document entry; provide a revenue "
                 "account explicitly");
    const json switched = book.acted("customer-refunds", crf1["id"], "replace",
                                     {{"lines", json::array({service_line})}, {"revenue_account_id", "4000"}});
    EXPECT_EQ(switched["refund_mode"], "document");
    // The deposits account is dropped from the refund along with the balance mode, while the
    // number and the row stay the same.
    EXPECT_EQ(switched["refund_account_id"], nullptr);
    EXPECT_EQ(switched["customer_refund_number"], "CRF-0001");
    EXPECT_EQ(switched["amount_total"], "20.00");
    // The request gave no description of its own, so the line's text is used.
    EXPECT_EQ(switched["description"], "Service credit");
    EXPECT_EQ(book.layout_of(switched["journal_entry_id"]), (Layout{"Dr 4000 20.00", "Cr 1000 20.00"}));
    // crf1 is the JSON saved at creation, so its entry id still names the first entry, the one
    // this replacement reversed.
    EXPECT_EQ(book.entry(crf1["journal_entry_id"])["status"], "reversed");
    // With the 35.00 draw reversed, and 20.00 charged to revenue instead, the customer's full
    // 60.00 is on deposit again.
    EXPECT_EQ(book_ledger(book.base)["2105"], dec("-60.00"));

    // And back to balance mode on the default deposits account; its stored lines go.
    const json back = book.acted("customer-refunds", crf1["id"], "replace", {{"refund_amount", "5"}});
    EXPECT_EQ(back["refund_mode"], "balance");
    // The request gives only an amount; the account falls back to 2105, and "5" comes back as
    // "5.00".
    EXPECT_EQ(back["refund_account_id"], deposits);
    EXPECT_EQ(back["lines"], json::array());
    EXPECT_EQ(back["amount_total"], "5.00");
    EXPECT_EQ(book.layout_of(back["journal_entry_id"]), (Layout{"Dr 2105 5.00", "Cr 1000 5.00"}));
    book.expect_inventory_agrees();

    // Lists default to the latest refund date first.
    const json listed = body_of(call_json("GET", book.base + "/customer-refunds", owner()))["items"];
    // Still two refunds, although CRF-0001 was replaced twice: a replacement changes the refund in
    // place and adds no row.
    ASSERT_EQ(listed.size(), 2u);
    // Compared with a fresh read, because the crf2 JSON from creation still carries the entry id
    // from before the reopen.
    EXPECT_EQ(listed[0], book.get("customer-refunds", crf2["id"]));
    EXPECT_EQ(listed[1]["customer_refund_number"], "CRF-0001");
}

// A balance refund pays back only what the party holds: the unapplied cash of its receipts
// (payments) less the balance refunds drawn and standing; an application may not take
// that below zero either, so deposits and advances keep their normal balance.
TEST(RefundRoutesE2E, ABalanceRefundDrawsOnlyWhatThePartyHolds) {
    const RefundBook book;
    // Every refusal routed through here must be a 409, a conflict with the current balance and not
    // a malformed request.
    const auto refused = [](const ClientResponse& response, const std::string& code, const std::string& message) {
        expect_error(response, 409, code, message);
    };
    const std::string customer_code = "CUSTOMER_DEPOSIT_EXCEEDED";
    // The helper fills in the book's own customer, so the id is overwritten afterwards. The 60.00
    // held by that customer must not count for this one, which has nothing.
    json stranger = book.customer_refund("2025-08-04", {{"refund_amount", "10.00"}});
    stranger["customer_id"] = post_created(book.base + "/customers", owner(), {{"name", "Stranger"}})["id"];
    refused(book.create("customer-refunds", stranger), customer_code,
            "amount exceeds the available customer deposits of 0.00 USD");
    // Holdings are counted per currency: 60.00 USD on deposit does not cover even 1.00 EUR, and no
    // conversion is tried.
    refused(book.create("customer-refunds", book.customer_refund("2025-08-04", {{"currency", "EUR"},
                                                                                {"exchange_rate", "1.25"},
                                                                                {"refund_amount", "1.00"}})),
            customer_code, "amount exceeds the available customer deposits of 0.00 EUR");

    const json first = book.created("customer-refunds", book.customer_refund("2025-08-04", {{"refund_amount", "45"}}));
    // 60.00 - 45.00 leaves 15.00, and the request is one cent above it.
    refused(book.create("customer-refunds", book.customer_refund("2025-08-04", {{"refund_amount", "15.01"}})),
            customer_code, "amount exceeds the available customer deposits of 15.00 USD");
    // A replacement gives its own draw back first; a reopening draws again.
    refused(book.act("customer-refunds", first["id"], "replace", {{"refund_amount", "60.01"}}), customer_code,
            "amount exceeds the available customer deposits of 60.00 USD");
    // Exactly the limit is allowed. If the refund's own 45.00 were not given back first, only
    // 15.00 would be available and this would be refused.
    EXPECT_EQ(book.acted("customer-refunds", first["id"], "replace", {{"refund_amount", "60"}})["amount_total"],
              "60.00");
    book.acted("customer-refunds", first["id"], "cancel", {{"action_date", "2025-08-05"}});
    // The cancel freed the 60.00, and this draw leaves 40.00. Reopening the first refund would
    // need all 60.00 again.
    book.created("customer-refunds", book.customer_refund("2025-08-05", {{"refund_amount", "20"}}));
    refused(book.act("customer-refunds", first["id"], "reopen", {{"posting_date", "2025-08-06"}}), customer_code,
            "amount exceeds the available customer deposits of 40.00 USD");

    // Cash a recognition schedule turns into revenue is no longer the customer's to take back.
    const std::string patron = post_created(book.base + "/customers", owner(), {{"name", "Patron"}})["id"];
    // This receipt goes through the real route, unlike the fixture row. It is applied to nothing,
    // so its 90.00 would count as a deposit if no schedule were set up.
    const std::string prepaid = post_created(book.base + "/receipts", owner(),
                                             {{"customer_id", patron},
                                              {"receipt_date", "2025-08-02"},
                                              {"currency", "USD"},
                                              {"amount_total", "90.00"},
                                              {"deposit_account", "1000"}})["id"];
    // A fatal check, since the refusal that follows proves nothing unless the schedule exists.
    ASSERT_EQ(call_json("POST", book.base + "/receipts/" + prepaid + ":create-recognition-schedule", owner(),
                        {{"recognition_account_id", "4000"}, {"period_count", 3}})
                  .status,
              201);
    json patron_refund = book.customer_refund("2025-08-04", {{"refund_amount", "1.00"}});
    patron_refund["customer_id"] = patron;
    // The schedule ties up the whole 90.00 at once, not period by period. The final ledger still
    // shows that amount in 2105, so the limit comes from the schedule and not from a posting.
    refused(book.create("customer-refunds", patron_refund), customer_code,
            "amount exceeds the available customer deposits of 0.00 USD");

    // The vendor's advance: refunded in part, the rest is all an application may take.
    refused(book.create("vendor-refunds", book.vendor_refund("2025-08-04", {{"refund_amount", "50.01"}})),
            "VENDOR_DEPOSIT_EXCEEDED", "amount exceeds the available vendor advances of 50.00 USD");
    // Leaves 50.00 - 30.00 = 20.00 of the advance.
    book.created("vendor-refunds", book.vendor_refund("2025-08-04", {{"refund_amount", "30"}}));
    // The bill is for 40, more than the 20.00 left, so the refusal of 20.01 can only come from the
    // advance and not from overpaying the bill.
    const std::string bill = post_created(book.base + "/bills", owner(),
                                          {{"vendor_id", book.vendor},
                                           {"issue_date", "2025-08-05"},
                                           {"due_date", "2025-08-31"},
                                           {"currency", "USD"},
                                           {"lines", json::array({{{"description", "Hire"}, {"amount_total", "40"}}})}})
                                 ["id"];
    // Applies part of the setup's payment to the bill and returns the raw response, because one
    // call is to fail and the other to succeed.
    const auto apply = [&](const char* amount) {
        return book.act("payments", book.advance, "apply",
                        {{"application_date", "2025-08-06"},
                         {"applications", json::array({{{"bill_id", bill}, {"amount", amount}}})}});
    };
    refused(apply("20.01"), "VENDOR_DEPOSIT_EXCEEDED", "amount exceeds the available vendor advances of 20.00 USD");
    // The exact remainder is accepted, as with the customer's deposits. It must succeed for the
    // 1305 balance below to reach zero.
    ASSERT_EQ(apply("20.00").status, 200);

    // Deposits: 60.00 and 90.00 received, 20.00 refunded (the first refund was cancelled).
    // Advances: 50.00 paid, 30.00 refunded, 20.00 applied. Cash: 60.00 + 90.00 - 50.00 -
    // 20.00 + 30.00.
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    // Liabilities are negative here: 2105 is -(60.00 + 90.00 - 20.00) = -130.00. The advances end
    // at 50.00 - 30.00 - 20.00 = 0.00.
    const std::pair<const char*, const char*> expected[] = {{"2105", "-130.00"}, {"1305", "0.00"}, {"1000", "110.00"}};
    for (const auto& [code, amount] : expected) {
        // A lookup by find keeps an account absent from the ledger, shown as "none", apart from
        // one whose balance is really 0.00, which is what 1305 must have.
        const auto found = ledger.find(code);
        EXPECT_EQ(found == ledger.end() ? "none" : found->second.to_fixed(2), amount) << code;
    }
}

// A refund in another currency: its own lines at the document rate, the returned goods'
// cost pair in the functional currency at rate 1, so stock and the inventory account rise
// by the same carrying cost.
TEST(RefundRoutesE2E, AForeignCurrencyReturnCostsItsGoodsInTheFunctionalCurrency) {
    const RefundBook book;
    const json refund = book.created("customer-refunds",
                                     book.customer_refund("2025-08-04", {{"currency", "eur"},
                                                                         {"exchange_rate", "1.2500"},
                                                                         {"lines", json::array({g_line(1, "10")})}}));
    // Sent as "eur" and stored in capitals.
    EXPECT_EQ(refund["currency"], "EUR");
    const json entry = book.entry(refund["journal_entry_id"]);
    // Fatal, because the checks below index into the lines.
    ASSERT_EQ(entry["lines"].size(), 4u);
    // Positions 1 and 2 are the cost pair, Dr 1200 and Cr 5001, between the revenue and cash
    // lines. Converting them at 1.25 would put 5.00 into inventory for goods carried at 4.00.
    for (const int cost_line : {1, 2}) {
        EXPECT_EQ(entry["lines"][cost_line]["source_currency"], "USD");
        EXPECT_EQ(entry["lines"][cost_line]["exchange_rate"], "1");
    }
    // The rate was sent as "1.2500" and comes back without its trailing zeros.
    EXPECT_EQ(entry["lines"][0]["exchange_rate"], "1.25");
    // The 10.00 amounts are EUR, worth 12.50 USD at this rate, and the 4.00 amounts are USD. Each
    // currency balances by itself.
    EXPECT_EQ(book.layout_of(refund["journal_entry_id"]),
              (Layout{"Dr 4000 10.00", "Dr 1200 4.00", "Cr 5001 4.00", "Cr 1000 10.00"}));
    EXPECT_EQ(book.g_stock(), "9.0000 / 36.00");
    book.expect_inventory_agrees();
    // An empty replace keeps the stored content, but the exchange rate is not carried over; the
    // caller has to give it again.
    expect_error(book.act("customer-refunds", refund["id"], "replace"), 400, "FX_RATE_REQUIRED",
                 "exchange_rate is required for non-functional currency "
                 "operational postings");
}

// A vendor refund of a service: the money comes in first, the expense is credited with the
// tax that could not be claimed; replacements keep the stored content or switch mode.
TEST(RefundRoutesE2E, VendorRefundsCarryUnclaimableTaxAndReplaceByStoredContent) {
    const RefundBook book;
    // Tax is 5 % of 100, so 5.00. At a ratio of 0.5, 2.50 goes back to the input tax account and
    // the other 2.50 joins the expense: 100.00 + 2.50 = 102.50.
    const json courier = {
        {"description", "Courier"}, {"amount_total", "100"}, {"tax_code_id", book.pt}, {"tax_claimable_ratio", "0.5"}};
    const json refund =
        book.created("vendor-refunds", book.vendor_refund("2025-08-04", {{"lines", json::array({courier})}}));
    EXPECT_EQ(refund["amount_total"], "100.00");
    // The full tax is reported here, claimable or not; the split is visible only in the entry.
    EXPECT_EQ(refund["tax_amount"], "5.00");
    EXPECT_EQ(refund["gross_amount_total"], "105.00");
    // Creation leaves the refund's own description null even though the entry takes "Courier" from
    // the line. After the replacement below the refund carries that text itself.
    EXPECT_EQ(refund["description"], nullptr);
    const Layout layout{"Dr 1000 105.00", "Cr 5000 102.50", "Cr 1400 2.50"};
    EXPECT_EQ(book.layout_of(refund["journal_entry_id"]), layout);
    EXPECT_EQ(book.entry(refund["journal_entry_id"])["description"], "Courier");

    // Nothing given: the same lines from the stored refund, on its refund date.
    const json same = book.acted("vendor-refunds", refund["id"], "replace");
    // Even a replacement that changes nothing posts a new entry and reverses the old one; only the
    // refund number and the lines stay.
    EXPECT_NE(same["journal_entry_id"], refund["journal_entry_id"]);
    EXPECT_EQ(same["vendor_refund_number"], "VRF-0001");
    EXPECT_EQ(same["lines"], refund["lines"]);
    EXPECT_EQ(same["description"], "Courier");
    EXPECT_EQ(book.layout_of(same["journal_entry_id"]), layout);
    EXPECT_EQ(book.entry(refund["journal_entry_id"])["status"], "reversed");

    // An amount makes it a balance refund on the vendor advances; the account alone then
    // keeps the stored amount.
    const json balance = book.acted("vendor-refunds", refund["id"], "replace", {{"refund_amount", "40"}});
    EXPECT_EQ(balance["refund_mode"], "balance");
    EXPECT_EQ(balance["refund_account_id"], book_account_id(book.base, "1305"));
    EXPECT_EQ(balance["lines"], json::array());
    EXPECT_EQ(book.layout_of(balance["journal_entry_id"]), (Layout{"Dr 1000 40.00", "Cr 1305 40.00"}));
    // The null account keeps the refund in balance mode, and the layout after the reopen shows
    // 1305 again. The stored 40.00 fits the 50.00 advance only because the old draw is given back
    // first; drawn on top, it would need 80.00.
    const json kept = book.acted("vendor-refunds", refund["id"], "replace", {{"refund_account_id", nullptr}});
    EXPECT_EQ(kept["amount_total"], "40.00");
    EXPECT_EQ(kept["refund_mode"], "balance");

    // A balance refund reopens with no lines to store.
    book.acted("vendor-refunds", refund["id"], "cancel", {{"action_date", "2025-08-05"}});
    // The cancel returned the 40.00 to the advance, so the reopen can draw it a second time.
    const json reopened = book.acted("vendor-refunds", refund["id"], "reopen", {{"posting_date", "2025-08-06"}});
    EXPECT_EQ(reopened["lines"], json::array());
    EXPECT_EQ(book.layout_of(reopened["journal_entry_id"]), (Layout{"Dr 1000 40.00", "Cr 1305 40.00"}));
}

// Evidence rides on the refund's entry: linking twice changes nothing, unlinking the only
// link removes the attachment itself.
TEST(RefundRoutesE2E, EvidenceIsLinkedToTheRefundsEntry) {
    const RefundBook book;
    const json refund = book.created("vendor-refunds", book.vendor_refund("2025-08-04", {{"refund_amount", "9"}}));
    const std::string evidence =
        post_created(book.base + "/attachments", owner(),
                     {{"name", "refund.txt"},
                      {"mime", "text/plain"},
                      {"content_base64", "aGVsbG8="},
                      {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}})["id"];
    const json linked =
        book.acted("vendor-refunds", refund["id"], "add-attachments", {{"attachment_ids", json::array({evidence})}});
    EXPECT_EQ(linked["attachment_ids"], json::array({evidence}));
    // The whole response is compared, not just the list of links, so repeating the call must leave
    // every field of the refund as it was.
    EXPECT_EQ(
        book.acted("vendor-refunds", refund["id"], "add-attachments", {{"attachment_ids", json::array({evidence})}}),
        linked);
    // Removal needs a reason, where adding did not. The refused call leaves the link in place, as
    // the next call still finds it to remove.
    expect_error(
        book.act("vendor-refunds", refund["id"], "remove-attachments", {{"attachment_ids", json::array({evidence})}}),
        400, "VALIDATION_FAILED", "reason is required", "reason");
    const json unlinked = book.acted("vendor-refunds", refund["id"], "remove-attachments",
                                     {{"attachment_ids", json::array({evidence})}, {"reason", "wrong file"}});
    EXPECT_EQ(unlinked["attachment_ids"], json::array());
    // The attachment had no other link, so it is gone from its own route too.
    EXPECT_EQ(call_json("GET", book.base + "/attachments/" + evidence, owner()).status, 404);
}

// A vendor refund that sent back every unit on hand is replaced by the same lines: the old
// movements are undone before the new ones are planned against the stock.
TEST(RefundRoutesE2E, AVendorRefundOfAllStockCanBeReplacedByItself) {
    const RefundBook book;
    // All 8 units at 4 make 32.00, the entire stock value, so both quantity and value reach zero.
    const json refund = book.created("vendor-refunds",
                                     book.vendor_refund("2025-08-04", {{"lines", json::array({g_line(8, "4")})}}));
    EXPECT_EQ(book.g_stock(), "0.0000 / 0.00");
    // Undoing first puts 8 units and 32.00 back, which the same lines then take out again. Planned
    // against the empty stock, they would ask for 8 units with none on hand.
    const json same = book.acted("vendor-refunds", refund["id"], "replace");
    EXPECT_EQ(book.layout_of(same["journal_entry_id"]), (Layout{"Dr 1000 32.00", "Cr 1200 32.00"}));
    EXPECT_EQ(book.g_stock(), "0.0000 / 0.00");
    book.expect_inventory_agrees();
}

// What creation refuses, each before anything is written.
TEST(RefundRoutesE2E, CreationRefusesBadRequests) {
    const RefundBook book;
    // One refused request and the exact error it must give, including the field the error points
    // at.
    struct Case {
        std::string side;
        json payload;
        int status;
        std::string code, message, field;
    };
    // An amount must be a string, so the number 35 counts as missing. An empty lines array does
    // not select document mode and also leads to a missing amount. A system-generated number is
    // refused even as null, because the key itself is not allowed. Funding from 2105, or from 1305
    // on the vendor side, conflicts although no refund account is given: each is that side's
    // default, so the comparison comes after defaults are filled in.
    const std::vector<Case> cases = {
        {"customer-refunds", book.customer_refund("2025-08-04", {{"refund_amount", 35}}), 400, "VALIDATION_FAILED",
         "refund_amount is required", "refund_amount"},
        {"customer-refunds", book.customer_refund("2025-08-04", {{"lines", json::array()}}), 400, "VALIDATION_FAILED",
         "refund_amount is required", "refund_amount"},
        {"customer-refunds", book.customer_refund("2025-08-04", {{"refund_amount", "0"}}), 400, "VALIDATION_FAILED",
         "must be greater than zero", "refund_amount"},
        {"customer-refunds",
         book.customer_refund("2025-08-04", {{"refund_amount", "35.00"}, {"funding_account_id", "2105"}}), 400,
         "CUSTOMER_REFUND_FUNDING_ACCOUNT_CONFLICT",
         "funding_account_id must differ from refund_account_id so the refund "
         "does not self-offset",
         "funding_account_id"},
        {"customer-refunds",
         book.customer_refund("2025-08-04", {{"refund_amount", "1"}, {"customer_refund_number", nullptr}}), 400,
         "VALIDATION_FAILED", "customer_refund_number is system-generated and must be omitted",
         "customer_refund_number"},
        {"customer-refunds",
         book.customer_refund("2025-08-04", {{"refund_amount", "1"}, {"posting_date", "2025-08-03"}}), 400,
         "VALIDATION_FAILED", "posting_date must be on or after refund_date", "posting_date"},
        // The posting date is judged before the amount or the lines of either mode.
        {"customer-refunds", book.customer_refund("2025-08-04", {{"posting_date", "2025-08-03"}}), 400,
         "VALIDATION_FAILED", "posting_date must be on or after refund_date", "posting_date"},
        {"vendor-refunds",
         book.vendor_refund("2025-08-04", {{"posting_date", "2025-08-03"},
                                           {"lines", json::array({{{"amount_total", "5"}, {"account_id", "nope"}}})}}),
         400, "VALIDATION_FAILED", "posting_date must be on or after refund_date", "posting_date"},
        {"vendor-refunds", book.vendor_refund("2025-08-04", {{"refund_amount", "1"}, {"refund_account_id", "2105"}}),
         400, "ACCOUNT_TYPE_MISMATCH", "refund_account_id must reference a asset account", "refund_account_id"},
        {"vendor-refunds", book.vendor_refund("2025-08-04", {{"refund_amount", "1"}, {"funding_account_id", "1305"}}),
         400, "VENDOR_REFUND_FUNDING_ACCOUNT_CONFLICT",
         "funding_account_id must differ from refund_account_id so the refund "
         "does not self-offset",
         "funding_account_id"},
    };
    for (const Case& c : cases) {
        // Puts the payload in the failure message, the only way to tell which row of the table
        // went wrong.
        SCOPED_TRACE(c.payload.dump());
        expect_error(book.create(c.side, c.payload), c.status, c.code, c.message, c.field);
    }
    // None of them drew a number.
    EXPECT_EQ(book.created("customer-refunds",
                           book.customer_refund("2025-08-04", {{"refund_amount", "10.005"}}))["customer_refund_number"],
              "CRF-0001");
}

// The item and action routes refuse what is not a refund or not an action.
TEST(RefundRoutesE2E, RoutesRefuseUnknownTargets) {
    const RefundBook book;
    // Made without owner(), yet the expected answer is the complaint about the suffix: the shape
    // of the route is judged before the caller.
    expect_error(call_json("GET", book.base + "/vendor-refunds/x:reopen", ""), 400, "VALIDATION_FAILED",
                 "GET vendor refund route does not accept action suffix", "vendor_refund_target");
    expect_error(call_json("GET", book.base + "/customer-refunds/nope", owner()), 404, "CUSTOMER_REFUND_NOT_FOUND",
                 "customer refund not found");
    // Action names are case-sensitive, so "Cancel" does not match. The refund does not exist
    // either, but the answer is 400 and not 404, so the suffix is checked before the id is looked
    // up.
    expect_error(call_json("POST", book.base + "/customer-refunds/nope:Cancel", owner(), json::object(), "-"), 400,
                 "VALIDATION_FAILED",
                 "POST customer refund route requires :add-attachments, "
                 ":remove-attachments, :replace, :cancel, or "
                 ":reopen suffix",
                 "customer_refund_target");
    // Here the action is a known one, so the request gets as far as the lookup and fails there
    // with 404.
    expect_error(book.act("vendor-refunds", "", "cancel"), 404, "VENDOR_REFUND_NOT_FOUND", "vendor refund not found");
    // The book already has a vendor payment, which must not appear here; a list without refunds is
    // an empty array with a count of 0, not an error.
    const json empty = body_of(call_json("GET", book.base + "/vendor-refunds", owner()));
    EXPECT_EQ(empty["items"], json::array());
    EXPECT_EQ(empty["page"]["total_count"], 0);
}

}  // namespace refund_routes_e2e
}  // namespace corvane::testing
