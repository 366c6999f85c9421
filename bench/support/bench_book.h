#pragma once

// A book to benchmark against, made over HTTP on one keep-alive connection: an owner
// token from the bootstrap token, a company and a book.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "support/bench_http.h"

namespace corvane::bench {

// One call with a fresh idempotency key; anything but 2xx throws.
inline nlohmann::json call_json(int fd, const std::string& method, const std::string& target,
                                const std::string& token, const nlohmann::json& body = nullptr) {
    std::string buffer;
    HttpAnswer answer = round_trip(
        fd, request_text(method, target, token, body.is_null() ? "" : body.dump(), crypto::uuid_v4()), buffer);
    if (answer.status / 100 != 2) throw std::runtime_error(target + ": " + answer.body);
    return nlohmann::json::parse(answer.body);
}

struct BenchBook {
    std::string token;  // an owner token
    std::string book_id;
};

inline BenchBook create_bench_book(int fd, const std::string& bootstrap) {
    BenchBook book;
    book.token = call_json(fd, "POST", "/api/settings/tokens", bootstrap,
                           {{"label", "bench"}, {"principal_id", "bench-owner"}, {"preset", "owner"}})["secret"];
    const nlohmann::json company = call_json(fd, "POST", "/v1/companies", book.token, {{"name", "Bench Co"}});
    book.book_id = call_json(fd, "POST", "/v1/books", book.token,
                             {{"company_id", company["id"]}, {"name", "Bench"}})["id"];
    return book;
}

}  // namespace corvane::bench
