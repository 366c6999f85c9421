// Fiscal years, periods and close runs seen from outside: the real binary, tokens made
// through the token routes, a book with a policy, a broken fiscal year, a close, a
// reopen through dual control and the deletion of the year.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::create_api_token;
using corvane::testing::create_policy_book;
using corvane::testing::error_code_of;
using corvane::testing::fresh_idempotency_key;
using nlohmann::json;
using corvane::testing::server;

TEST(FiscalPeriodsEndToEnd, ABrokenYearIsCutIntoThirteenPeriodsClosedReopenedAndDeleted) {
    // Three tokens take part because a reopen needs an approval from someone else: the maker opens
    // the request, the approver approves it and the owner carries out the reopen.
    const std::string owner = create_api_token("owner", "periods-e2e-owner");
    const std::string maker = create_api_token("bookkeeper", "periods-e2e-maker");
    const std::string approver = create_api_token("approver", "periods-e2e-approver");

    const std::string base = "/v1/books/" + create_policy_book(owner, "PERIODS", 2024, "light", "usd").book_id;

    // The blanks around the start date are deliberate input; the created year must hold the
    // trimmed date.
    const json year_body = {{"start_date", " 2024-03-15 "}, {"end_date", "2025-03-14"}};
    // The key is kept in a variable because the same request is sent twice with it. The second
    // call must repeat the first answer, status and body alike; handled as a new request, the same
    // range would collide with the year just stored.
    const std::string year_key = fresh_idempotency_key();
    ClientResponse year = call_json("POST", base + "/fiscal-years", owner, year_body, year_key);
    ASSERT_EQ(year.status, 201) << year.body;
    const json fiscal_year = body_of(year);
    EXPECT_EQ(fiscal_year["start_date"], "2024-03-15");
    ClientResponse replay = call_json("POST", base + "/fiscal-years", owner, year_body, year_key);
    EXPECT_EQ(replay.status, 201);
    EXPECT_EQ(replay.body, year.body);
    // This range starts on 2025-03-14, the last day of the stored year. Both bounds are inclusive,
    // so one shared day is enough for an overlap.
    EXPECT_EQ(error_code_of(call_json("POST", base + "/fiscal-years", owner,
                                {{"start_date", "2025-03-14"}, {"end_date", "2025-12-31"}})),
              "FISCAL_YEAR_OVERLAP");
    const std::string year_id = fiscal_year["id"];
    ClientResponse detail = call_json("GET", base + "/fiscal-years/" + year_id, owner);
    EXPECT_EQ(detail.body, year.body);
    // The token is not valid, yet the answer is about the action suffix, so the shape of the
    // target is checked before the token.
    EXPECT_EQ(
        body_of(call_json("GET", base + "/fiscal-years/" + year_id + ":delete", "not-a-token"))["error"]["message"],
        "GET fiscal year route does not accept action suffix");

    ClientResponse periods = call_json("GET", base + "/periods", owner);
    ASSERT_EQ(periods.status, 200) << periods.body;
    const json items = body_of(periods)["items"];
    // The count is 17 days of March 2024, eleven whole months from April to February, and 14 days
    // of March 2025: 1 + 11 + 1 = 13.
    ASSERT_EQ(items.size(), 13u);
    EXPECT_EQ(items[0]["start_date"], "2024-03-15");
    EXPECT_EQ(items[0]["end_date"], "2024-03-31");
    // Index 0 is the part month of March 2024, so index 11 is February 2025, which has 28 days.
    EXPECT_EQ(items[11]["start_date"], "2025-02-01");
    EXPECT_EQ(items[11]["end_date"], "2025-02-28");
    EXPECT_EQ(items[12]["end_date"], "2025-03-14");
    const std::string first = items[0]["id"];

    // A light book closes on its own say-so; the close leaves a run with the checklist.
    ClientResponse closed = call_json("POST", base + "/periods/" + first + ":close", owner,
                                      {{"checklist", {{"bank", "done"}}}}, "", "closer-bot");
    ASSERT_EQ(closed.status, 200) << closed.body;
    // The name given as the last argument of the call is what the period records, and the run
    // repeats it as signed_off_by.
    EXPECT_EQ(body_of(closed)["closed_by"], "closer-bot");
    ClientResponse runs = call_json("GET", base + "/close-runs", owner);
    ASSERT_EQ(runs.status, 200) << runs.body;
    ASSERT_EQ(body_of(runs)["items"].size(), 1u);
    const json run = body_of(runs)["items"][0];
    EXPECT_EQ(run["checklist"], json({{"bank", "done"}}));
    EXPECT_EQ(run["signed_off_by"], "closer-bot");
    // Period and run share one timestamp, so a close is a single instant wherever it is read.
    EXPECT_EQ(run["signed_off_at"], body_of(closed)["closed_at"]);
    EXPECT_EQ(body_of(call_json("GET", base + "/close-runs/" + run["id"].get<std::string>(), owner)), run);

    // Reopening always needs a request that someone else approved.
    const json reopen_body = {{"reason", "late bill"}};
    EXPECT_EQ(
        body_of(call_json("POST", base + "/periods/" + first + ":reopen", owner, reopen_body))["error"]["message"],
        "approval_id is required");
    // The request carries the reopen body without approval_id, since that id exists only once the
    // request has been made. The reopen later sends the same body plus the id, and the match must
    // hold in spite of the extra member.
    ClientResponse opened = call_json(
        "POST", base + "/approvals", maker,
        {{"action", "period.reopen"}, {"target_id", first}, {"request_payload", reopen_body}}, "", "maker-bot");
    ASSERT_EQ(opened.status, 201) << opened.body;
    const std::string approval_id = body_of(opened)["id"];
    // Both the token and the actor name differ from those that opened the request.
    ASSERT_EQ(
        call_json("POST", base + "/approvals/" + approval_id + ":approve", approver, json::object(), "", "approver-bot")
            .status,
        200);
    // Everything except approval_id must stay as it was approved, so the body is copied and only
    // the id is added.
    json with_approval = reopen_body;
    with_approval["approval_id"] = approval_id;
    ClientResponse reopened = call_json("POST", base + "/periods/" + first + ":reopen", owner, with_approval);
    ASSERT_EQ(reopened.status, 200) << reopened.body;
    EXPECT_EQ(body_of(reopened)["status"], "open");
    EXPECT_TRUE(body_of(reopened)["closed_at"].is_null());
    // Reading the period again must give the same document as the reopen returned, which shows
    // that the answer reflects the stored row.
    EXPECT_EQ(body_of(call_json("GET", base + "/periods/" + first, owner)), body_of(reopened));

    // The year can go now although one of its periods was closed before. The run left by that
    // close still exists at this point and has to disappear with its period.
    ClientResponse deleted = call_json("POST", base + "/fiscal-years/" + year_id + ":delete", owner, json::object());
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(body_of(deleted)["deleted_period_count"], 13);
    // With the year gone the book still answers, with empty lists rather than errors; only the
    // year itself is reported as not found.
    EXPECT_EQ(body_of(call_json("GET", base + "/periods", owner))["items"], json::array());
    EXPECT_EQ(body_of(call_json("GET", base + "/close-runs", owner))["items"], json::array());
    EXPECT_EQ(error_code_of(call_json("GET", base + "/fiscal-years/" + year_id, owner)), "FISCAL_YEAR_NOT_FOUND");
}
