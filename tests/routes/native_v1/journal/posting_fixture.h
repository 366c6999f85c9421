#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_fixture.h"

// The journal book of journal_fixture.h with the steps of posting and reversing at hand:
// every call runs as its own request (its own X-Request-Id) inside a transaction of its
// own, the way a write request does, and route handlers are called in-process.

namespace corvane::testing {

class PostingBook : public JournalBook {
public:
    explicit PostingBook(int scale = 2) : JournalBook(scale) { conn().exec("PRAGMA busy_timeout = 5000;"); }

    // The headers of one request of the writer token.
    HeaderList request(const std::string& request_id) {
        return {{"Authorization", "Bearer journal-writer"}, {"X-Request-Id", request_id}, {"X-Agent-Id", "tester"}};
    }
    HeaderList next_request() { return request("req-" + std::to_string(++requests_)); }

    void set_approval_level(const std::string& level) {
        auto update = conn().prepare("UPDATE books SET approval_level = ?1 WHERE id = 'b1'");
        update.bind(1, level);
        update.run();
    }

    // Runs `work` in one committed transaction; an ApiError rolls it back and is rethrown.
    template <typename Work>
    auto in_request(Work&& work) {
        // IMMEDIATE, as the write frame's: a read that turns into a write fails at once when
        // the pool's idle truncation started the log over in between.
        db::Transaction tx(conn(), db::Transaction::Mode::Immediate);
        auto result = work(next_request());
        // As the write frame does: a read the work left mid-step (a cached look-up) would
        // keep this connection's snapshot open after the commit, and its next write would
        // fail at once once the pool's idle truncation started the log over.
        conn().reset_statements();
        tx.commit();
        return result;
    }

    std::string create_draft(nlohmann::json payload = balanced_entry()) {
        return in_request([&](const HeaderList& headers) {
            return create_draft_entry(conn(), "b1", payload, headers)["id"].get<std::string>();
        });
    }

    std::string create_posted(nlohmann::json payload = balanced_entry()) {
        return in_request([&](const HeaderList& headers) {
            return create_posted_entry(conn(), "b1", payload, headers)["id"].get<std::string>();
        });
    }

    std::string text(const std::string& sql) { return conn().query_text(sql).value_or("<none>"); }
    int64_t count(const std::string& sql) { return conn().query_int64(sql).value_or(-1); }

    // One route call in-process, the way the router hands it over.
    HttpResponse call(HttpResponse (*handler)(Request&), const std::string& method,
                      std::vector<std::pair<std::string, std::string>> params,
                      std::optional<nlohmann::json> body = std::nullopt, const std::string& key = "",
                      const std::string& query = "") {
        Request req;
        req.method = method;
        req.state = db.state.get();
        req.params = std::move(params);
        req.query = query;
        req.headers = {{"Authorization", "Bearer journal-writer"}};
        req.headers.emplace_back("Idempotency-Key", key.empty() ? "key-" + std::to_string(++requests_) : key);
        req.json_body = std::move(body);
        return handler(req);
    }

private:
    int requests_ = 0;
};

// The body of a response as JSON.
inline nlohmann::json json_of(const HttpResponse& response) { return nlohmann::json::parse(response.body); }

}  // namespace corvane::testing
