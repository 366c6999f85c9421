// Customer receipts seen from outside: the real binary, a light book whose reversals are
// approved automatically, open 2025 periods, and the ledger read back through its routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
    ReceiptBook() {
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
        invoice_a = invoice(customer, {{"description", "Catering"}, {"amount_total", "250.00"}});
        invoice_b = invoice(customer, {{"description", "Delivery"}, {"amount_total", "120.00"}, {"tax_code_id", tax5}});
        other_invoice = invoice(other_customer, {{"description", "Rooms"}, {"amount_total", "40.00"}});
    }

    std::string invoice(const std::string& party, const json& line) const {
        return post_created(base + "/invoices", owner(),
                            {{"customer_id", party},
                             {"issue_date", "2025-05-01"},
                             {"due_date", "2025-05-31"},
                             {"currency", "USD"},
                             {"lines", json::array({line})}})["id"];
    }

    json receipt_payload(const std::string& amount) const {
        return {{"customer_id", customer},
                {"receipt_date", "2025-05-06"},
                {"currency", "USD"},
                {"amount_total", amount},
                {"deposit_account", "1000"}};
    }
    ClientResponse create(const json& payload) const { return call_json("POST", base + "/receipts", owner(), payload); }
    ClientResponse act(const std::string& target, const json& body = json::object()) const {
        return call_json("POST", base + "/receipts/" + target, owner(), body);
    }
    json acted(const std::string& target, const json& body = json::object()) const {
        const ClientResponse response = act(target, body);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }
    json entry(const json& id) const { return book_entry(base, id.get<std::string>()); }
    std::vector<std::string> layout(const json& entry_id) const { return book_entry_layout(base, entry(entry_id)); }
    // The newest entry of the book.
    json newest_entry() const {
        return entry(get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"]);
    }
    size_t entry_count() const { return get("/entries?limit=500")["items"].size(); }

    std::string base, customer, other_customer, invoice_a, invoice_b, other_invoice;
};

json allocation(const std::string& invoice, const std::string& amount) {
    return {{"invoice_id", invoice}, {"amount", amount}};
}

// The amounts of the receipt's application rows, oldest first, for one invoice.
std::vector<std::string> application_rows(const std::string& receipt_id, const std::string& invoice_id) {
    auto conn = open_shared_database();
    db::Statement rows = conn->prepare(
        "SELECT amount_applied FROM receipt_applications WHERE receipt_id = ?1 AND invoice_id = ?2 "
        "ORDER BY created_at, rowid");
    rows.bind(1, receipt_id).bind(2, invoice_id);
    std::vector<std::string> amounts;
    while (rows.step()) amounts.push_back(rows.column_text(0));
    return amounts;
}

// Creation refusals at their fields, and what an accepted payload stores.
TEST(ReceiptRoutesE2E, CreationChecksItsPayload) {
    const ReceiptBook book;
    struct Refusal {
        json changes;
        std::string code, message, field;
    };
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
        payload.update(refusal.changes);
        SCOPED_TRACE(payload.dump());
        expect_error(book.create(payload), 400, refusal.code, refusal.message, refusal.field);
    }

    // The first receipt that passes takes the first number: refusals leave no gap.
    json payload = book.receipt_payload("100.005");
    payload["deposit_account"] = "Petty tin";
    payload["status"] = " Partial ";
    const json receipt = body_of(book.create(payload));
    EXPECT_EQ(receipt["receipt_number"], "RCPT-0001");
    EXPECT_EQ(receipt["amount_total"], "100.01");
    EXPECT_EQ(receipt["status"], "partial");
    EXPECT_EQ(receipt["deposit_account"], "Petty tin");
    EXPECT_EQ(book.layout(receipt["journal_entry_id"]), (std::vector<std::string>{"Dr 1000 100.01", "Cr 2105 100.01"}));
    expect_error(call_json("GET", book.base + "/receipts/" + receipt["id"].get<std::string>() + ":apply", ""), 400,
                 "VALIDATION_FAILED", "GET receipt route does not accept action suffix", "receipt_target");
    expect_error(call_json("GET", book.base + "/receipts/no-such-receipt", owner()), 404, "RECEIPT_NOT_FOUND",
                 "receipt not found");
}

// The receipt filters narrow the list in turn before it is searched, sorted and paged.
TEST(ReceiptRoutesE2E, ListFilters) {
    const ReceiptBook book;
    const auto make = [&](const std::string& amount, const std::string& unapplied, const std::string& date,
                          const json& deposit) {
        json payload = book.receipt_payload(amount);
        payload["unapplied_amount"] = unapplied;
        payload["receipt_date"] = date;
        if (deposit.is_null()) payload.erase("deposit_account");
        return body_of(book.create(payload))["receipt_number"].get<std::string>();
    };
    make("100.00", "100.00", "2025-03-01", "1000");  // RCPT-0001 unapplied
    make("500.00", "0", "2025-04-01", nullptr);       // RCPT-0002 applied, no deposit account
    make("250.00", "50.00", "2025-05-01", "1000");   // RCPT-0003 partial

    struct Case {
        json filters;
        std::vector<std::string> numbers;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters.dump());
        const json list = book.get("/receipts?sort_by=receipt_number&filters=" + c.filters.dump());
        std::vector<std::string> numbers;
        for (const json& item : list["items"]) numbers.push_back(item["receipt_number"]);
        EXPECT_EQ(numbers, c.numbers);
    }
    const json page = book.get("/receipts?limit=1&sort_by=amount_total&sort_dir=desc");
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["receipt_number"], "RCPT-0002");
    EXPECT_EQ(page["items"][0]["ar_account_id"], book_account_id(book.base, "1100"));

    expect_error(call_json("GET", book.base + "/receipts?filters=" +
                                      R"([{"field":"colour","operator":"is","value":"red"}])",
                           owner()),
                 400, "VALIDATION_FAILED", "unsupported receipt filter field", "filters");
    expect_error(call_json("GET", book.base + "/receipts?filters=" +
                                      R"([{"field":"amount","operator":"eq","value":5}])",
                           owner()),
                 400, "VALIDATION_FAILED", "filters must be a valid JSON array", "filters");
}

}  // namespace receipt_routes_e2e
}  // namespace corvane::testing
