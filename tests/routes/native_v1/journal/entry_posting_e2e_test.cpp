// Posting, batches, reversal and reads of journal entries seen from outside: the real
// binary, an owner token, a book set up through its own routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using nlohmann::json;
using corvane::testing::created_id;
using corvane::testing::owner;

namespace {

// The error code is read only once the status matches, since a response with another status may
// carry no error object to index. Both checks print the body, so a failure shows what the server
// answered.
void expect_error(const ClientResponse& response, int status, const std::string& code) {
    EXPECT_EQ(response.status, status) << response.body;
    if (response.status == status) {
        EXPECT_EQ(body_of(response)["error"]["code"], code) << response.body;
    }
}

// The steps share one book and depend on their order: each posting draws the next number of the
// series, so a posting added in the middle shifts the JVN numbers expected after it.
TEST(EntryPostingE2E, DraftToPostedToReversedThroughTheRoutes) {
    const std::string company = created_id(call_json("POST", "/v1/companies", owner(), {{"name", "Posting Co"}}));
    const std::string base =
        "/v1/books/" +
        created_id(call_json(
            "POST", "/v1/books", owner(),
            {{"company_id", company}, {"code", "POST-E2E"}, {"name", "Posting"}, {"approval_level", "light"}}));
    // Policy and fiscal year both begin on 2024-01-01, so the January dates used below fall under
    // a policy and inside the year.
    created_id(call_json(
        "POST", base + "/policies", owner(),
        {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}}));
    ASSERT_EQ(
        call_json("POST", base + "/fiscal-years", owner(), {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}})
            .status,
        201);
    auto account = [&](const std::string& name, const std::string& type, const std::string& balance,
                       const std::string& category) {
        return created_id(
            call_json("POST", base + "/accounts", owner(),
                      {{"name", name}, {"type", type}, {"normal_balance", balance}, {"report_category", category}}));
    };
    const std::string cash = account("Cash", "asset", "debit", "cash");
    const std::string equity = account("Owner Equity", "equity", "credit", "equity");
    // Debit and credit lines take the same amount in USD at a rate of 1, so the entry balances
    // whatever the amount. No document_number is sent, which leaves the numbering to the posting.
    auto entry = [&](const std::string& date, const std::string& amount) {
        return json{
            {"transaction_date", date},
            {"posting_date", date},
            {"source_ref", "manual:" + date},
            {"source_type", "manual"},
            {"description", "Contribution"},
            {"lines",
             {{{"account_id", cash}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", amount}},
              {{"account_id", equity},
               {"source_currency", "USD"},
               {"exchange_rate", "1"},
               {"credit_source", amount}}}}};
    };

    // One draft posted by its action, read back by id and by number.
    const std::string draft = created_id(call_json("POST", base + "/entries", owner(), entry("2024-01-10", "250")));
    ClientResponse posted = call_json("POST", base + "/entries/" + draft + ":post", owner());
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["document_number"], "JVN-0001");
    EXPECT_EQ(body_of(posted)["status"], "posted");
    // Raw body text is compared, so the posting answer and both reads must render the entry
    // identically, down to field order.
    EXPECT_EQ(call_json("GET", base + "/entries/" + draft, owner()).body, posted.body);
    EXPECT_EQ(call_json("GET", base + "/documents/JVN-0001", owner()).body, posted.body);
    // Numbers are matched with their case: the lower-case form finds nothing.
    expect_error(call_json("GET", base + "/documents/jvn-0001", owner()), 404, "ENTRY_NOT_FOUND");
    // An action suffix under GET is a bad request; it is not looked up as an id, which would give
    // 404.
    expect_error(call_json("GET", base + "/entries/" + draft + ":post", owner()), 400, "VALIDATION_FAILED");

    // A batch of two drafts, posted all at once in request order.
    ClientResponse batch = call_json("POST", base + "/entries:batchCreate", owner(),
                                     {{"items", {entry("2024-01-11", "10"), entry("2024-01-12", "20")}}});
    ASSERT_EQ(batch.status, 201) << batch.body;
    const std::string first = body_of(batch)["items"][0]["id"], second = body_of(batch)["items"][1]["id"];
    // The third id was posted above, so the whole batch is refused. The numbers expected next show
    // that the two drafts ahead of it used none up.
    expect_error(call_json("POST", base + "/entries:batchPost", owner(), {{"entry_ids", {second, first, draft}}}), 400,
                 "VALIDATION_FAILED");
    ClientResponse batch_posted =
        call_json("POST", base + "/entries:batchPost", owner(), {{"entry_ids", {second, first}}});
    ASSERT_EQ(batch_posted.status, 200) << batch_posted.body;
    EXPECT_EQ(body_of(batch_posted)["items"][0]["document_number"], "JVN-0002");
    EXPECT_EQ(body_of(batch_posted)["items"][1]["document_number"], "JVN-0003");

    // Reversal: not before the original, then once only.
    expect_error(call_json("POST", base + "/entries/" + draft + ":reverse", owner(), {{"reversal_date", "2024-01-09"}}),
                 400, "REVERSAL_DATE_INVALID");
    ClientResponse reversal =
        call_json("POST", base + "/entries/" + draft + ":reverse", owner(), {{"reversal_date", "2024-01-31"}});
    ASSERT_EQ(reversal.status, 200) << reversal.body;
    EXPECT_EQ(body_of(reversal)["document_number"], "JVN-0004");
    EXPECT_EQ(body_of(reversal)["lines"][0]["credit_source"], "250.00");
    // The date is the one just accepted, so the refusal can only come from the entry being
    // reversed already.
    expect_error(call_json("POST", base + "/entries/" + draft + ":reverse", owner(), {{"reversal_date", "2024-01-31"}}),
                 400, "REVERSAL_NOT_ALLOWED");
    EXPECT_EQ(body_of(call_json("GET", base + "/entries/" + draft, owner()))["reversed_by_entry_id"],
              body_of(reversal)["id"]);

    // The list pages all four entries; the status filter narrows it.
    json all = body_of(call_json("GET", base + "/entries?limit=2", owner()));
    // The limit cuts the page, while total_count still counts the draft posted alone, the two of
    // the batch and the reversal.
    EXPECT_EQ(all["items"].size(), 2u);
    EXPECT_EQ(all["page"]["total_count"], 4);
    // The filter accepts the status in another case and finds the original entry; the reversing
    // entry itself does not count as reversed.
    json reversed = body_of(call_json("GET", base + "/entries?status=Reversed", owner()));
    ASSERT_EQ(reversed["items"].size(), 1u);
    EXPECT_EQ(reversed["items"][0]["id"], draft);
    expect_error(call_json("GET", base + "/entries?status=void", owner()), 400, "VALIDATION_FAILED");
}

}  // namespace
