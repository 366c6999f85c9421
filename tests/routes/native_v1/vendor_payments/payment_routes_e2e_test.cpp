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
    expect_error(call_json("GET", book.base + "/payments/" + id + "x", owner()), 404, "PAYMENT_NOT_FOUND",
                 "payment not found");
}

}  // namespace payment_routes_e2e
}  // namespace corvane::testing
