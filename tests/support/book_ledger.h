#pragma once

// Reading a book's chart and posted entries back through its own routes, for tests that
// check what a document posted.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"

namespace corvane::testing {

// Account id -> code of the book at base ("/v1/books/{id}").
inline std::map<std::string, std::string> book_account_codes(const std::string& base) {
    std::map<std::string, std::string> codes;
    const nlohmann::json accounts = body_of(call_json("GET", base + "/accounts?limit=500", owner()));
    for (const nlohmann::json& item : accounts["items"]) codes[item["id"]] = item["code"];
    return codes;
}

inline std::string book_account_id(const std::string& base, const std::string& code) {
    for (const auto& [id, account_code] : book_account_codes(base))
        if (account_code == code) return id;
    ADD_FAILURE() << "no account " << code;
    return "";
}

inline nlohmann::json book_entry(const std::string& base, const std::string& id) {
    return body_of(call_json("GET", base + "/entries/" + id, owner()));
}

// The entry's lines as "Dr|Cr code amount" in source amounts, in line order.
inline std::vector<std::string> book_entry_layout(const std::string& base, const nlohmann::json& entry) {
    const std::map<std::string, std::string> codes = book_account_codes(base);
    std::vector<std::string> layout;
    for (const nlohmann::json& line : entry["lines"]) {
        const std::string debit = line["debit_source"];
        const bool is_debit = *Decimal::parse(debit) != Decimal();
        const auto code = codes.find(line["account_id"]);
        layout.push_back(std::string(is_debit ? "Dr " : "Cr ") +
                         (code == codes.end() ? line["account_id"].get<std::string>() : code->second) + " " +
                         (is_debit ? debit : line["credit_source"].get<std::string>()));
    }
    return layout;
}

// Functional debit minus credit per account code over every entry of the book.
inline std::map<std::string, Decimal> book_ledger(const std::string& base) {
    const std::map<std::string, std::string> codes = book_account_codes(base);
    std::map<std::string, Decimal> balances;
    const nlohmann::json entries = body_of(call_json("GET", base + "/entries", owner()));
    for (const nlohmann::json& item : entries["items"]) {
        const nlohmann::json entry = book_entry(base, item["id"]);
        for (const nlohmann::json& line : entry["lines"]) {
            const auto code = codes.find(line["account_id"]);
            if (code == codes.end()) ADD_FAILURE() << "account " << line["account_id"] << " is not in the chart";
            balances[code == codes.end() ? line["account_id"].get<std::string>() : code->second] +=
                *Decimal::parse(line["debit_functional"].get<std::string>()) -
                *Decimal::parse(line["credit_functional"].get<std::string>());
        }
    }
    return balances;
}

// The balances of book_ledger for the account codes, in their order, at `places`; an account
// without lines reads zero.
inline std::vector<std::string> book_balances(const std::string& base, const std::vector<std::string>& codes,
                                              std::uint32_t places = 2) {
    const std::map<std::string, Decimal> ledger = book_ledger(base);
    std::vector<std::string> figures;
    for (const std::string& code : codes) {
        const auto found = ledger.find(code);
        figures.push_back((found == ledger.end() ? Decimal() : found->second).to_fixed(places));
    }
    return figures;
}

}  // namespace corvane::testing
