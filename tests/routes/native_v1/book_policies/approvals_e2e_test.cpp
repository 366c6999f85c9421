// Dual control seen from outside: the real binary, tokens of three kinds made through the
// token routes, a book with a policy and a fiscal year, and one period soft-closed
// through a request that a maker opened and a second principal approved.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/temp_dir.h"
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

    json entry(const std::string& amount, const std::string& date = "2026-01-15",
               const std::string& description = "Consulting") const {
        const auto line = [&](const std::string& account, const char* side) {
            return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, amount}};
        };
        return {{"transaction_date", date}, {"posting_date", date}, {"source_ref", "manual:" + date},
                {"source_type", "manual"}, {"description", description},
                {"lines", {line(cash, "debit_source"), line(sales, "credit_source")}}};
    }
    std::string draft(const std::string& amount, const std::string& description = "Consulting") const {
        return post_created(base + "/entries", owner_, entry(amount, "2026-01-15", description))["id"];
    }
    void patch(const std::string& id, const json& body) const {
        const ClientResponse patched = call_json("PATCH", base + "/entries/" + id, owner_, body);
        ASSERT_EQ(patched.status, 200) << patched.body;
    }
    // Opened by the maker; its id.
    std::string requested(const std::string& action, const std::string& target, const json& payload) const {
        const ClientResponse opened =
            call_json("POST", base + "/approvals", maker_,
                      {{"action", action}, {"target_id", target}, {"request_payload", payload}}, "", "maker-bot");
        EXPECT_EQ(opened.status, 201) << opened.body;
        return body_of(opened).value("id", "");
    }
    ClientResponse approve(const std::string& id) const {
        return call_json("POST", base + "/approvals/" + id + ":approve", approver_, nullptr, "", "approver-bot");
    }
    // Opened by the maker, approved by the approver; its id.
    std::string approved(const std::string& action, const std::string& target, const json& payload) const {
        const std::string id = requested(action, target, payload);
        const ClientResponse approval = approve(id);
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

// What the approver sees is what posts: entries changed between the request and the
// approval are refused at the approval, so changing them back afterwards posts nothing
// that was never approved.
TEST_F(ApprovedPostingEndToEnd, AnApprovalIsRefusedWhileItsEntriesDifferFromTheRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> requested, seen;  // the amounts of the drafts
    };
    const Case cases[] = {
        {"one entry", {"9000.00"}, {"26.00"}},
        {"a batch", {"9000.00", "10.00"}, {"80.00", "10.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const std::string& amount : c.requested) ids.push_back(draft(amount, "Director bonus"));
        const bool batch = ids.size() > 1;
        std::vector<std::string> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        std::string target;
        for (const std::string& id : sorted) target += (target.empty() ? "" : ",") + id;
        const std::string action = batch ? "entry.batch_post" : "entry.post";
        const json payload = batch ? json{{"entry_ids", ids}} : json::object();
        const auto post_all = [&](const std::string& approval) {
            return batch ? batch_post(ids, approval) : post(ids[0], approval);
        };

        const std::string approval = requested(action, target, payload);
        patch(ids[0], entry(c.seen[0], "2026-01-15", "Printer paper"));
        expect_error(approve(approval), 400, "APPROVAL_PAYLOAD_MISMATCH",
                     "entry " + ids[0] + " changed since its approval was requested; a new approval must be requested");
        EXPECT_EQ(status_of("/approvals/" + approval), "pending");

        patch(ids[0], entry(c.requested[0], "2026-01-15", "Director bonus"));
        expect_error(post_all(approval), 400, "APPROVAL_NOT_APPROVED", "approval must be approved before use");
        for (const std::string& id : ids) EXPECT_EQ(status_of("/entries/" + id), "draft");

        // The drafts read again as they were asked for: that is what is approved and posted.
        const ClientResponse approval_now = approve(approval);
        ASSERT_EQ(approval_now.status, 200) << approval_now.body;
        const ClientResponse posted = post_all(approval);
        ASSERT_EQ(posted.status, 200) << posted.body;
        const json first = batch ? body_of(posted)["items"][0] : body_of(posted);
        EXPECT_EQ(first["lines"][0]["debit_functional"], c.requested[0]);
        EXPECT_EQ(first["description"], "Director bonus");
    }
    // Approved with its draft untouched, a request posts.
    const std::string id = draft("26.00", "Printer paper");
    const ClientResponse posted = post(id, approved("entry.post", id, json::object()));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["lines"][0]["debit_functional"], "26.00");
}

// Requests that a book bundle carries into the imported book bind the source book and its
// ids: neither approving nor presenting one goes through, and the refusal says a new
// approval must be asked for here, which then posts.
TEST_F(ApprovedPostingEndToEnd, ApprovalsCarriedByABookBundleAreRefusedAsSuch) {
    const std::string pending = draft("9000.00", "pending"), approved_one = draft("500.00", "approved"),
                      earlier = draft("40.00", "earlier build");
    const std::string pending_request = requested("entry.post", pending, json::object());
    approved("entry.post", approved_one, json::object());
    {
        // A request of an earlier build: its requested event records no entries.
        auto conn = corvane::testing::open_shared_database();
        const std::string id = corvane::crypto::uuid_v4(), book_id = base.substr(std::string("/v1/books/").size());
        const std::string now = *conn->query_text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
        corvane::db::Statement insert(*conn, R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at)
            VALUES (?1, ?2, 'entry.post', ?3, ?4, ?5, 'pending', 'approved-posting-maker', 'maker-bot', ?6,
                    '9999-12-31T23:59:59.999Z'))");
        insert.bind_all(id, book_id, earlier, corvane::approval_scope(book_id, "entry.post", earlier),
                        corvane::approval_payload_hash(book_id, "entry.post", earlier, json::object()), now);
        insert.run();
        corvane::db::Statement event(*conn, R"(
            INSERT INTO approval_events (id, approval_id, event_type, actor_principal_id, actor_agent_id, event_at,
                                         details_json)
            VALUES (?1, ?2, 'requested', 'approved-posting-maker', 'maker-bot', ?3, ?4))");
        event.bind_all(corvane::crypto::uuid_v4(), id, now,
                       json{{"action", "entry.post"}, {"reason", nullptr}, {"target_id", earlier}}.dump());
        event.run();
    }

    const corvane::testing::TempDir folder;
    const std::string archive = (folder.path() / "book.zip").string();
    const ClientResponse exported = call_json("POST", "/api/admin/export-book", owner_,
                                              {{"book_id", base.substr(std::string("/v1/books/").size())},
                                               {"path", archive}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    const ClientResponse imported = call_json("POST", "/api/admin/import-book", owner_, {{"bundle_path", archive}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const std::string source = base;
    base = "/v1/books/" + body_of(imported)["book"]["id"].get<std::string>();

    // The imported drafts by description, and the request that names each.
    std::map<std::string, std::string> entry_of, approval_of;
    const json entries = body_of(call_json("GET", base + "/entries", owner_));
    for (const json& item : entries["items"]) entry_of[item["description"]] = item["id"];
    const json approvals = body_of(call_json("GET", base + "/approvals", owner_));
    for (const json& item : approvals["items"]) approval_of[item["target_id"]] = item["id"];
    ASSERT_EQ(approval_of.size(), 3u) << approvals.dump();
    const std::string carried =
        "approval was requested before this book was imported: approvals do not move with a book bundle, a new "
        "approval must be requested";

    expect_error(approve(approval_of[entry_of["pending"]]), 400, "APPROVAL_PAYLOAD_MISMATCH", carried);
    EXPECT_EQ(status_of("/approvals/" + approval_of[entry_of["pending"]]), "pending");
    expect_error(post(entry_of["approved"], approval_of[entry_of["approved"]]), 400, "APPROVAL_PAYLOAD_MISMATCH",
                 carried);
    // The earlier build's request has nothing to compare at its approval; its use is refused.
    const ClientResponse earlier_approved = approve(approval_of[entry_of["earlier build"]]);
    ASSERT_EQ(earlier_approved.status, 200) << earlier_approved.body;
    expect_error(post(entry_of["earlier build"], approval_of[entry_of["earlier build"]]), 400,
                 "APPROVAL_PAYLOAD_MISMATCH", carried);
    for (const char* description : {"pending", "approved", "earlier build"})
        EXPECT_EQ(status_of("/entries/" + entry_of[description]), "draft") << description;

    // Asked for again in the imported book, an approval is given and used as anywhere else.
    const std::string again = requested("entry.post", entry_of["pending"], json::object());
    const ClientResponse given = approve(again);
    ASSERT_EQ(given.status, 200) << given.body;
    const ClientResponse posted = post(entry_of["pending"], again);
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["lines"][0]["debit_functional"], "9000.00");
    // In the source book the requests are as they were.
    EXPECT_EQ(body_of(call_json("GET", source + "/approvals/" + pending_request, owner_))["status"], "pending");
}
