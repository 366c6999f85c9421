#pragma once

// What end-to-end tests of posting routes share: a book ready for postings, made through
// the routes, and a connection of their own to the shared server's database file for
// fixtures the routes cannot make and for reading what a route stored.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/sqlite.h"

#include "support/api_client.h"

namespace corvane::testing {

// The shared server's database, foreign keys on, waiting out the server's writes.
inline std::unique_ptr<db::Connection> open_shared_database() {
    auto conn = std::make_unique<db::Connection>(shared_server().runtime_dir() + "/data/corvane.db");
    conn->exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
    return conn;
}

struct PolicyBook {
    std::string book_id;
    nlohmann::json policy;  // as created
};

// The company, the book at the approval level and a policy in `currency` from January 1 of
// the year, at `scale` (the policy's default when none), without a fiscal year.
inline PolicyBook create_policy_book(const std::string& token, const std::string& code, int year,
                                     const std::string& approval_level = "light", const std::string& currency = "USD",
                                     std::optional<int> scale = std::nullopt) {
    const std::string company = post_created("/v1/companies", token, {{"name", code + " Co"}})["id"];
    const std::string book = post_created("/v1/books", token,
                                          {{"company_id", company},
                                           {"code", code},
                                           {"name", code},
                                           {"approval_level", approval_level}})["id"];
    nlohmann::json policy = {{"effective_from", std::to_string(year) + "-01-01"},
                             {"functional_currency", currency},
                             {"presentation_currency", currency}};
    if (scale) policy["scale"] = *scale;
    return {book, post_created("/v1/books/" + book + "/policies", token, policy)};
}

// A policy book with that fiscal year and its monthly periods; the new book's id.
inline std::string create_posting_book(const std::string& token, const std::string& code, int year,
                                       const std::string& approval_level = "light",
                                       const std::string& currency = "USD", std::optional<int> scale = std::nullopt) {
    const std::string book = create_policy_book(token, code, year, approval_level, currency, scale).book_id;
    post_created("/v1/books/" + book + "/fiscal-years", token,
                 {{"start_date", std::to_string(year) + "-01-01"}, {"end_date", std::to_string(year) + "-12-31"}});
    return book;
}

// An account of the book at `base` ("/v1/books/{id}") made through the account route; its id.
inline std::string create_book_account(const std::string& base, const std::string& code, const std::string& name,
                                       const std::string& type, const std::string& normal_balance,
                                       const std::string& category) {
    return post_created(base + "/accounts", owner(),
                        {{"code", code},
                         {"name", name},
                         {"type", type},
                         {"normal_balance", normal_balance},
                         {"report_category", category}})["id"];
}

// A tax code of the book at base at `rate`: a "sales" code posts to `account_id` as its
// payable, a "purchase" code as its receivable; its id.
inline std::string create_book_tax_code(const std::string& base, const std::string& token, const std::string& code,
                                        const std::string& name, const std::string& rate, const std::string& direction,
                                        const std::string& account_id) {
    return post_created(base + "/tax-codes", token,
                        {{"code", code},
                         {"name", name},
                         {"rate", rate},
                         {"direction", direction},
                         {direction == "sales" ? "tax_payable_account_id" : "tax_receivable_account_id", account_id}})["id"];
}

}  // namespace corvane::testing
