// A gated write retried with its Idempotency-Key after a restore: the restore empties the
// stored answers but keeps the approval consumptions its first run left under the request id
// that the key gives, so the retry runs again under that id. It is answered as a request
// with a new key is, against the restored state, never with a clash of those rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/api_client.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::BackupServer;
using testing::body_of;
using testing::ClientResponse;

std::string created_id(BackupServer& server, const std::string& target, const json& body) {
    const ClientResponse created = server.call("POST", target, body);
    EXPECT_EQ(created.status, 201) << target << ": " << created.body;
    return body_of(created).value("id", "");
}

TEST(ApprovalRetryAfterRestore, AWriteRetriedWithItsKeyIsAnsweredAsANewOneAgainstTheRestoredState) {
    BackupServer server;
    // A light book approves posting, batches and reversals by itself: each write leaves its
    // consumption rows under "idem:" and its key.
    const std::string company = server.create_company("Retry Holdings");
    const std::string book = created_id(server, "/v1/books",
                                        {{"company_id", company}, {"code", "RETRY"}, {"name", "Retry"},
                                         {"approval_level", "light"}});
    const std::string base = "/v1/books/" + book;
    created_id(server, base + "/policies",
               {{"effective_from", "2026-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
    created_id(server, base + "/fiscal-years", {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
    const auto account = [&](const char* code, const char* type, const char* side, const char* category) {
        return created_id(server, base + "/accounts",
                          {{"code", code}, {"name", code}, {"type", type}, {"normal_balance", side},
                           {"report_category", category}});
    };
    const std::string cash = account("1010", "asset", "debit", "cash"),
                      sales = account("4000", "revenue", "credit", "revenue");
    const auto draft = [&] {
        const auto line = [&](const std::string& id, const char* side) {
            return json{{"account_id", id}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, "25.00"}};
        };
        return created_id(server, base + "/entries",
                          {{"transaction_date", "2026-01-15"}, {"posting_date", "2026-01-15"},
                           {"source_ref", "manual:retry"}, {"source_type", "manual"}, {"description", "Retried"},
                           {"lines", {line(cash, "debit_source"), line(sales, "credit_source")}}});
    };
    const std::string single = draft(), first = draft(), second = draft(), reversed = draft();
    ASSERT_EQ(server.call("POST", base + "/entries/" + reversed + ":post", json::object()).status, 200);

    struct Case {
        const char* name;
        std::string target;
        json body;
        const char* code;
        const char* message;  // of the retry's refusal
    };
    const std::vector<Case> cases = {
        {":post", base + "/entries/" + single + ":post", json::object(), "VALIDATION_FAILED",
         "only draft entries can be posted"},
        {"entries:batchPost", base + "/entries:batchPost", {{"entry_ids", {first, second}}}, "VALIDATION_FAILED",
         "only draft entries can be posted"},
        {":reverse", base + "/entries/" + reversed + ":reverse", {{"reversal_date", "2026-01-20"}},
         "REVERSAL_NOT_ALLOWED", "only posted, unreversed entries may be reversed"},
    };
    for (const Case& c : cases) {
        const ClientResponse done = server.call("POST", c.target, c.body, std::string("retry ") + c.name);
        ASSERT_EQ(done.status, 200) << c.name << ": " << done.body;
    }
    const json backup = server.ok("POST", "/api/admin/backup");
    const ClientResponse restored = server.call("POST", "/api/admin/restore", {{"backup_id", backup["backup_id"]}});
    ASSERT_EQ(restored.status, 200) << restored.body;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& key : {std::string("retry ") + c.name, std::string("fresh")}) {
            SCOPED_TRACE(key);
            const ClientResponse again = server.call("POST", c.target, c.body, key);
            EXPECT_EQ(again.status, 400) << again.body;
            const json error = body_of(again)["error"];
            EXPECT_EQ(error["code"], c.code) << again.body;
            EXPECT_EQ(error["message"], c.message) << again.body;
        }
    }
    // The books are as the backup has them: every entry posted once, the reversed one reversed.
    for (const std::string& id : {single, first, second})
        EXPECT_EQ(body_of(server.call("GET", base + "/entries/" + id))["status"], "posted") << id;
    EXPECT_EQ(body_of(server.call("GET", base + "/entries/" + reversed))["status"], "reversed");
}

}  // namespace
}  // namespace corvane
