// Vendor payments seen from outside: the real binary, an owner token, a book with two
// open bills set up through its own routes, and the ledger read back through the entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/decimal_values.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace payment_routes_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// One light USD book per test, 2025 open: vendor W with bill A 90.00 untaxed and bill B
// 200.00 with 5% claimable input tax (210.00), both on payables "2000"; vendor X.
struct PaymentsBook {
    PaymentsBook() {
        static int books = 0;
        const std::string company = create_company({{"name", "Payments Co"}})["id"];
        base = "/v1/books/" + create_book({{"company_id", company},
                                           {"code", "PMT-E2E-" + std::to_string(++books)},
                                           {"name", "Payments"},
                                           {"approval_level", "light"}})["id"]
                                  .get<std::string>();
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2025-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2025-01-01"}, {"end_date", "2025-12-31"}});
        const std::string input_tax = account("1400", "Input Tax", "asset", "current_asset");
        tax5 = post_created(base + "/tax-codes", owner(),
                            {{"code", "IN5"},
                             {"name", "Input 5"},
                             {"rate", "0.05"},
                             {"direction", "purchase"},
                             {"tax_receivable_account_id", input_tax}})["id"];
        vendor_w = post_created(base + "/vendors", owner(), {{"name", "Vendor W"}})["id"];
        vendor_x = post_created(base + "/vendors", owner(), {{"name", "Vendor X"}})["id"];
        bill_a = bill(vendor_w, {{"description", "Paper"}, {"amount_total", "90.00"}});
        bill_b = bill(vendor_w, {{"description", "Ink"}, {"amount_total", "200.00"}, {"tax_code_id", tax5}});
    }

    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& category) const {
        const bool debit_normal = type == "asset" || type == "expense";
        return post_created(base + "/accounts", owner(),
                            {{"code", code},
                             {"name", name},
                             {"type", type},
                             {"normal_balance", debit_normal ? "debit" : "credit"},
                             {"report_category", category}})["id"];
    }
    std::string bill(const std::string& vendor, const json& line, const json& extra = json::object()) const {
        json payload = {{"vendor_id", vendor},
                        {"issue_date", "2025-06-01"},
                        {"due_date", "2025-06-30"},
                        {"currency", "USD"},
                        {"lines", json::array({line})}};
        payload.update(extra);
        return post_created(base + "/bills", owner(), payload)["id"];
    }
    json payment_payload(const std::string& amount, const json& extra = json::object()) const {
        json payload = {{"vendor_id", vendor_w}, {"payment_date", "2025-06-03"}, {"currency", "USD"},
                        {"amount_total", amount}};
        payload.update(extra);
        return payload;
    }
    ClientResponse pay(const json& payload) const { return call_json("POST", base + "/payments", owner(), payload); }
    json paid(const json& payload) const { return post_created(base + "/payments", owner(), payload); }
    ClientResponse act(const std::string& id, const std::string& action, const json& body = json::object()) const {
        return call_json("POST", base + "/payments/" + id + ":" + action, owner(), body);
    }
    json acted(const std::string& id, const std::string& action, const json& body = json::object()) const {
        ClientResponse response = act(id, action, body);
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }
    Layout layout_of(const json& entry_id) const { return book_entry_layout(base, book_entry(base, entry_id)); }
    size_t entry_count() const { return get("/entries?limit=500")["items"].size(); }

    // The newest entry of the book with this source type.
    json latest_entry(const std::string& source_type) const {
        const json newest_first = get("/entries?sort_by=created_at&sort_dir=desc&limit=500");
        for (const json& item : newest_first["items"])
            if (item["source_type"] == source_type) return book_entry(base, item["id"]);
        ADD_FAILURE() << "no " << source_type << " entry";
        return json::object();
    }

    // The ledger against the subledgers: advances against the payments' unapplied amounts,
    // payables against the bills' amounts due.
    void expect_subledgers_agree(const std::string& payables_gap = "0.00") const {
        const std::map<std::string, Decimal> ledger = book_ledger(base);
        Decimal unapplied;
        const json payments = get("/payments?limit=500");
        for (const json& payment : payments["items"])
            if (payment["status"] != "cancelled") unapplied += dec(payment["unapplied_amount"].get<std::string>());
        Decimal due;
        const json bills = get("/bills?limit=500");
        for (const json& item : bills["items"]) due += dec(item["amount_due"].get<std::string>());
        const auto balance = [&](const std::string& code) {
            const auto found = ledger.find(code);
            return found == ledger.end() ? Decimal() : found->second;
        };
        EXPECT_EQ(balance("1305"), unapplied);
        // Payables are credit balances; a preapplied part lowers them without settling a bill.
        EXPECT_EQ(-balance("2000") + dec(payables_gap), due);
    }

    std::string base, tax5, vendor_w, vendor_x, bill_a, bill_b;
};

json allocation(const std::string& bill, const std::string& amount) { return {{"bill_id", bill}, {"amount", amount}}; }

TEST(PaymentRoutesE2e, PaymentIsAppliedUnappliedReplacedCancelledAndReopenedWithTheLedgerInStep) {
    PaymentsBook book;
    const json created = book.paid(book.payment_payload("250.00"));
    EXPECT_EQ(created["payment_number"], "PMT-0001");
    EXPECT_EQ(created["status"], "unapplied");
    EXPECT_TRUE(created["funding_account"].is_null());
    EXPECT_EQ(created.size(), 21u);
    const std::string id = created["id"];
    const json entry = book_entry(book.base, created["journal_entry_id"]);
    EXPECT_EQ(entry["description"], "Payment PMT-0001");
    EXPECT_EQ(entry["source_ref"], "payment:PMT-0001");
    EXPECT_EQ(book.layout_of(created["journal_entry_id"]), (Layout{"Dr 1305 250.00", "Cr 1000 250.00"}));
    EXPECT_EQ(created["unapplied_account_id"], book_account_id(book.base, "1305"));

    // Refused applications leave nothing behind.
    const std::string other_bill = book.bill(book.vendor_x, {{"description", "Other"}, {"amount_total", "10.00"}});
    const size_t entries = book.entry_count();
    expect_error(book.act(id, "apply", {{"applications", {allocation(book.bill_a, "90.00"), allocation(book.bill_b, "160.01")}}}),
                 400, "VALIDATION_FAILED", "allocations cannot exceed payment unapplied_amount", "applications");
    expect_error(book.act(id, "apply", {{"application_date", "2025-06-04"},
                                        {"applications", {allocation(other_bill, "10.00")}}}),
                 400, "VENDOR_MISMATCH", "bill vendor does not match the payment vendor", "applications." + other_bill);
    EXPECT_EQ(book.entry_count(), entries);

    const json applied = book.acted(id, "apply", {{"application_date", "2025-06-04"},
                                                  {"applications", {allocation(book.bill_b, "150.00"),
                                                                    allocation(book.bill_a, "90.00")}}});
    EXPECT_EQ(applied["unapplied_amount"], "10.00");
    EXPECT_EQ(applied["status"], "partial");
    const json application = book.latest_entry("payment_application");
    EXPECT_EQ(application["description"], "Apply payment PMT-0001");
    EXPECT_EQ(book.layout_of(application["id"]), (Layout{"Dr 2000 150.00", "Dr 2000 90.00", "Cr 1305 240.00"}));
    EXPECT_EQ(book.get("/bills/" + book.bill_a)["amount_due"], "0.00");
    EXPECT_EQ(book.get("/bills/" + book.bill_a)["status"], "paid");
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["amount_due"], "60.00");
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["status"], "partial");
    book.expect_subledgers_agree();

    // Two elements for one bill are summed before they are held against what was applied.
    expect_error(book.act(id, "unapply", {{"unapply_date", "2025-06-05"},
                                          {"applications", {allocation(book.bill_a, "50.00"),
                                                            allocation(book.bill_a, "50.00")}}}),
                 400, "UNAPPLY_EXCEEDS_APPLIED_BALANCE",
                 "unapply amount exceeds the payment's current applied balance on that bill", "applications[1].amount");
    book.acted(id, "unapply", {{"unapply_date", "2025-06-05"}, {"applications", {allocation(book.bill_b, "60.00")}}});
    EXPECT_EQ(book.layout_of(book.latest_entry("payment_application")["id"]), (Layout{"Dr 1305 60.00", "Cr 2000 60.00"}));
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["amount_due"], "120.00");
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["status"], "partial");
    expect_error(book.act(id, "cancel", {{"action_date", "2025-06-05"}}), 409, "PAYMENT_CANCEL_NOT_ALLOWED",
                 "payment can only be cancelled once it is fully unapplied");

    const json unapplied = book.acted(id, "unapply", {{"unapply_date", "2025-06-05"}});
    // Without a list every bill with a net application, ascending bill id: A 90.00, B 90.00.
    EXPECT_EQ(book.layout_of(book.latest_entry("payment_application")["id"]),
              (Layout{"Dr 1305 180.00", "Cr 2000 90.00", "Cr 2000 90.00"}));
    EXPECT_EQ(unapplied["unapplied_amount"], "250.00");
    EXPECT_EQ(unapplied["status"], "unapplied");
    EXPECT_EQ(book.get("/bills/" + book.bill_a)["status"], "open");
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["status"], "open");
    EXPECT_EQ(book.get("/bills/" + book.bill_b)["amount_due"], "210.00");
    book.expect_subledgers_agree();

    const json replaced = book.acted(id, "replace", {{"payment_date", "2025-06-06"}, {"amount_total", "240.00"}});
    EXPECT_EQ(replaced["payment_number"], "PMT-0001");
    EXPECT_EQ(replaced["amount_total"], "240.00");
    EXPECT_EQ(replaced["unapplied_amount"], "240.00");
    EXPECT_NE(replaced["journal_entry_id"], created["journal_entry_id"]);
    EXPECT_EQ(book.latest_entry("reversal")["description"], "Replace payment PMT-0001");
    EXPECT_EQ(book.layout_of(replaced["journal_entry_id"]), (Layout{"Dr 1305 240.00", "Cr 1000 240.00"}));

    const json cancelled = book.acted(id, "cancel", {{"action_date", "2025-06-07"}});
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["unapplied_amount"], "0.00");
    EXPECT_EQ(book.latest_entry("reversal")["description"], "Cancel payment PMT-0001");
    expect_error(book.act(id, "cancel", {{"action_date", "2025-06-07"}}), 409, "PAYMENT_ALREADY_CANCELLED",
                 "payment is already cancelled");
    book.expect_subledgers_agree();

    const json reopened = book.acted(id, "reopen", {{"posting_date", "2025-06-08"}});
    EXPECT_EQ(reopened["status"], "unapplied");
    EXPECT_EQ(reopened["unapplied_amount"], "240.00");
    const json reopen_entry = book_entry(book.base, reopened["journal_entry_id"]);
    EXPECT_EQ(reopen_entry["source_ref"], "reopen:payment:PMT-0001");
    EXPECT_EQ(book.layout_of(reopened["journal_entry_id"]), (Layout{"Dr 1305 240.00", "Cr 1000 240.00"}));
    expect_error(book.act(id, "reopen", {{"posting_date", "2025-06-08"}}), 409, "PAYMENT_REOPEN_NOT_ALLOWED",
                 "only cancelled payments may be reopened");
    book.expect_subledgers_agree();

    // The preapplied part debits payables without settling a bill and cannot be taken back.
    const json preapplied = book.paid(book.payment_payload("80.00", {{"unapplied_amount", "30.00"}}));
    EXPECT_EQ(preapplied["status"], "partial");
    EXPECT_EQ(book.layout_of(preapplied["journal_entry_id"]),
              (Layout{"Dr 2000 50.00", "Dr 1305 30.00", "Cr 1000 80.00"}));
    book.expect_subledgers_agree("50.00");
    expect_error(book.act(preapplied["id"], "unapply"), 409, "PAYMENT_UNAPPLY_NOT_ALLOWED",
                 "payment does not have any applied amount to unapply");
    expect_error(book.act(preapplied["id"], "cancel", {{"action_date", "2025-06-09"}}), 409,
                 "PAYMENT_CANCEL_NOT_ALLOWED", "payment can only be cancelled once it is fully unapplied");

    // The AP workspace: the selected payment first, the vendor's open bills on its payables account.
    const std::string other_payables = book.account("2010", "Other Payables", "liability", "current_liability");
    book.bill(book.vendor_w, {{"description", "Elsewhere"}, {"amount_total", "5.00"}},
              {{"ap_account_id", other_payables}});
    const json workspace = book.get("/workspaces/apply-ap?payment_id=" + id);
    EXPECT_EQ(workspace["payments"][0]["id"], id);
    EXPECT_EQ(workspace["selected_payment_allocatable"], "240.00");
    ASSERT_EQ(workspace["bills"].size(), 2u);
    EXPECT_EQ(workspace["bills"][0]["id"], book.bill_a);
    EXPECT_EQ(workspace["bills"][1]["id"], book.bill_b);
    EXPECT_EQ(workspace["open_bill_balance"], "300.00");

    expect_error(book.act(id, "create-recognition-schedule", {{"recognition_account_id", "6000"}}), 400,
                 "ACCOUNT_NOT_FOUND", "recognition_account_id must reference an existing account",
                 "recognition_account_id");
}

TEST(PaymentRoutesE2e, CreationSplitsTheAmountBetweenPayablesAndAdvances) {
    PaymentsBook book;
    struct Case {
        json extra;
        std::string status;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {json::object(), "unapplied", {"Dr 1305 100.00", "Cr 1000 100.00"}},
        {{{"unapplied_amount", "0"}}, "applied", {"Dr 2000 100.00", "Cr 1000 100.00"}},
        {{{"unapplied_amount", "40"}}, "partial", {"Dr 2000 60.00", "Dr 1305 40.00", "Cr 1000 100.00"}},
        {{{"unapplied_amount", 40}, {"status", "Applied"}}, "applied", {"Dr 2000 60.00", "Dr 1305 40.00", "Cr 1000 100.00"}},
        {{{"unapplied_amount", ""}}, "unapplied", {"Dr 1305 100.00", "Cr 1000 100.00"}},
    };
    for (const Case& c : cases) {
        const json payment = book.paid(book.payment_payload("100", c.extra));
        EXPECT_EQ(payment["status"], c.status) << c.extra;
        EXPECT_EQ(payment["amount_total"], "100.00");
        EXPECT_EQ(book.layout_of(payment["journal_entry_id"]), c.layout) << c.extra;
    }
    EXPECT_EQ(book.paid(book.payment_payload("10.005"))["amount_total"], "10.01");
    const json usd = book.paid(book.payment_payload("5.00", {{"currency", "usd"}, {"funding_account", "operating cash"}}));
    EXPECT_EQ(usd["currency"], "USD");
    EXPECT_EQ(usd["funding_account"], "operating cash");
    EXPECT_EQ(book_entry(book.base, usd["journal_entry_id"])["lines"][0]["exchange_rate"], "1");
    const json eur = book.paid(book.payment_payload("100.00", {{"currency", "EUR"}, {"exchange_rate", "1.0825"}}));
    const json eur_entry = book_entry(book.base, eur["journal_entry_id"]);
    for (const json& line : eur_entry["lines"]) EXPECT_EQ(line["exchange_rate"], "1.0825");
    EXPECT_EQ(eur_entry["lines"][0]["debit_functional"], "108.25");
}

TEST(PaymentRoutesE2e, CreationRefusesBadRequestsAndLeavesNothing) {
    PaymentsBook book;
    book.paid(book.payment_payload("1.00"));  // the default accounts exist from here on
    const std::string revenue = book.account("4000", "Sales", "revenue", "revenue");
    const std::string card = book.account("2100", "Card", "liability", "current_liability");
    const size_t entries = book.entry_count();
    struct Case {
        json extra;
        int status;
        std::string code, message, field;
    };
    const std::vector<Case> cases = {
        {{{"payment_number", nullptr}}, 400, "VALIDATION_FAILED", "payment_number is system-generated and must be omitted",
         "payment_number"},
        {{{"payment_date", "2025-6-3"}}, 400, "VALIDATION_FAILED", "invalid date", "payment_date"},
        {{{"amount_total", 100}}, 400, "VALIDATION_FAILED", "amount_total is required", "amount_total"},
        {{{"amount_total", "0"}}, 400, "VALIDATION_FAILED", "must be greater than zero", "amount_total"},
        {{{"unapplied_amount", "250.01"}}, 400, "VALIDATION_FAILED", "cannot exceed amount_total", "unapplied_amount"},
        {{{"status", "cancelled"}}, 400, "VALIDATION_FAILED", "invalid status", "status"},
        {{{"posting_date", "2025-06-02"}}, 400, "VALIDATION_FAILED", "posting_date must be on or after payment_date",
         "posting_date"},
        {{{"funding_account", "2000"}}, 400, "PAYMENT_FUNDING_ACCOUNT_CONFLICT",
         "funding_account must differ from ap_account_id so AP settlement does not self-offset", "funding_account"},
        {{{"funding_account", "Vendor Advances"}}, 400, "PAYMENT_FUNDING_ACCOUNT_CONFLICT",
         "funding_account must differ from unapplied_account_id so vendor advances do not self-offset",
         "funding_account"},
        {{{"funding_account", revenue}}, 400, "ACCOUNT_TYPE_MISMATCH",
         "funding_account must reference an active asset, liability, or equity funding account", "funding_account"},
        {{{"funding_account", "9999"}}, 400, "ACCOUNT_NOT_FOUND", "funding_account must reference an existing account",
         "funding_account"},
        {{{"ap_account_id", "1000"}}, 400, "ACCOUNT_TYPE_MISMATCH", "ap_account_id must reference a liability account",
         "ap_account_id"},
        {{{"payment_date", "2024-06-03"}}, 404, "POLICY_NOT_FOUND", "no active policy for that date", ""},
        {{{"currency", "EUR"}}, 400, "FX_RATE_REQUIRED",
         "exchange_rate is required for non-functional currency operational postings", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        expect_error(book.pay(book.payment_payload("250.00", c.extra)), c.status, c.code, c.message, c.field);
    }
    EXPECT_EQ(book.entry_count(), entries);
    EXPECT_EQ(book.get("/payments")["items"].size(), 1u);
    // A credit card pays too; the second payment takes the next number.
    const json by_card = book.paid(book.payment_payload("12.00", {{"funding_account", card}}));
    EXPECT_EQ(by_card["payment_number"], "PMT-0002");
    EXPECT_EQ(book.layout_of(by_card["journal_entry_id"]), (Layout{"Dr 1305 12.00", "Cr 2100 12.00"}));
}

TEST(PaymentRoutesE2e, ReadsListsAndDispatchRefusals) {
    PaymentsBook book;
    const json small = book.paid(book.payment_payload("20.00"));
    const json large = book.paid(book.payment_payload("100.00", {{"unapplied_amount", "40"}}));
    EXPECT_EQ(book.get("/payments/" + small["id"].get<std::string>()), small);
    const json listed = book.get("/payments?sort_by=amount_total&sort_dir=desc");
    ASSERT_EQ(listed["items"].size(), 2u);
    EXPECT_EQ(listed["items"][0], large);
    const json partial = book.get("/payments?filters=%5B%7B%22field%22%3A%22status%22%2C%22operator%22%3A%22is%22%2C%22value%22%3A%22partial%22%7D%5D");
    ASSERT_EQ(partial["items"].size(), 1u);
    EXPECT_EQ(partial["items"][0]["id"], large["id"]);
    expect_error(call_json("GET", book.base + "/payments?sort_by=vendor_code", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of created_at, updated_at, payment_date, payment_number, vendor_name, status, "
                 "amount_total, unapplied_amount, funding_account",
                 "sort_by");

    const std::string id = small["id"];
    expect_error(call("GET", book.base + "/payments/" + id + ":cancel", ""), 400, "VALIDATION_FAILED",
                 "GET payment route does not accept action suffix", "payment_target");
    expect_error(call("POST", book.base + "/payments/" + id + ":Cancel", owner(), "", "-"), 400, "VALIDATION_FAILED",
                 "POST payment route requires :add-attachments, :remove-attachments, :apply, :unapply, :replace, "
                 ":cancel, :reopen, or :create-recognition-schedule suffix",
                 "payment_target");
    expect_error(book.act("", "replace", {{"payment_date", "2025-06-03"}, {"amount_total", "1"}}), 404,
                 "PAYMENT_NOT_FOUND", "payment not found");
    expect_error(call_json("GET", book.base + "/payments/" + id + "x", owner()), 404, "PAYMENT_NOT_FOUND",
                 "payment not found");
}

TEST(PaymentRoutesE2e, ReplacementKeepsTheNumberAndRefusesWhatMustStay) {
    PaymentsBook book;
    const std::string card = book.account("2100", "Card", "liability", "current_liability");
    const std::string bytes = "remittance advice";
    const std::string attachment = post_created(book.base + "/attachments", owner(),
                                                {{"content_base64", crypto::base64_encode(bytes)},
                                                 {"sha256", crypto::sha256_hex(bytes)},
                                                 {"name", "advice.pdf"}})["id"];
    const json created = book.paid(book.payment_payload("100.00", {{"funding_account", card}, {"description", "Deposit"}}));
    const std::string id = created["id"];
    const json linked = book.acted(id, "add-attachments", {{"attachment_ids", json::array({attachment})}});
    EXPECT_EQ(linked["attachment_ids"], json::array({attachment}));

    // Stored accounts, description and attachments carry over; the posting date defaults to the payment date.
    const json replaced = book.acted(id, "replace", {{"payment_date", "2025-06-10"}, {"amount_total", "120.00"}});
    EXPECT_EQ(replaced["id"], id);
    EXPECT_EQ(replaced["funding_account"], card);
    EXPECT_EQ(replaced["description"], "Deposit");
    EXPECT_EQ(replaced["attachment_ids"], json::array({attachment}));
    const json entry = book_entry(book.base, replaced["journal_entry_id"]);
    EXPECT_EQ(entry["posting_date"], "2025-06-10");
    EXPECT_EQ(entry["description"], "Deposit");
    EXPECT_EQ(book.layout_of(replaced["journal_entry_id"]), (Layout{"Dr 1305 120.00", "Cr 2100 120.00"}));

    const size_t entries = book.entry_count();
    struct Case {
        json body;
        int status;
        std::string code, message, field;
    };
    const std::vector<Case> cases = {
        {{{"amount_total", "1"}}, 400, "VALIDATION_FAILED", "payment_date is required", "payment_date"},
        {{{"payment_date", "2025-06-10"}, {"posting_date", "2025-06-09"}, {"amount_total", "1"}}, 400,
         "VALIDATION_FAILED", "posting_date must be on or after payment_date", "posting_date"},
        {{{"payment_date", "2025-06-10"}}, 400, "VALIDATION_FAILED", "amount_total is required", "amount_total"},
        {{{"payment_date", "2025-06-10"}, {"amount_total", "1"}, {"funding_account", "2000"}}, 400,
         "PAYMENT_FUNDING_ACCOUNT_CONFLICT",
         "funding_account must differ from ap_account_id so AP settlement does not self-offset", "funding_account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        expect_error(book.act(id, "replace", c.body), c.status, c.code, c.message, c.field);
    }
    book.acted(id, "apply", {{"application_date", "2025-06-11"}, {"applications", {allocation(book.bill_a, "20.00")}}});
    expect_error(book.act(id, "replace", {{"payment_date", "2025-06-12"}, {"amount_total", "1"}}), 409,
                 "PAYMENT_REPLACE_NOT_ALLOWED", "payment must be fully unapplied before it can be replaced");
    EXPECT_EQ(book.entry_count(), entries + 1);
    book.acted(id, "unapply", {{"unapply_date", "2025-06-12"}});
    book.acted(id, "cancel", {{"action_date", "2025-06-12"}});
    expect_error(book.act(id, "replace", {{"payment_date", "2025-06-12"}, {"amount_total", "1"}}), 409,
                 "PAYMENT_REPLACE_NOT_ALLOWED", "cancelled payments cannot be replaced");
    expect_error(book.act(id, "apply", {{"applications", {allocation(book.bill_a, "1.00")}}}), 400,
                 "VALIDATION_FAILED", "allocations cannot exceed payment unapplied_amount", "applications");
}

// A live recognition schedule started from a payment holds its cash where it is.
TEST(PaymentRoutesE2e, ALinkedRecognitionScheduleBlocksTheCashActions) {
    PaymentsBook book;
    const json payment = book.paid(book.payment_payload("60.00"));
    const std::string id = payment["id"];
    const std::string expense = book.account("6100", "Prepaid Rent", "expense", "expense");
    {
        const auto db = open_shared_database();
        auto insert = db->prepare(R"(
            INSERT INTO recognition_schedules (id, book_id, code, name, schedule_kind, recognition_method, cadence,
                start_date, period_count, amount_total, remaining_amount, debit_account_id, credit_account_id,
                source_document_kind, source_document_id, status, created_at, updated_at)
            VALUES (?1, ?2, 'SCH-0001', 'Rent', 'prepaid_expense', 'straight_line', 'monthly', '2025-06-03', 1,
                    '60.00', '60.00', ?3, ?4, 'payment', ?5, 'active', '2025-06-03T00:00:00.000Z', '2025-06-03T00:00:00.000Z'))");
        insert.bind_all(crypto::uuid_v4(), book.base.substr(std::string("/v1/books/").size()), expense,
                        payment["unapplied_account_id"].get<std::string>(), id);
        insert.run();
    }
    const json linked = book.get("/payments/" + id);
    EXPECT_EQ(linked["linked_recognition_schedule_count"], 1);
    const std::string tail = "; reverse or cancel recognition schedule SCH-0001 first";
    expect_error(book.act(id, "apply", {{"applications", {allocation(book.bill_a, "1.00")}}}), 409,
                 "PAYMENT_APPLY_NOT_ALLOWED",
                 "payment is linked to an active recognition schedule and cannot be applied" + tail);
    expect_error(book.act(id, "unapply"), 409, "PAYMENT_UNAPPLY_NOT_ALLOWED",
                 "payment is linked to an active recognition schedule and cannot be unapplied" + tail);
    expect_error(book.act(id, "cancel"), 409, "PAYMENT_CANCEL_NOT_ALLOWED",
                 "payment is linked to an active recognition schedule and cannot be cancelled" + tail);
    expect_error(book.act(id, "reopen"), 409, "PAYMENT_REOPEN_NOT_ALLOWED",
                 "payment is linked to an active recognition schedule and cannot be reopened" + tail);
    expect_error(book.act(id, "replace", {{"payment_date", "2025-06-03"}, {"amount_total", "1"}}), 409,
                 "PAYMENT_REPLACE_NOT_ALLOWED",
                 "payment is linked to an active recognition schedule and cannot be replaced" + tail);
    // Nor is it offered for application.
    EXPECT_EQ(book.get("/workspaces/apply-ap?payment_id=" + id)["payments"], json::array());
}

}  // namespace payment_routes_e2e
}  // namespace corvane::testing
