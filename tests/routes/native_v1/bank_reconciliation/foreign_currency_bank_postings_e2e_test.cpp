// Statement lines and settlements in a currency other than the book's: a USD book with an
// account 1020 for euros. What a line creates takes the body's exchange rate (and refuses
// without one), and a settlement whose lines round apart one by one still balances, the
// bank line taking the rounding. Balances are functional debit minus credit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace foreign_currency_bank_postings_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using corvane::testing::post_created;
using nlohmann::json;

// One book with the accounts and the customer that the tests post to, their ids read from the
// API's answers. Each case builds its own, so its balances start from zero and owe nothing to an
// earlier case.
struct ForeignBankBook {
    explicit ForeignBankBook(const std::string& code) : book(code, 2, "2024-01-01", {{"2024-01-01", "2024-12-31"}}) {
        bank = book.account("1020", "Euro Bank", "asset", "bank");
        sales = book.account("4000", "Sales", "revenue", "revenue");
        tax = book.account("2200", "Sales Tax", "liability", "current_liability");
        reserve = book.account("1400", "Processor Reserve", "asset", "current_asset");
        refunds = book.account("4900", "Refunds", "revenue", "revenue");
        fees = book.account("6100", "Processor Fees", "expense", "expense");
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
    }

    // Records a statement line on the euro bank account and returns its id. The amount is
    // positive, money coming in, so what is created from it raises the balance of 1020. The
    // currency is the line's own and may be USD as well.
    std::string line(const std::string& currency, const std::string& amount) const {
        return post_created(book.base() + "/bank-lines", book.token(),
                            {{"account_id", bank}, {"currency", currency}, {"statement_date", "2024-03-05"},
                             {"amount", amount}, {"description", "statement text"}, {"source", "csv"}})["id"];
    }
    // Returns the raw response without checking its status, because the tests use it both for
    // refusals and for successes.
    ClientResponse act(const std::string& line_id, const std::string& action, const json& body) const {
        return call_json("POST", book.base() + "/bank-lines/" + line_id + ":" + action, book.token(), body);
    }

    // 2200, 1400, 2290 (none here) and 1020.
    std::vector<std::string> balances() const {
        // The order is fixed, and the expected vectors in both tests rely on it. The third figure
        // is 0.00 throughout, as this book opens no 2290.
        return corvane::testing::book_balances(book.base(), {"2200", "1400", "2290", "1020"});
    }

    ApiBook book;
    std::string bank, sales, tax, reserve, refunds, fees, customer;
};

// Takes three equal lines of one bank account through an entry, a receipt and a processor
// settlement, reading the balances after each step.
TEST(ForeignCurrencyBankPostingsE2E, WhatALineCreatesTakesTheBodysRate) {
    const struct {
        const char* currency;
        json rate;  // the body's exchange_rate, null for none
        // The balances are cumulative: each step adds 100.00 times the rate to 1020, so at 1.1 it
        // reads 110.00, 220.00 and 330.00. The other three accounts stay at zero, since the
        // settlement here has neither tax nor reserve.
        std::vector<std::string> after_entry, after_receipt, after_settlement;
    } cases[] = {
        {"USD", nullptr, {"0.00", "0.00", "0.00", "100.00"}, {"0.00", "0.00", "0.00", "200.00"},
         {"0.00", "0.00", "0.00", "300.00"}},
        {"EUR", "1.1", {"0.00", "0.00", "0.00", "110.00"}, {"0.00", "0.00", "0.00", "220.00"},
         {"0.00", "0.00", "0.00", "330.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency);
        ForeignBankBook bank(std::string("BANK-FX-") + c.currency);
        // Each action has a line of its own, so no step depends on what an earlier one did to its
        // line.
        const std::string entry_line = bank.line(c.currency, "100.00");
        const std::string receipt_line = bank.line(c.currency, "100.00");
        const std::string payout_line = bank.line(c.currency, "100.00");
        json entry_body = {{"offset_account_id", bank.sales}};
        json receipt_body = {{"customer_id", bank.customer}};
        json payout_body = {{"gross_amount", "100.00"}, {"gross_account_id", bank.sales}};
        if (!c.rate.is_null()) {
            // Without a rate a foreign line creates nothing, whatever it would create.
            for (const auto& [line_id, action, body] : {std::tuple{entry_line, "create-entry", entry_body},
                                                        std::tuple{receipt_line, "create-receipt", receipt_body},
                                                        std::tuple{payout_line, "create-processor-settlement",
                                                                   payout_body}})
                expect_error(bank.act(line_id, action, body), 400, "FX_RATE_REQUIRED",
                             "exchange_rate is required for non-functional currency operational postings");
            // The refusals must have posted nothing. The same three bodies then get the rate,
            // which leaves it as the sole difference between refusal and success; the loop goes
            // through pointers because it has to change the originals, not copies.
            EXPECT_EQ(bank.balances(), (std::vector<std::string>{"0.00", "0.00", "0.00", "0.00"}));
            for (json* body : {&entry_body, &receipt_body, &payout_body}) (*body)["exchange_rate"] = c.rate;
        }
        const ClientResponse entry = bank.act(entry_line, "create-entry", entry_body);
        ASSERT_EQ(entry.status, 200) << entry.body;
        // The entry keeps the line's currency as its source currency; the conversion shows in the
        // functional balances.
        EXPECT_EQ(body_of(entry)["lines"][0]["source_currency"], c.currency);
        EXPECT_EQ(bank.balances(), c.after_entry);
        const ClientResponse receipt = bank.act(receipt_line, "create-receipt", receipt_body);
        ASSERT_EQ(receipt.status, 200) << receipt.body;
        EXPECT_EQ(bank.balances(), c.after_receipt);
        const ClientResponse payout = bank.act(payout_line, "create-processor-settlement", payout_body);
        ASSERT_EQ(payout.status, 200) << payout.body;
        EXPECT_EQ(bank.balances(), c.after_settlement);
    }
}

TEST(ForeignCurrencyBankPostingsE2E, ASettlementConvertedLineByLineBalancesOnItsBankLine) {
    // Gross 100.00, tax 10.00, fee 2.50, refund 5.00, reserve 10.00, net 92.50. At 1.23 the
    // credits are 123.00 + 12.30 = 135.30 and the other debits 3.08 + 6.15 + 12.30 = 21.53, so
    // the bank takes 113.77 (92.50 x 1.23 = 113.775 alone would round to 113.78).
    const struct {
        // Tax is a credit and so shows as negative. At 1.1 nothing rounds: credits of 110.00 +
        // 11.00 less debits of 2.75 + 5.50 + 11.00 leave 101.75, which is also 92.50 x 1.1. Just
        // the 1.23 case tells a balancing bank line from one converted alone.
        const char* currency;
        const char* rate;
        std::vector<std::string> balances;
    } cases[] = {
        {"USD", "1", {"-10.00", "10.00", "0.00", "92.50"}},
        {"EUR", "1.1", {"-11.00", "11.00", "0.00", "101.75"}},
        {"EUR", "1.23", {"-12.30", "12.30", "0.00", "113.77"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.currency) + " " + c.rate);
        // The rate is part of the code because EUR occurs twice.
        ForeignBankBook bank(std::string("SET-FX-") + c.currency + "-" + c.rate);
        // The amounts are in the settlement's currency and agree before conversion: 100.00 + 10.00
        // - 2.50 - 5.00 - 10.00 = 92.50. Any gap at 1.23 therefore comes from rounding alone.
        const json payload = {
            {"transaction_date", "2024-05-04"}, {"bank_account", bank.bank},  {"currency", c.currency},
            {"exchange_rate", c.rate},          {"gross_amount", "100.00"},   {"tax_amount", "10.00"},
            {"fee_amount", "2.50"},             {"refund_amount", "5.00"},    {"reserve_amount", "10.00"},
            {"net_amount", "92.50"},            {"gross_account_id", bank.sales}, {"tax_account_id", bank.tax},
            {"fee_account_id", bank.fees},      {"refund_account_id", bank.refunds},
            {"reserve_account_id", bank.reserve}};
        const ClientResponse created = call_json("POST", bank.book.base() + "/settlements", bank.book.token(), payload);
        ASSERT_EQ(created.status, 201) << created.body;
        EXPECT_EQ(bank.balances(), c.balances);
        // Its reversal takes back exactly what it posted.
        const std::string id = body_of(created)["id"];
        // The reversal has to credit the bank with the posted 113.77. Converting the net amount
        // afresh would credit 113.78 and leave -0.01 on 1020.
        ASSERT_EQ(call_json("POST", bank.book.base() + "/settlements/" + id + ":reverse", bank.book.token(),
                            {{"reversal_date", "2024-05-05"}})
                      .status,
                  200);
        EXPECT_EQ(bank.balances(), (std::vector<std::string>{"0.00", "0.00", "0.00", "0.00"}));
    }
}

}  // namespace foreign_currency_bank_postings_e2e_test
