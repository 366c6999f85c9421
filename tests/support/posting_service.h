#pragma once

// The real binary on a runtime folder of the test's choosing (a small file system of its
// own, say), and a book made through the routes that takes four-line journal entries, for
// what the service keeps through a power cut, a full disk or thousands of writes. The book
// lives in the database, so a service started again on the same folder posts to it.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "support/test_server.h"

namespace corvane::testing {

class PostingService {
public:
    // `env` is added to the first process's environment (CORVANE_HOLD_AT, say).
    explicit PostingService(std::string runtime_dir, std::map<std::string, std::string> env = {})
        : runtime_dir_(std::move(runtime_dir)) {
        start(std::move(env));
    }

    // A new process on the same folder; the old one, if any, is killed first.
    void start(std::map<std::string, std::string> env = {}) {
        server_.reset();
        env["CORVANE_RUNTIME_DIR"] = runtime_dir_;
        env["CORVANE_BOOTSTRAP_TOKEN"] = kBootstrap;
        server_ = std::make_unique<TestServer>(TestServer::Options{std::move(env)});
    }
    // kill -9, and the process is waited for.
    void kill() { server_.reset(); }

    TestServer& server() const { return *server_; }
    std::string database_path() const { return runtime_dir_ + "/data/corvane.db"; }
    // The write-ahead log's length; 0 when there is none.
    std::uint64_t log_size() const {
        struct stat status {};
        return ::stat((database_path() + "-wal").c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size)
                                                                         : 0;
    }

    ClientResponse call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                        const std::string& key = "") const {
        std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + owner_}};
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        if (method != "GET") headers.emplace_back("Idempotency-Key", key.empty() ? next_key() : key);
        return server_->request(method, target, headers, body.is_null() ? "" : body.dump());
    }

    // The owner token, a company, a book with a USD policy and the fiscal year 2024, and
    // cash, bank, equity and sales accounts.
    void set_up_book() {
        const std::string token_body = R"({"label":"owner","principal_id":"owner","preset":"owner"})";
        const ClientResponse token = server_->request(
            "POST", "/api/settings/tokens",
            {{"Authorization", std::string("Bearer ") + kBootstrap}, {"Content-Type", "application/json"},
             {"Idempotency-Key", "owner-token"}},
            token_body);
        ASSERT_EQ(token.status, 201) << token.body;
        owner_ = nlohmann::json::parse(token.body)["secret"];
        const std::string company = created("/v1/companies", {{"name", "Durable Co"}});
        book_id_ = created("/v1/books", {{"company_id", company}, {"code", "DUR"}, {"name", "Durable"}});
        created(book() + "/policies",
                {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        created(book() + "/fiscal-years", {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        for (const auto& [name, type, side, category] :
             {std::tuple{"Cash", "asset", "debit", "cash"}, std::tuple{"Bank", "asset", "debit", "cash"},
              std::tuple{"Equity", "equity", "credit", "equity"}, std::tuple{"Sales", "revenue", "credit", "revenue"}})
            accounts_.push_back(created(book() + "/accounts", {{"name", name},
                                                               {"type", type},
                                                               {"normal_balance", side},
                                                               {"report_category", category}}));
    }

    std::string book() const { return "/v1/books/" + book_id_; }

    // Entry n: two debits and two credits of an amount that depends on n.
    nlohmann::json entry(int n) const {
        const std::string amount = std::to_string(100 + n % 900) + ".25";
        auto line = [&](int account, const char* side) {
            return nlohmann::json{
                {"account_id", accounts_.at(account)}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
        };
        return {{"transaction_date", "2024-01-15"},
                {"posting_date", "2024-01-15"},
                {"source_type", "manual"},
                {"source_ref", "durable:" + std::to_string(n)},
                {"description", "Durable entry " + std::to_string(n)},
                {"lines", {line(0, "debit_source"), line(1, "debit_source"), line(2, "credit_source"),
                           line(3, "credit_source")}}};
    }

    ClientResponse post_entry(int n) const { return call("POST", book() + "/entries", entry(n), "entry-" + std::to_string(n)); }

private:
    static constexpr const char* kBootstrap = "durability-bootstrap-token";

    static std::string next_key() {
        static std::atomic<int> next{0};
        return "durable-" + std::to_string(++next);
    }

    std::string created(const std::string& target, const nlohmann::json& body) const {
        const ClientResponse response = call("POST", target, body);
        EXPECT_EQ(response.status, 201) << target << ": " << response.body;
        return response.status == 201 ? nlohmann::json::parse(response.body)["id"].get<std::string>() : "";
    }

    std::string runtime_dir_;
    std::unique_ptr<TestServer> server_;
    std::string owner_;
    std::string book_id_;
    std::vector<std::string> accounts_;
};

}  // namespace corvane::testing
