// Processor settlements seen from outside: created, read, listed, reversed and replaced
// through the routes of the real binary, and created from a statement line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"

namespace corvane::testing {
namespace settlement_routes_e2e {

using nlohmann::json;

struct SettlementBook {
    SettlementBook() : book("SET-" + std::to_string(++books), 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}}) {
        bank = book.account("1010", "Operating Bank", "asset", "bank");
        card = book.account("2100", "Company Card", "liability", "credit_card");
        reserve = book.account("1400", "Processor Reserve", "asset", "current_asset");
        tax = book.account("2200", "Sales Tax", "liability", "current_liability");
        sales = book.account("4000", "Card Sales", "revenue", "revenue");
        refunds = book.account("4900", "Refunds", "revenue", "revenue");
        fees = book.account("6100", "Processor Fees", "expense", "expense");
    }

    json payout(const json& changes = json::object()) const {
        json payload = {{"transaction_date", "2026-05-04"}, {"bank_account", bank},   {"gross_amount", "100.00"},
                        {"tax_amount", "10.00"},            {"fee_amount", "2.50"},  {"refund_amount", "5.00"},
                        {"reserve_amount", "10.00"},        {"net_amount", "92.50"}, {"gross_account_id", sales},
                        {"tax_account_id", tax},            {"fee_account_id", fees}, {"refund_account_id", refunds},
                        {"reserve_account_id", reserve},    {"party_name", "Acme Payments"}};
        payload.update(changes);
        return payload;
    }
    ClientResponse create(const json& payload) const {
        return call_json("POST", book.base() + "/settlements", book.token(), payload);
    }
    ClientResponse act(const std::string& id, const std::string& action, const json& body = json::object()) const {
        return call_json("POST", book.base() + "/settlements/" + id + ":" + action, book.token(), body);
    }
    json entry(const std::string& id) const { return book.get_ok("/entries/" + id); }

    static inline int books = 0;
    ApiBook book;
    std::string bank, card, reserve, tax, sales, refunds, fees;
};

TEST(SettlementRoutesE2E, APayoutPostsItsSixComponentsInOrder) {
    SettlementBook set;
    const json settlement = post_created(set.book.base() + "/settlements", set.book.token(), set.payout());
    EXPECT_EQ(settlement["document_number"], "SET-0001");
    EXPECT_EQ(settlement["status"], "posted");
    EXPECT_EQ(settlement["net_amount"], "92.50");
    EXPECT_EQ(settlement["description"], "Settlement from Acme Payments");
    EXPECT_EQ(settlement["bank_account_label"], "1010 \u00b7 Operating Bank");
    EXPECT_EQ(settlement["bank_account_statement_account_kind"], "bank_asset");
    EXPECT_EQ(settlement["exchange_rate"], "1");
    const json entry = set.entry(settlement["journal_entry_id"]);
    EXPECT_EQ(entry["source_type"], "settlement");
    std::vector<std::string> lines;
    for (const json& line : entry["lines"])
        lines.push_back(std::to_string(line["line_no"].get<int>()) + " " + line["account_id"].get<std::string>() + " " +
                        line["debit_source"].get<std::string>() + "/" + line["credit_source"].get<std::string>());
    EXPECT_EQ(lines, (std::vector<std::string>{"1 " + set.bank + " 92.50/0.00", "2 " + set.fees + " 2.50/0.00",
                                               "3 " + set.refunds + " 5.00/0.00", "4 " + set.reserve + " 10.00/0.00",
                                               "5 " + set.sales + " 0.00/100.00", "6 " + set.tax + " 0.00/10.00"}));
    EXPECT_EQ(set.book.get_ok("/settlements/" + settlement["id"].get<std::string>()), settlement);

    const struct {
        json changes;
        const char* code;
        const char* message;
        const char* field;
    } refusals[] = {
        {{{"net_amount", "92.49"}}, "VALIDATION_FAILED",
         "net_amount must equal gross_amount + tax_amount - fee_amount - refund_amount - reserve_amount", "net_amount"},
        {{{"fee_account_id", nullptr}}, "VALIDATION_FAILED", "fee_account_id is required when fee_amount is provided",
         "fee_account_id"},
        {{{"fee_account_id", set.bank}}, "SETTLEMENT_ACCOUNT_CONFLICT",
         "settlement component accounts must differ from the bank statement account", "fee_account_id"},
        {{{"fee_account_id", set.card}}, "ACCOUNT_TYPE_MISMATCH",
         "fee_account_id must reference a non-statement business account", "fee_account_id"},
        {{{"bank_account", set.card}}, "STATEMENT_ACCOUNT_REQUIRED",
         "bank_account must reference an active bank or debit statement account", "bank_account"},
        {{{"gross_amount", 100}}, "VALIDATION_FAILED", "gross_amount is required", "gross_amount"},
        {{{"posting_date", "2026-05-03"}}, "VALIDATION_FAILED", "posting_date must be on or after transaction_date",
         "posting_date"},
        {{{"currency", "EUR"}}, "VALIDATION_FAILED",
         "exchange_rate is required when currency differs from the functional currency", "exchange_rate"},
        {{{"gross_amount", "999999999999999999999"}}, "VALIDATION_FAILED", "gross_amount is too large", "gross_amount"},
    };
    for (const auto& refusal : refusals)
        expect_error(set.create(set.payout(refusal.changes)), 400, refusal.code, refusal.message, refusal.field);

    const std::string id = settlement["id"];
    const json reversed = body_of(set.act(id, "reverse", {{"reversal_date", "2026-05-10"}}));
    EXPECT_EQ(reversed["status"], "reversed");
    EXPECT_EQ(set.entry(reversed["reversal_entry_id"])["description"], "Reversal of settlement " + id);
    expect_error(set.act(id, "reverse"), 409, "SETTLEMENT_REVERSE_NOT_ALLOWED", "only posted settlements can be reversed");
    expect_error(set.act(id, "replace"), 409, "SETTLEMENT_REPLACE_NOT_ALLOWED", "only posted settlements can be replaced");
    expect_error(call("POST", set.book.base() + "/settlements/" + id + ":VOID", set.book.token(), "{}", "-"), 400,
                 "VALIDATION_FAILED", "POST settlement route requires :reverse or :replace suffix", "settlement_target");
}

TEST(SettlementRoutesE2E, AReplacementIsRefusedWholeOrCarriesTheStatementLineOver) {
    SettlementBook set;
    const json settlement = post_created(set.book.base() + "/settlements", set.book.token(),
                                         set.payout({{"tax_amount", "0"}, {"refund_amount", "0"}, {"reserve_amount", "0"},
                                                     {"net_amount", "97.50"}}));
    const std::string id = settlement["id"];
    const std::string line = post_created(set.book.base() + "/bank-lines", set.book.token(),
                                          {{"account_id", set.bank}, {"statement_date", "2026-05-05"},
                                           {"amount", "97.50"}, {"currency", "USD"}, {"description", "payout"},
                                           {"source", "csv"}, {"status", "matched"},
                                           {"entry_id", settlement["journal_entry_id"]}})["id"];

    // Amounts that no longer add up: refused, and the old settlement and its entry stand.
    expect_error(set.act(id, "replace", {{"fee_amount", "3.00"}}), 400, "VALIDATION_FAILED",
                 "net_amount must equal gross_amount + tax_amount - fee_amount - refund_amount - reserve_amount",
                 "net_amount");
    EXPECT_EQ(set.book.get_ok("/settlements/" + id)["status"], "posted");
    EXPECT_EQ(set.entry(settlement["journal_entry_id"])["status"], "posted");

    const ClientResponse replaced = set.act(id, "replace", {{"party_name", "Acme Pay Ltd"}, {"posting_date", "2026-05-06"}});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const json result = body_of(replaced);
    EXPECT_EQ(result["settlement"]["status"], "replaced");
    EXPECT_EQ(result["settlement"]["replacement_settlement_id"], result["replacement_settlement"]["id"]);
    EXPECT_EQ(result["replacement_settlement"]["replaces_settlement_id"], id);
    EXPECT_EQ(result["replacement_settlement"]["party_name"], "Acme Pay Ltd");
    EXPECT_EQ(result["replacement_settlement"]["source_ref"], settlement["source_ref"]);
    EXPECT_EQ(result["replacement_settlement"]["matched_bank_line_ids"], json::array({line}));
    EXPECT_EQ(set.book.get_ok("/bank-lines/" + line)["matched_entry_id"],
              result["replacement_settlement"]["journal_entry_id"]);

    const json list = set.book.get_ok("/settlements?status=%20Replaced");
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["id"], id);
    EXPECT_EQ(set.book.get_ok("/settlements?sort_by=NET_AMOUNT&sort_dir=asc")["items"].size(), 2u);
    expect_error(set.book.get("/settlements?status=void"), 400, "VALIDATION_FAILED",
                 "status must be posted, reversed, or replaced", "status");
    expect_error(set.book.get("/settlements?account_id=" + set.card), 400, "VALIDATION_FAILED",
                 "account_id must reference a bank statement account", "account_id");
}

TEST(SettlementRoutesE2E, AStatementLinePayoutCreatesItsSettlementAndIsMatched) {
    SettlementBook set;
    auto line = [&](const std::string& amount) {
        return post_created(set.book.base() + "/bank-lines", set.book.token(),
                            {{"account_id", set.bank}, {"statement_date", "2026-06-01"}, {"amount", amount},
                             {"currency", "USD"}, {"description", "Stripe payout"}, {"source", "csv"}})["id"]
            .get<std::string>();
    };
    const std::string payout = line("97.50");
    auto act = [&](const std::string& id, const json& body) {
        return call_json("POST", set.book.base() + "/bank-lines/" + id + ":create-processor-settlement",
                         set.book.token(), body);
    };
    expect_error(act(payout, json::array({1})), 400, "VALIDATION_FAILED", "request body must be a JSON object");
    expect_error(act(line("-5.00"), {{"gross_amount", "5.00"}, {"gross_account_id", set.sales}}), 400,
                 "BANK_LINE_PROCESSOR_SETTLEMENT_NOT_ALLOWED",
                 "processor settlements are available on positive bank/debit statement lines only", "line_id");
    expect_error(act(payout, {{"gross_amount", "100.00"}, {"gross_account_id", set.sales}}), 400, "VALIDATION_FAILED",
                 "net_amount must equal gross_amount + tax_amount - fee_amount - refund_amount - reserve_amount",
                 "net_amount");
    const ClientResponse created = act(payout, {{"gross_amount", "100.00"}, {"gross_account_id", set.sales},
                                                {"fee_amount", "2.50"}, {"fee_account_id", set.fees}, {"note", "May"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const json settlement = body_of(created);
    EXPECT_EQ(settlement["bank_line_id"], payout);
    EXPECT_EQ(settlement["settlement_kind"], "processor_payout");
    EXPECT_EQ(settlement["party_kind"], "processor");
    EXPECT_EQ(settlement["source_ref"], "processor-settlement:" + payout);
    EXPECT_EQ(settlement["description"], "Stripe payout");
    EXPECT_EQ(settlement["matched_bank_line_ids"], json::array({payout}));
    const json matched = set.book.get_ok("/bank-lines/" + payout);
    EXPECT_EQ(matched["status"], "matched");
    EXPECT_EQ(matched["note"], "May");
    expect_error(act(payout, {{"gross_amount", "97.50"}, {"gross_account_id", set.sales}}), 409,
                 "BANK_LINE_CREATE_NOT_ALLOWED", "only unmatched statement lines can create missing transactions");
}

}  // namespace settlement_routes_e2e
}  // namespace corvane::testing
