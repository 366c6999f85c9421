#pragma once

// What the document benchmarks add to a bench book through the routes before they measure:
// a tax code with its own tax account, a counterparty, a stock item, warm-up writes, and
// the body of a three-line document.

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "support/bench_book.h"
#include "support/bench_http.h"

namespace corvane::bench {

inline std::string book_base(const BenchBook& book) { return "/v1/books/" + book.book_id; }

// Creates `tax_account`, then `tax_code` posting to it: a sales code's payable account or a
// purchase code's receivable account. Returns the tax code's id.
inline std::string create_tax_code(KeepAliveClient& client, const BenchBook& book, const nlohmann::json& tax_account,
                                   nlohmann::json tax_code) {
    const std::string base = book_base(book);
    const std::string account =
        created_id(client.post(base + "/accounts", book.owner, "tax-account", tax_account.dump()), "tax account");
    tax_code[tax_code["direction"] == "purchase" ? "tax_receivable_account_id" : "tax_payable_account_id"] = account;
    return created_id(client.post(base + "/tax-codes", book.owner, "tax-code", tax_code.dump()), "tax code");
}

// A customer or vendor (`collection` "customers" or "vendors") of that name; returns its id.
inline std::string create_counterparty(KeepAliveClient& client, const BenchBook& book, const std::string& collection,
                                       const std::string& name) {
    return created_id(client.post(book_base(book) + "/" + collection, book.owner, "counterparty",
                                  nlohmann::json{{"name", name}}.dump()),
                      "counterparty");
}

// An inventory item, as created; with a quantity, that much stock then received at
// `unit_cost` on 2024-01-15.
inline nlohmann::json create_stock_item(KeepAliveClient& client, const BenchBook& book, const std::string& code,
                                        const std::string& name, long long quantity = 0,
                                        const std::string& unit_cost = "") {
    const std::string base = book_base(book);
    const auto created = client.post(base + "/items", book.owner, "item",
                                     nlohmann::json{{"item_type", "inventory"}, {"code", code}, {"name", name}}.dump());
    if (created.first != 201) throw std::runtime_error("item failed: " + created.second);
    nlohmann::json item = nlohmann::json::parse(created.second);
    if (quantity == 0) return item;
    const auto received = client.post(
        base + "/items/" + code + ":receive", book.owner, "stock",
        nlohmann::json{{"quantity", quantity}, {"unit_cost", unit_cost}, {"adjustment_date", "2024-01-15"}}.dump());
    if (received.first != 200) throw std::runtime_error("stock receipt failed: " + received.second);
    return item;
}

// `count` creates of body(i) at base + path, warming the server's pool and statement caches;
// each must answer 201.
inline void warm_up(KeepAliveClient& client, const BenchBook& book, const std::string& path, int count,
                    const std::function<nlohmann::json(int)>& body) {
    for (int i = 0; i < count; ++i)
        created_id(client.post(book_base(book) + path, book.owner, "warm-" + std::to_string(i), body(i).dump()),
                   "warm-up write");
}

// The id of the book's account with that code.
inline std::string account_id_by_code(KeepAliveClient& client, const BenchBook& book, const std::string& code) {
    const nlohmann::json listed =
        nlohmann::json::parse(client.get(book_base(book) + "/accounts?limit=500", book.owner).second);
    for (const nlohmann::json& item : listed["items"])
        if (item["code"] == code) return item["id"];
    throw std::runtime_error("no account " + code);
}

// An invoice or bill of three lines: one selling or receiving `item` at `unit_price`, one
// taxed with `tax_code`, one plain whose amount varies with n. `party` is the counterparty
// member ("customer_id" or "vendor_id").
inline nlohmann::json three_line_document(const std::string& party, const std::string& party_id,
                                          const std::string& item, const std::string& unit_price,
                                          const std::string& tax_code, int n) {
    using nlohmann::json;
    return json{{party, party_id},
                {"issue_date", "2024-02-02"},
                {"due_date", "2024-03-04"},
                {"currency", "USD"},
                {"lines", json::array({{{"item_id", item}, {"quantity", 1 + n % 5}, {"unit_price", unit_price}},
                                       {{"description", "Setup fee"}, {"amount_total", "80.00"}, {"tax_code_id", tax_code}},
                                       {{"description", "Freight"}, {"amount_total", std::to_string(10 + n % 40) + ".25"}}})}};
}

}  // namespace corvane::bench
