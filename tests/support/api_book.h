#pragma once
// A book built through the routes for end-to-end tests of what sits on the ledger: an owner
// token, a company, a book with one policy and fiscal years, then accounts, dimensions and
// posted entries made with the same calls a client makes.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"

namespace corvane::testing {

class ApiBook {
public:
    // `code` names the book and the token's principal; `scale` and `currency` are the policy's.
    // The service takes a book code once: a code this program gave a book before gets a count
    // after it, so that a test run again in one program makes its book anew.
    ApiBook(const std::string& requested_code, int scale, const std::string& policy_from,
            const std::vector<std::pair<std::string, std::string>>& fiscal_years, const std::string& currency = "USD")
        : code_(unused_code(requested_code)), token_(create_api_token("owner", "book-" + code_)) {
        const std::string& code = code_;
        const std::string company = created("/v1/companies", {{"name", code + " Co"}})["id"];
        base_ = "/v1/books/" + created("/v1/books", {{"company_id", company},
                                                      {"code", code},
                                                      {"name", code},
                                                      {"approval_level", "light"}})["id"]
                                   .get<std::string>();
        created(base_ + "/policies", {{"effective_from", policy_from},
                                      {"functional_currency", currency},
                                      {"presentation_currency", currency},
                                      {"scale", scale}});
        for (const auto& [start, end] : fiscal_years)
            created(base_ + "/fiscal-years", {{"start_date", start}, {"end_date", end}});
    }

    const std::string& token() const { return token_; }
    const std::string& base() const { return base_; }

    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& category) {
        const bool debit_normal = type == "asset" || type == "expense";
        return created(base_ + "/accounts", {{"code", code},
                                             {"name", name},
                                             {"type", type},
                                             {"normal_balance", debit_normal ? "debit" : "credit"},
                                             {"report_category", category}})["id"];
    }

    std::string dimension(const std::string& name) { return created(base_ + "/dimensions", {{"name", name}})["id"]; }

    std::string dimension_value(const std::string& dimension_id, const std::string& name) {
        return created(base_ + "/dimensions/" + dimension_id + "/values", {{"name", name}})["id"];
    }

    // Creates the entries as drafts in one batch; their ids in order.
    std::vector<std::string> create_drafts(const std::vector<nlohmann::json>& entries) {
        const nlohmann::json batch = created(base_ + "/entries:batchCreate", {{"items", entries}});
        std::vector<std::string> ids;
        for (const auto& item : batch["items"]) ids.push_back(item["id"]);
        return ids;
    }

    // Creates and posts the entries in one batch each; the posted entries in order.
    std::vector<nlohmann::json> post(const std::vector<nlohmann::json>& entries) {
        const ClientResponse posted =
            call_json("POST", base_ + "/entries:batchPost", token_, {{"entry_ids", create_drafts(entries)}});
        EXPECT_EQ(posted.status, 200) << posted.body;
        return posted.status == 200 ? body_of(posted)["items"].get<std::vector<nlohmann::json>>()
                                    : std::vector<nlohmann::json>{};
    }

    // The reversing entry.
    nlohmann::json reverse(const std::string& entry_id, const std::string& date) {
        const ClientResponse reversal =
            call_json("POST", base_ + "/entries/" + entry_id + ":reverse", token_, {{"reversal_date", date}});
        EXPECT_EQ(reversal.status, 200) << reversal.body;
        return body_of(reversal);
    }

    ClientResponse get(const std::string& path_and_query) const {
        return call_json("GET", base_ + path_and_query, token_);
    }

    // A 200 answer's body; any other answer fails the test.
    nlohmann::json get_ok(const std::string& path_and_query) const {
        const ClientResponse response = get(path_and_query);
        EXPECT_EQ(response.status, 200) << path_and_query << ": " << response.body;
        return response.status == 200 ? body_of(response) : nlohmann::json();
    }

private:
    static std::string unused_code(const std::string& code) {
        static std::mutex mutex;
        static std::map<std::string, int> taken;
        std::lock_guard lock(mutex);
        const int times = ++taken[code];
        return times == 1 ? code : code + "-" + std::to_string(times);
    }

    nlohmann::json created(const std::string& target, const nlohmann::json& payload) {
        return post_created(target, token_, payload);
    }

    std::string code_;
    std::string token_;
    std::string base_;
};

// A journal entry payload of lines {account, debit, credit} in one currency and rate.
inline nlohmann::json entry_payload(const std::string& date, const std::string& description,
                                    const std::vector<nlohmann::json>& lines) {
    return {{"transaction_date", date},
            {"posting_date", date},
            {"source_ref", "test:" + date},
            {"source_type", "manual"},
            {"description", description},
            {"lines", lines}};
}

inline nlohmann::json line_payload(const std::string& account, const std::string& debit, const std::string& credit,
                                   const std::string& currency = "USD", const std::string& rate = "1") {
    nlohmann::json line = {{"account_id", account}, {"source_currency", currency}, {"exchange_rate", rate}};
    if (debit != "0") line["debit_source"] = debit;
    if (credit != "0") line["credit_source"] = credit;
    return line;
}

}  // namespace corvane::testing
