#pragma once
// A book kept at a given scale (0 to 6 places) from 2026, in dollars unless another currency
// is named, made through the routes, for end-to-end tests that run the same requests at
// several scales and read back what each document kept and its entry posted.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"

namespace corvane::testing {

class ScaledBook {
public:
    ScaledBook(const std::string& prefix, int scale, const std::string& currency = "USD")
        : scale_(scale),
          book_(prefix + "-" + std::to_string(++books_), scale, "2026-01-01", {{"2026-01-01", "2026-12-31"}},
                currency) {}

    ApiBook& book() { return book_; }
    const ApiBook& book() const { return book_; }
    const std::string& base() const { return book_.base(); }
    int scale() const { return scale_; }

    nlohmann::json created(const std::string& path, const nlohmann::json& payload) const {
        return post_created(base() + path, book_.token(), payload);
    }
    ClientResponse post(const std::string& path, const nlohmann::json& payload) const {
        return call_json("POST", base() + path, book_.token(), payload);
    }
    // A 200 answer's body; any other answer fails the test.
    nlohmann::json acted(const std::string& path, const nlohmann::json& payload) const {
        const ClientResponse response = post(path, payload);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return response.status == 200 ? body_of(response) : nlohmann::json();
    }
    nlohmann::json get(const std::string& path) const { return book_.get_ok(path); }

    // The entry's lines as "Dr|Cr code amount", in line order.
    std::vector<std::string> layout(const nlohmann::json& entry_id) const {
        return book_entry_layout(base(), get("/entries/" + entry_id.get<std::string>()));
    }
    std::vector<std::string> newest_layout() const {
        return layout(get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"]);
    }
    // Debit less credit of the accounts, functional, written at the book's scale.
    std::vector<std::string> balances(const std::vector<std::string>& codes) const {
        return book_balances(base(), codes, static_cast<std::uint32_t>(scale_));
    }

private:
    static inline int books_ = 0;
    int scale_;
    ApiBook book_;
};

// The name of a case of a table over scales: "scale0", "scale1", ...
template <class ScaleCase>
std::string scale_case_name(const ::testing::TestParamInfo<ScaleCase>& info) {
    return "scale" + std::to_string(info.param.scale);
}

}  // namespace corvane::testing
