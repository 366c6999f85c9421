#pragma once

// A book made through the routes for benchmarks against the real binary: an owner token
// enrolled with the bootstrap token, a company, a book with a USD policy, the fiscal year
// 2024 with its periods, and four accounts (cash, bank, equity, sales).

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "support/bench_http.h"

namespace corvane::bench {

struct BenchBook {
    std::string owner;                  // the owner token's secret
    std::string book_id;
    std::vector<std::string> accounts;  // cash, bank, equity, sales
};

// The id of a 201 answer; anything else throws, naming `what`.
inline std::string created_id(const std::pair<int, std::string>& answer, const char* what) {
    if (answer.first != 201) throw std::runtime_error(std::string(what) + " failed: " + answer.second);
    return nlohmann::json::parse(answer.second)["id"];
}

// The book's own members; an empty approval level keeps the service's default.
struct BookOptions {
    std::string code = "BENCH";
    std::string name = "Bench";
    std::string approval_level;
};

inline BenchBook set_up_book(KeepAliveClient& client, const std::string& bootstrap, const BookOptions& options = {}) {
    using nlohmann::json;
    BenchBook book;
    auto enrolled = client.post("/api/settings/tokens", bootstrap, "enrol",
                                R"({"label":"bench owner","principal_id":"bench","preset":"owner"})");
    if (enrolled.first != 201) throw std::runtime_error("enrolment failed: " + enrolled.second);
    book.owner = json::parse(enrolled.second)["secret"];
    const std::string company =
        created_id(client.post("/v1/companies", book.owner, "company", R"({"name":"Bench Co"})"), "company");
    json book_body{{"company_id", company}, {"code", options.code}, {"name", options.name}};
    if (!options.approval_level.empty()) book_body["approval_level"] = options.approval_level;
    book.book_id = created_id(client.post("/v1/books", book.owner, "book", book_body.dump()), "book");
    const std::string base = "/v1/books/" + book.book_id;
    created_id(client.post(base + "/policies", book.owner, "policy",
                           R"({"effective_from":"2024-01-01","functional_currency":"USD","presentation_currency":"USD"})"),
               "policy");
    created_id(client.post(base + "/fiscal-years", book.owner, "year",
                           R"({"start_date":"2024-01-01","end_date":"2024-12-31"})"),
               "fiscal year");
    const char* accounts[][4] = {{"Cash", "asset", "debit", "cash"},
                                 {"Bank", "asset", "debit", "cash"},
                                 {"Equity", "equity", "credit", "equity"},
                                 {"Sales", "revenue", "credit", "revenue"}};
    for (const auto& a : accounts)
        book.accounts.push_back(created_id(
            client.post(base + "/accounts", book.owner, std::string("account-") + a[0],
                        json{{"name", a[0]}, {"type", a[1]}, {"normal_balance", a[2]}, {"report_category", a[3]}}.dump()),
            "account"));
    return book;
}

// One call with a fresh idempotency key on a raw keep-alive socket; anything but 2xx throws.
inline nlohmann::json call_json(int fd, const std::string& method, const std::string& target,
                                const std::string& token, const nlohmann::json& body = nullptr) {
    std::string buffer;
    HttpAnswer answer = round_trip(
        fd, request_text(method, target, token, body.is_null() ? "" : body.dump(), crypto::uuid_v4()), buffer);
    if (answer.status / 100 != 2) throw std::runtime_error(target + ": " + answer.body);
    return nlohmann::json::parse(answer.body);
}

// Just an owner token, a company and a book, for benchmarks that seed the rest themselves.
inline BenchBook create_bench_book(int fd, const std::string& bootstrap) {
    BenchBook book;
    book.owner = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                           {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
    const nlohmann::json company = call_json(fd, "POST", "/v1/companies", book.owner, {{"name", "Bench Co"}});
    book.book_id = call_json(fd, "POST", "/v1/books", book.owner,
                             {{"company_id", company["id"]}, {"name", "Bench"}})["id"];
    return book;
}

// An owner's token and a USD book of 2024 made through the routes, its policy at `scale`
// (the default without one): the token's secret and the book's id.
inline std::pair<std::string, std::string> make_bench_book(int fd, const std::string& bootstrap,
                                                           std::optional<int> scale = std::nullopt) {
    const std::string owner = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                                        {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
    const nlohmann::json company = call_json(fd, "POST", "/v1/companies", owner, {{"name", "Bench Co"}});
    const std::string book_id = call_json(fd, "POST", "/v1/books", owner,
                                          {{"company_id", company["id"]}, {"name", "Bench"}, {"approval_level", "light"}})["id"];
    const std::string base = "/v1/books/" + book_id;
    nlohmann::json policy = {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}};
    if (scale) policy["scale"] = *scale;
    call_json(fd, "POST", base + "/policies", owner, policy);
    call_json(fd, "POST", base + "/fiscal-years", owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    return {owner, book_id};
}

}  // namespace corvane::bench
