// Dual control seen from outside: the real binary, tokens of three kinds made through the
// token routes, a book with a policy and a fiscal year, and one period soft-closed
// through a request that a maker opened and a second principal approved.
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

TEST(ApprovalsEndToEnd, MakerOpensApproverApprovesAndThePeriodSoftClosesOnce) {
    const std::string owner = create_api_token("owner", "approvals-e2e-owner");
    const std::string maker = create_api_token("bookkeeper", "approvals-e2e-maker");
    const std::string approver = create_api_token("approver", "approvals-e2e-approver");

    const auto book = create_policy_book(owner, "DUALCTL", 2024, "strict", "usd");
    const std::string base = "/v1/books/" + book.book_id;
    ClientResponse effective = call_json("GET", base + "/policies:effective?as_of=2024-05-01", maker);
    ASSERT_EQ(effective.status, 200) << effective.body;
    EXPECT_EQ(body_of(effective)["id"], book.policy["id"]);

    ClientResponse year =
        call_json("POST", base + "/fiscal-years", owner, {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    ASSERT_EQ(year.status, 201) << year.body;
    ClientResponse periods = call_json("GET", base + "/periods", owner);
    ASSERT_EQ(periods.status, 200) << periods.body;
    const std::string period_id = body_of(periods)["items"][0]["id"];

    // The maker binds the request to the exact body that will soft-close the period.
    const json close_body = {{"reason", "month end"}};
    ClientResponse opened = call_json(
        "POST", base + "/approvals", maker,
        {{"action", "soft-close"}, {"target_id", period_id}, {"request_payload", close_body}}, "", "maker-bot");
    ASSERT_EQ(opened.status, 201) << opened.body;
    const std::string approval_id = body_of(opened)["id"];
    EXPECT_EQ(body_of(opened)["action"], "period.soft_close");
    EXPECT_EQ(body_of(opened)["requested_by_principal_id"], "approvals-e2e-maker");

    // A maker cannot approve, and an owner cannot approve its own request whatever agent it names.
    ClientResponse by_maker =
        call_json("POST", base + "/approvals/" + approval_id + ":approve", maker, nullptr, "", "other");
    EXPECT_EQ(body_of(by_maker)["error"]["message"], "approver authority is required") << by_maker.body;
    ClientResponse own = call_json(
        "POST", base + "/approvals", owner,
        {{"action", "period.close"}, {"target_id", period_id}, {"request_payload", close_body}}, "", "owner-bot");
    ASSERT_EQ(own.status, 201) << own.body;
    ClientResponse self_approved =
        call_json("POST", base + "/approvals/" + body_of(own)["id"].get<std::string>() + ":approve", owner, nullptr, "",
                  "another-bot");
    EXPECT_EQ(self_approved.status, 400) << self_approved.body;
    EXPECT_EQ(error_code_of(self_approved), "DUAL_CONTROL_CONFLICT");

    // Presented before approval, the request is refused and the period stays open.
    json with_approval = close_body;
    with_approval["approval_id"] = approval_id;
    ClientResponse too_early = call_json("POST", base + "/periods/" + period_id + ":softClose", owner, with_approval);
    EXPECT_EQ(error_code_of(too_early), "APPROVAL_NOT_APPROVED") << too_early.body;

    const std::string approve_key = fresh_idempotency_key();
    ClientResponse approved = call_json("POST", base + "/approvals/" + approval_id + ":approve", approver,
                                        {{"reason", "looked at it"}}, approve_key, "approver-bot");
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(body_of(approved)["status"], "approved");
    EXPECT_EQ(body_of(approved)["approved_by_principal_id"], "approvals-e2e-approver");
    ClientResponse replayed = call_json("POST", base + "/approvals/" + approval_id + ":approve", approver,
                                        {{"reason", "looked at it"}}, approve_key, "approver-bot");
    EXPECT_EQ(replayed.status, 200);
    EXPECT_EQ(replayed.body, approved.body);

    // Another body than the approved one is refused; the approved one passes the guard once.
    ClientResponse other_body = call_json("POST", base + "/periods/" + period_id + ":softClose", owner,
                                          {{"reason", "other"}, {"approval_id", approval_id}});
    EXPECT_EQ(error_code_of(other_body), "APPROVAL_PAYLOAD_MISMATCH") << other_body.body;
    ClientResponse closed = call_json("POST", base + "/periods/" + period_id + ":softClose", owner, with_approval);
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(body_of(closed)["status"], "soft_closed");
    ClientResponse again = call_json("POST", base + "/periods/" + period_id + ":softClose", owner, with_approval);
    EXPECT_EQ(error_code_of(again), "APPROVAL_NOT_APPROVED") << again.body;

    ClientResponse detail = call_json("GET", base + "/approvals/" + approval_id, approver);
    ASSERT_EQ(detail.status, 200) << detail.body;
    EXPECT_EQ(body_of(detail)["status"], "consumed");
    ClientResponse list = call_json("GET", base + "/approvals?sort_by=status", approver);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(body_of(list)["items"].size(), 2u);

    // Moving the book to a level that closes periods by itself retires the owner's open request.
    ClientResponse light = call_json("PATCH", base + "/settings", owner, {{"approval_level", "light"}});
    ASSERT_EQ(light.status, 200) << light.body;
    ClientResponse retired = call_json("GET", base + "/approvals/" + body_of(own)["id"].get<std::string>(), owner);
    EXPECT_EQ(body_of(retired)["status"], "expired") << retired.body;
}
