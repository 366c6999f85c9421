/*
 * Calls route handlers directly, without a server or router, so a test sees the status and JSON a
 * handler returns or the error it throws. The constructor seeds tokens, grants, a company and the
 * book b1; tests add rows with the helpers and send requests through call, which folds both
 * outcomes into one Answer. Seeding, handler and assertions share one database, the handler
 * reaching it through the request state. googletest builds a new fixture object for each test, so
 * rows and the key counter do not carry over.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "http/message.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

// A database with one company, tokens of the three kinds (owner, maker, approver, each
// with its own principal) and helpers to seed books and policy versions and to call a
// handler in process the way the router would.

namespace corvane::testing {

inline constexpr const char* kOwnerSecret = "owner-secret";
inline constexpr const char* kMakerSecret = "maker-secret";
inline constexpr const char* kApproverSecret = "approver-secret";

struct Answer {
    int status = 0;
    nlohmann::json body;
    // The contains check must come first, because operator[] on a const json requires the key to
    // exist. Without an error object the result is an empty string.
    std::string code() const { return body.contains("error") ? body["error"].value("code", "") : ""; }
    std::string message() const { return body.contains("error") ? body["error"].value("message", "") : ""; }
};

// googletest finds this by argument-dependent lookup, so a failed check can stream the whole
// answer with "<< answer".
inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << answer.status << " " << answer.body.dump();
}

using Handler = HttpResponse (*)(Request&);

class PolicyBookTest : public ::testing::Test {
protected:
    PolicyBookTest() {
        // Only the owner token lists admin, which the test of policy creation with the maker token
        // depends on.
        db.insert_token("owner", kOwnerSecret, "read,draft_write,post,admin", "maker,approver,admin", "p-owner");
        db.insert_token("maker", kMakerSecret, "read,draft_write,post", "maker", "p-maker");
        db.insert_token("approver", kApproverSecret, "read,post", "approver", "p-approver");
        // The maker principal gets no approval grant here; a test that needs one adds it.
        grant("p-owner", "*");
        grant("p-approver", "*");
        db.conn->exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't')");
        add_book("b1", "standard");
    }

    void add_book(const std::string& id, const std::string& approval_level) {
        // ?1 is used three times, so id, code and name of a seeded book are the same text.
        auto insert = db.conn->prepare(R"(
            INSERT INTO books (id, company_id, code, name, approval_level, status, created_at, updated_at)
            VALUES (?1, 'c1', ?1, ?1, ?2, 'active', 't', 't'))");
        insert.bind_all(id, approval_level);
        insert.run();
    }

    void grant(const std::string& principal, const std::string& scope, const std::string& status = "active") {
        auto insert = db.conn->prepare(R"(
            INSERT INTO approval_grants (id, principal_id, scope, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, 't', 't'))");
        insert.bind_all(crypto::uuid_v4(), principal, scope, status);
        insert.run();
    }

    // Writes the row directly, with no overlap check and no audit row. An empty to is stored as
    // NULL, an open end, and currency fills both currency columns.
    void add_policy(const std::string& id, const std::string& book, const std::string& from,
                    const std::optional<std::string>& to, const std::string& created_at = "2024-01-01T00:00:00.000Z",
                    const std::string& currency = "USD") {
        auto insert = db.conn->prepare(R"(
            INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis, functional_currency,
                                       presentation_currency, scale, rounding_mode, fiscal_year_start_month,
                                       year_close_mode, tax_mode, created_at)
            VALUES (?1, ?2, ?3, ?4, 'accrual', ?6, ?6, 2, 'half_up', 1, 'closing_entries', 'exclusive', ?5))");
        insert.bind_all(id, book, from, to, created_at, currency);
        insert.run();
    }

    // One request through the handler; an ApiError becomes its status and error body.
    Answer call(Handler handler, const std::string& method, std::vector<std::pair<std::string, std::string>> params,
                std::optional<nlohmann::json> body = std::nullopt, const std::string& secret = kOwnerSecret,
                HeaderList extra_headers = {}, const std::string& query = "") {
        Request req;
        req.method = method;
        req.state = db.state.get();
        req.query = query;
        req.params = std::move(params);
        req.headers = {{"Authorization", "Bearer " + secret}};
        // The counter gives key-1, key-2 and so on, so two equal writes in one test never share a
        // key. GET requests carry none.
        if (method != "GET") req.headers.emplace_back("Idempotency-Key", "key-" + std::to_string(++next_key_));
        for (auto& header : extra_headers) req.headers.push_back(std::move(header));
        req.json_body = std::move(body);
        // Only ApiError is turned into an answer; another exception, including a JSON parse
        // failure, escapes and fails the test.
        try {
            HttpResponse response = handler(req);
            return {response.status, nlohmann::json::parse(response.body)};
        } catch (const ApiError& error) {
            return {error.status(), nlohmann::json::parse(error.body())};
        }
    }

    int64_t count(const std::string& sql) { return db.count(sql); }

    FrameDatabase db;

private:
    int next_key_ = 0;
};

}  // namespace corvane::testing
