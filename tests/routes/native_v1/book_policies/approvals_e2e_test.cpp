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
using corvane::testing::create_book_account;
using corvane::testing::create_policy_book;
using corvane::testing::create_posting_book;
using corvane::testing::error_code_of;
using corvane::testing::expect_error;
using corvane::testing::fresh_idempotency_key;
using corvane::testing::post_created;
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

// A strict book where a maker asks to post drafts and an approver approves: the approval
// covers the drafts as they stood when it was asked for, not what they hold at posting.
class ApprovedPostingEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        owner_ = create_api_token("owner", "approved-posting-owner");
        maker_ = create_api_token("bookkeeper", "approved-posting-maker");
        approver_ = create_api_token("approver", "approved-posting-approver");
    }

    ApprovedPostingEndToEnd() {
        static int books = 0;
        base = "/v1/books/" + create_posting_book(owner_, "APPROVED-POST-" + std::to_string(++books), 2026, "strict");
        cash = create_book_account(base, "1010", "Checking", "asset", "debit", "cash");
        sales = create_book_account(base, "4000", "Sales", "revenue", "credit", "revenue");
    }

    json entry(const std::string& amount, const std::string& date = "2026-01-15") const {
        const auto line = [&](const std::string& account, const char* side) {
            return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
        };
        return {{"transaction_date", date}, {"posting_date", date}, {"source_ref", "manual:" + date},
                {"source_type", "manual"}, {"description", "Consulting"},
                {"lines", {line(cash, "debit_source"), line(sales, "credit_source")}}};
    }
    std::string draft(const std::string& amount) const {
        return post_created(base + "/entries", owner_, entry(amount))["id"];
    }
    void patch(const std::string& id, const json& body) const {
        const ClientResponse patched = call_json("PATCH", base + "/entries/" + id, owner_, body);
        ASSERT_EQ(patched.status, 200) << patched.body;
    }
    // Opened by the maker, approved by the approver; its id.
    std::string approved(const std::string& action, const std::string& target, const json& payload) const {
        const ClientResponse opened =
            call_json("POST", base + "/approvals", maker_,
                      {{"action", action}, {"target_id", target}, {"request_payload", payload}}, "", "maker-bot");
        EXPECT_EQ(opened.status, 201) << opened.body;
        const std::string id = body_of(opened).value("id", "");
        const ClientResponse approval =
            call_json("POST", base + "/approvals/" + id + ":approve", approver_, nullptr, "", "approver-bot");
        EXPECT_EQ(approval.status, 200) << approval.body;
        return id;
    }
    ClientResponse post(const std::string& id, const std::string& approval_id) const {
        return call_json("POST", base + "/entries/" + id + ":post", owner_, {{"approval_id", approval_id}});
    }
    ClientResponse batch_post(const std::vector<std::string>& ids, const std::string& approval_id) const {
        return call_json("POST", base + "/entries:batchPost", owner_, {{"entry_ids", ids}, {"approval_id", approval_id}});
    }
    std::string status_of(const std::string& path) const {
        return body_of(call_json("GET", base + path, owner_)).value("status", "");
    }

    static inline std::string owner_, maker_, approver_;
    std::string base, cash, sales;
};

TEST_F(ApprovedPostingEndToEnd, ADraftChangedAfterItsApprovalWasAskedForNeedsAFreshOne) {
    const std::string id = draft("260.00");
    const std::string first = approved("entry.post", id, json::object());
    patch(id, entry("2600.00"));

    expect_error(post(id, first), 400, "APPROVAL_PAYLOAD_MISMATCH",
                 "entry " + id + " changed since its approval was requested");
    EXPECT_EQ(status_of("/entries/" + id), "draft");
    EXPECT_EQ(status_of("/approvals/" + first), "approved");

    const ClientResponse posted = post(id, approved("entry.post", id, json::object()));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["lines"][0]["debit_functional"], "2600.00");
    EXPECT_EQ(status_of("/approvals/" + first), "approved");
}

TEST_F(ApprovedPostingEndToEnd, EachPartOfADraftIsCoveredAndAnUnchangedOnePosts) {
    json dated = entry("260.00", "2026-01-20");
    json other_account = entry("260.00");
    other_account["lines"][1]["account_id"] = create_book_account(base, "4100", "Fees", "revenue", "credit", "revenue");
    json dimensioned = entry("260.00");
    const std::string region = post_created(base + "/dimensions", owner_, {{"name", "Region"}})["id"];
    const std::string north = post_created(base + "/dimensions/" + region + "/values", owner_, {{"name", "North"}})["id"];
    dimensioned["lines"][1]["dimensions"] = {{{"dimension_id", region}, {"dimension_value_id", north}}};
    struct Case {
        const char* change;
        json body;
    };
    const Case cases[] = {{"date", dated}, {"account", other_account}, {"dimension", dimensioned}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        const std::string id = draft("260.00");
        const std::string approval = approved("entry.post", id, json::object());
        patch(id, c.body);
        EXPECT_EQ(error_code_of(post(id, approval)), "APPROVAL_PAYLOAD_MISMATCH");
    }
    // Sent again as it was, the draft is what was approved.
    const std::string id = draft("260.00");
    const std::string approval = approved("entry.post", id, json::object());
    patch(id, entry("260.00"));
    const ClientResponse posted = post(id, approval);
    ASSERT_EQ(posted.status, 200) << posted.body;
}

TEST_F(ApprovedPostingEndToEnd, ABatchApprovalCoversEveryEntryOfTheBatch) {
    const std::string kept = draft("100.00"), changed = draft("260.00");
    std::vector<std::string> ids{kept, changed};
    const std::string target = std::min(kept, changed) + "," + std::max(kept, changed);
    const json body{{"entry_ids", ids}};
    const std::string first = approved("entry.batch_post", target, body);
    patch(changed, entry("2600.00"));

    expect_error(batch_post(ids, first), 400, "APPROVAL_PAYLOAD_MISMATCH",
                 "entry " + changed + " changed since its approval was requested");
    EXPECT_EQ(status_of("/entries/" + kept), "draft");
    EXPECT_EQ(status_of("/entries/" + changed), "draft");

    const ClientResponse posted = batch_post(ids, approved("entry.batch_post", target, body));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["items"][1]["lines"][0]["debit_functional"], "2600.00");
    EXPECT_EQ(status_of("/entries/" + kept), "posted");
}
