// The tax code routes seen from outside: the real binary, an owner token, a book set up
// through its own routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_client.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Drives the tax code routes over HTTP, with a new company and book for every test. SetUp creates
// the company, book, policy, fiscal year and three accounts in turn, and the later requests use
// the ids returned by the earlier ones. state_tax() and sale_entry() build the request bodies from
// those account ids. The tests cover creating and reading a code, refused requests, and the point
// at which posting an entry locks a code.
std::string owner() {
    // The token is created on the first call and reused for the rest of the process.
    static const std::string token = create_api_token("owner", "tax-code-e2e");
    return token;
}

class TaxCodeRoutesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter outlives the fixture objects, so books created in one run get different
        // codes: TAX-E2E-1, TAX-E2E-2 and so on.
        static int books = 0;
        const std::string company = post_created("/v1/companies", owner(), {{"name", "Tax Co"}})["id"];
        base = "/v1/books/" + post_created("/v1/books", owner(),
                                           {{"company_id", company},
                                            {"code", "TAX-E2E-" + std::to_string(++books)},
                                            {"name", "Tax"},
                                            {"approval_level", "light"}})["id"]
                                  .get<std::string>();
        // The policy and the fiscal year both start on 2024-01-01 and so cover the entry dated
        // 2024-02-01 that is posted later.
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        // This must be a liability, since a payable account of another type is refused; the
        // revenue account below serves as that wrong type.
        payable = account("Sales Tax Payable", "liability", "credit", "current_liability");
        cash = account("Cash", "asset", "debit", "cash");
        revenue = account("Sales", "revenue", "credit", "revenue");
    }

    std::string account(const std::string& name, const std::string& type, const std::string& balance,
                        const std::string& category) {
        return post_created(base + "/accounts", owner(),
                            {{"name", name}, {"type", type}, {"normal_balance", balance}, {"report_category", category}})
            ["id"];
    }

    // The rate is taken as JSON and not as a string, so that a test can also send a number.
    json state_tax(const json& rate) {
        return {{"name", "State tax"}, {"rate", rate}, {"direction", "sales"}, {"tax_payable_account_id", payable}};
    }

    // The entry balances: 108.25 of cash against 100.00 of revenue and 8.25 of tax, which is 8.25%
    // of the sale. The tax code sits on the revenue line alone; the payable line holds the tax
    // itself.
    json sale_entry(const std::string& tax_code_id) {
        // The side is used as the JSON key, so a line has either debit_source or credit_source,
        // never both.
        auto line = [&](const std::string& account, const char* side, const char* amount) {
            return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
        };
        json revenue_line = line(revenue, "credit_source", "100.00");
        revenue_line["tax_code_id"] = tax_code_id;
        return {{"transaction_date", "2024-02-01"},
                {"posting_date", "2024-02-01"},
                {"source_ref", "manual:tax"},
                {"source_type", "manual"},
                {"description", "Cash sale"},
                {"lines",
                 {line(cash, "debit_source", "108.25"), revenue_line, line(payable, "credit_source", "8.25")}}};
    }

    std::string base, payable, cash, revenue;
};

TEST_F(TaxCodeRoutesE2E, CreateFromTheFlatFieldsThenReadAndList) {
    const json created = post_created(base + "/tax-codes", owner(), state_tax("0.0825"));
    // No code was sent, so the server numbers it, starting at 0001 in this new book.
    EXPECT_EQ(created["code"], "TAX-0001");
    EXPECT_EQ(created["rate"], "0.0825");
    EXPECT_EQ(created["direction"], "sales");
    EXPECT_EQ(created["status"], "active");
    EXPECT_EQ(created["tax_payable_account_id"], payable);
    EXPECT_TRUE(created["tax_receivable_account_id"].is_null());
    // The flat rate and payable account are turned into a full rule with one component; the
    // purchase side, which the direction excludes, becomes out_of_scope with no components.
    EXPECT_EQ(created["sales_rule"],
              (json{{"treatment", "standard"},
                    {"components",
                     {{{"code", "OUTPUT"},
                       {"name", "Output Tax"},
                       {"rate", "0.0825"},
                       {"account_id", payable},
                       {"compound_on", "net"},
                       {"settlement_effect", "add"}}}}}));
    EXPECT_EQ(created["purchase_rule"], (json{{"treatment", "out_of_scope"}, {"components", json::array()}}));

    const std::string id = created["id"];
    const ClientResponse read = call_json("GET", base + "/tax-codes/" + id, owner());
    ASSERT_EQ(read.status, 200) << read.body;
    // Reading must return exactly the body that create returned, so the two responses cannot drift
    // apart.
    EXPECT_EQ(body_of(read), created);
    // The sort name is accepted in upper case.
    const ClientResponse list = call_json("GET", base + "/tax-codes?sort_by=RATE", owner());
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(body_of(list)["items"].size(), 1u);
    EXPECT_EQ(body_of(list)["items"][0]["id"], id);
    expect_error(call_json("GET", base + "/tax-codes/nope", owner()), 404, "TAX_CODE_NOT_FOUND", "tax code not found");
    // A real field of the code is still refused when it is not in the list of sortable ones.
    expect_error(call_json("GET", base + "/tax-codes?sort_by=tax_payable_account_id", owner()), 400,
                 "VALIDATION_FAILED", "sort_by must be one of code, name, rate, direction, status, created_at, updated_at",
                 "sort_by");
}

TEST_F(TaxCodeRoutesE2E, RefusalsOfCreate) {
    // A JSON number counts as no rate at all; rates have to be sent as strings. The refused
    // request uses up no number, as the next code is still TAX-0001.
    expect_error(call_json("POST", base + "/tax-codes", owner(), state_tax(0.0825)), 400, "VALIDATION_FAILED",
                 "rate is required", "rate");
    post_created(base + "/tax-codes", owner(), state_tax("0.0700"));
    // 0.0701 differs from 0.0700 by 0.0001, close enough to be refused. The message already names
    // the number the new code would have had.
    expect_error(call_json("POST", base + "/tax-codes", owner(), state_tax("0.0701")), 400,
                 "TAX_CODE_ROUNDING_VARIANT",
                 "tax code TAX-0002 looks like a penny-rounding variant of TAX-0001. Reuse TAX-0001 and preserve the "
                 "source amount with tax_amount_override plus tax_override_reason instead of creating a near-duplicate "
                 "tax rate",
                 "rate");
    json revenue_as_tax = state_tax("0.05");
    // The account exists in the book, so it is the account type that causes the refusal.
    revenue_as_tax["tax_payable_account_id"] = revenue;
    expect_error(call_json("POST", base + "/tax-codes", owner(), revenue_as_tax), 400, "INVALID_TAX_ACCOUNT",
                 "tax_payable_account_id must reference an liability account", "tax_payable_account_id");
    expect_error(call_json("POST", base + "/tax-codes", owner(), {{"name", "No tax"}}), 400, "VALIDATION_FAILED",
                 "rate is required unless sales_rule or purchase_rule is supplied", "rate");
}

TEST_F(TaxCodeRoutesE2E, PostedUsageLocksThePostingAttributesOnly) {
    const std::string id = post_created(base + "/tax-codes", owner(), state_tax("0.0825"))["id"];
    const std::string target = base + "/tax-codes/" + id;

    // A draft that carries the code locks nothing.
    const std::string draft = post_created(base + "/entries", owner(), sale_entry(id))["id"];
    // The rate is sent unchanged on purpose. It passes while the entry is a draft, and the same
    // body is refused once the entry is posted.
    ClientResponse patched = call_json("PATCH", target, owner(), {{"rate", "0.0825"}});
    ASSERT_EQ(patched.status, 200) << patched.body;

    // This step turns the draft into posted usage, so the checks above and below it cannot change
    // places.
    ASSERT_EQ(call_json("POST", base + "/entries/" + draft + ":post", owner()).status, 200);
    const std::string locked =
        "tax code posting attributes cannot change after the tax code is used in posted entries; create a new tax "
        "code version instead";
    // Sending the key is enough to be refused, even with the stored value or, as in the next
    // request, with null.
    expect_error(call_json("PATCH", target, owner(), {{"rate", "0.0825"}}), 409, "TAX_CODE_LOCKED", locked);
    expect_error(call_json("PATCH", target, owner(), {{"sales_rule", nullptr}}), 409, "TAX_CODE_LOCKED", locked);
    // Name and status are not posting attributes, so a code in use can still be renamed or
    // retired.
    patched = call_json("PATCH", target, owner(), {{"name", "x"}, {"status", "inactive"}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(body_of(patched)["name"], "x");
    EXPECT_EQ(body_of(patched)["status"], "inactive");
    // The refused requests left the rate as it was.
    EXPECT_EQ(body_of(patched)["rate"], "0.0825");
}

}  // namespace
}  // namespace corvane::testing
