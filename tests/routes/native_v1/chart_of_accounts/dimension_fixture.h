/*
 * Builds a small two-book database and calls handlers against it without a server. DimensionBook
 * inserts the company, books, accounts and tokens on construction, and its helpers then add
 * dimensions, values and journal entries with raw SQL, so a test can set up states a route might
 * refuse. call_handler takes a handler and one of the two secrets, fills a Request by hand and
 * turns the response or a thrown ApiError into a HandlerAnswer. error_text then flattens that
 * answer into one comparable string.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http/message.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

// A book with rows written straight into the tables, for in-process tests of the
// dimension services and handlers on a real database.

namespace corvane::testing {

// Bearer secrets of the two tokens that DimensionBook inserts: one holds read and admin, the other
// read alone. A test picks its permissions by the secret it hands to call_handler.
inline constexpr const char* kAdminSecret = "dimension-admin";
inline constexpr const char* kReaderSecret = "dimension-reader";

class DimensionBook {
public:
    DimensionBook() {
        // Both books hold an account with code 1000 but under different ids, cash in b1 and cash2
        // in b2, so entries can be written in either book.
        db.conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
            VALUES ('cash', 'b1', '1000', 'Cash', 'asset', 'debit', 'current_asset', 't', 't'),
                   ('cash2', 'b2', '1000', 'Cash', 'asset', 'debit', 'current_asset', 't', 't');)");
        db.insert_token("admin", kAdminSecret, "read,admin");
        db.insert_token("reader", kReaderSecret, "read");
    }

    db::Connection& conn() { return *db.conn; }

    // The name is derived from the code, so PROJ is stored as "PROJ name"; expected values
    // elsewhere rely on that pattern. created_at also fills updated_at, and can be varied to test
    // ordering by time.
    void dimension(const std::string& id, const std::string& code, const std::string& status = "active",
                   const std::string& book = "b1", const std::string& created_at = "2024-01-01T00:00:00.000Z") {
        auto stmt = conn().prepare(R"(
            INSERT INTO dimensions (id, book_id, code, name, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?3 || ' name', ?4, ?5, ?5))");
        stmt.bind_all(id, book, code, status, created_at);
        stmt.run();
    }

    // The book is not taken from the dimension: for a dimension outside b1 the caller has to pass
    // the matching book as well.
    void value(const std::string& id, const std::string& dimension_id, const std::string& code,
               const std::string& status = "active", const std::string& book = "b1") {
        auto stmt = conn().prepare(R"(
            INSERT INTO dimension_values (id, book_id, dimension_id, code, name, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?4 || ' name', ?5, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))");
        stmt.bind_all(id, book, dimension_id, code, status);
        stmt.run();
    }

    // A draft entry of the book with one line per dimension_json text (NULL for none).
    void entry_with_lines(const std::string& entry_id, const std::vector<std::optional<std::string>>& lines,
                          const std::string& book = "b1", const std::string& status = "draft") {
        auto entry = conn().prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                         description, created_at, updated_at)
            VALUES (?1, ?2, ?3, '2024-01-01', '2024-01-01', 'manual', 'manual', 'e', 't', 't'))");
        entry.bind_all(entry_id, book, status);
        entry.run();
        // Lines are numbered from 1 in the order of the list, and the number becomes part of the
        // id: entry e1 with two texts gets the lines e1-1 and e1-2.
        int line_no = 0;
        for (const auto& text : lines) {
            ++line_no;
            auto line = conn().prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                           debit_source, credit_source, debit_functional, credit_functional,
                                           dimension_json)
                VALUES (?1, ?2, ?3, ?4, 'USD', '1', '1', '0', '1', '0', ?5))");
            // The account has to belong to the entry's book; any book other than b1 is given the
            // account of b2.
            line.bind_all(entry_id + "-" + std::to_string(line_no), entry_id, line_no, book == "b1" ? "cash" : "cash2",
                          text);
            line.run();
        }
    }

    FrameDatabase db;
};

// The answer of a handler called in-process: status and parsed body.
struct HandlerAnswer {
    int status = 0;
    nlohmann::json body;
};

// Calls a handler the way the router would: path parameters, headers, JSON body. An
// ApiError is rendered as the server renders it.
template <typename Handler>
HandlerAnswer call_handler(Handler handler, AppState& state, const std::string& method,
                           std::vector<std::pair<std::string, std::string>> params, const std::string& secret,
                           std::optional<nlohmann::json> body = std::nullopt, const std::string& key = "",
                           const std::string& query = "") {
    Request req;
    req.method = method;
    req.state = &state;
    req.params = std::move(params);
    req.query = query;
    req.headers = {{"Authorization", std::string("Bearer ") + secret}};
    // A write without an explicit key gets a fresh one per call, so two equal calls are not taken
    // for a repeat. Pass the same key twice to exercise replay.
    if (method != "GET")
        req.headers.emplace_back("Idempotency-Key", key.empty() ? crypto::uuid_v4() : key);
    req.json_body = std::move(body);
    // Only ApiError becomes an answer. Any other exception, including the parse error of a body
    // that is not JSON, leaves this function and fails the test.
    try {
        HttpResponse response = handler(req);
        return {response.status, nlohmann::json::parse(response.body)};
    } catch (const ApiError& e) {
        return {e.status(), nlohmann::json::parse(e.body())};
    }
}

// "status CODE: message [at field_path]" of an error answer, for one-line comparisons.
inline std::string error_text(const HandlerAnswer& answer) {
    // The absence of an "error" member decides success, not the status, so a created row reads
    // "201 ok".
    if (!answer.body.contains("error")) return std::to_string(answer.status) + " ok";
    const auto& error = answer.body["error"];
    std::string text = std::to_string(answer.status) + " " + error["code"].get<std::string>() + ": " +
                       error["message"].get<std::string>();
    // Only the first detail is shown, so an error with several reports one path.
    if (error.contains("details")) text += " at " + error["details"][0]["field_path"].get<std::string>();
    return text;
}

}  // namespace corvane::testing
