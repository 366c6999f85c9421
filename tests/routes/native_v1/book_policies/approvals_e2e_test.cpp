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
    std::string book_id() const { return base.substr(std::string("/v1/books/").size()); }
    // The batch target of these entries: their ids sorted, joined by commas.
    static std::string batch_target(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        std::string target;
        for (const std::string& id : ids) target += (target.empty() ? "" : ",") + id;
        return target;
    }
    // A request to post as an earlier build stored it, pending or approved, requested at
    // `requested_at`: its requested event holds `recorded` of the entries besides the action,
    // reason and target (the build before recorded their hashes, earlier builds nothing). Its id.
    std::string earlier_build_request(const std::string& action, const std::string& target, const json& payload,
                                      const std::string& status, const std::string& requested_at,
                                      const json& recorded) const {
        auto conn = corvane::testing::open_shared_database();
        const std::string id = corvane::crypto::uuid_v4(), book = book_id();
        corvane::db::Statement insert(*conn, R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 'approved-posting-maker', 'maker-bot', ?7,
                    '9999-12-31T23:59:59.999Z'))");
        insert.bind_all(id, book, action, target, corvane::approval_scope(book, action, target),
                        corvane::approval_payload_hash(book, action, target, payload), requested_at);
        insert.run();
        json details{{"action", action}, {"reason", nullptr}, {"target_id", target}};
        details.update(recorded);
        corvane::db::Statement event(*conn, R"(
            INSERT INTO approval_events (id, approval_id, event_type, actor_principal_id, actor_agent_id, event_at,
                                         details_json)
            VALUES (?1, ?2, 'requested', 'approved-posting-maker', 'maker-bot', ?3, ?4))");
        event.bind_all(corvane::crypto::uuid_v4(), id, requested_at, details.dump());
        event.run();
        if (status == "approved") {
            corvane::db::Statement approve(*conn, R"(
                UPDATE approval_requests SET status = 'approved', approved_by_principal_id = 'approved-posting-approver',
                                             approved_by_agent_id = 'approver-bot', approved_at = requested_at
                WHERE id = ?1)");
            approve.bind(1, id);
            approve.run();
        }
        return id;
    }

    static inline std::string owner_, maker_, approver_;
    std::string base, cash, sales;
};

TEST_F(ApprovedPostingEndToEnd, ADraftChangedAfterItsApprovalWasAskedForNeedsAFreshOne) {
    const std::string id = draft("260.00");
    const std::string first = approved("entry.post", id, json::object());
    patch(id, entry("2600.00"));

    expect_error(post(id, first), 400, "APPROVAL_PAYLOAD_MISMATCH",
                 "entry " + id + " changed since its approval was requested; a new approval must be requested");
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
    // Sent again as it was, the draft was still written after the request: that ends it too.
    const std::string id = draft("260.00");
    const std::string approval = approved("entry.post", id, json::object());
    patch(id, entry("260.00"));
    expect_error(post(id, approval), 400, "APPROVAL_PAYLOAD_MISMATCH",
                 "entry " + id + " changed since its approval was requested; a new approval must be requested");
    // Left alone, a draft posts under its approval.
    const std::string untouched = draft("260.00");
    const ClientResponse posted = post(untouched, approved("entry.post", untouched, json::object()));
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
                 "entry " + changed + " changed since its approval was requested; a new approval must be requested");
    EXPECT_EQ(status_of("/entries/" + kept), "draft");
    EXPECT_EQ(status_of("/entries/" + changed), "draft");

    const ClientResponse posted = batch_post(ids, approved("entry.batch_post", target, body));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["items"][1]["lines"][0]["debit_functional"], "2600.00");
    EXPECT_EQ(status_of("/entries/" + kept), "posted");
}

// What the approver sees is what posts: a draft changed after its approval was requested
// ends the request for good, and the approver can tell from the request which drafts it
// covers: changing the draft back, before the approval or after it, revives nothing.
TEST_F(ApprovedPostingEndToEnd, AChangeAfterTheRequestEndsItEvenWhenChangedBack) {
    struct Case {
        const char* name;
        std::vector<std::string> requested;  // the amounts of the drafts; the first is changed to 26.00
        bool approved_before_the_change;
    };
    const Case cases[] = {
        {"one entry, changed before the approval", {"9000.00"}, false},
        {"a batch, changed before the approval", {"9000.00", "10.00"}, false},
        {"one entry, changed after the approval", {"9000.00"}, true},
        {"a batch, changed after the approval", {"9000.00", "10.00"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const std::string& amount : c.requested) ids.push_back(draft(amount, "Director bonus"));
        const bool batch = ids.size() > 1;
        const std::string action = batch ? "entry.batch_post" : "entry.post";
        const json payload = batch ? json{{"entry_ids", ids}} : json::object();
        const auto post_all = [&](const std::string& approval) {
            return batch ? batch_post(ids, approval) : post(ids[0], approval);
        };
        // The request id of the entry's last write, as the entry shows it.
        const auto written_by = [&](const std::string& id) {
            return body_of(call_json("GET", base + "/entries/" + id, approver_)).value("request_id", "");
        };
        std::map<std::string, std::string> requested_by;
        for (const std::string& id : ids) requested_by[id] = written_by(id);
        const std::string changed_message =
            "entry " + ids[0] + " changed since its approval was requested; a new approval must be requested";

        const std::string approval = requested(action, batch_target(ids), payload);
        if (c.approved_before_the_change) {
            const ClientResponse given = approve(approval);
            ASSERT_EQ(given.status, 200) << given.body;
        }
        patch(ids[0], entry("26.00", "2026-01-15", "Printer paper"));

        // The approver reads the request and the drafts: the changed one is not the one requested.
        const json read = body_of(call_json("GET", base + "/approvals/" + approval, approver_));
        ASSERT_EQ(read["covered_entries"].size(), ids.size()) << read.dump();
        for (const json& covered : read["covered_entries"]) {
            const std::string id = covered["id"];
            ASSERT_TRUE(requested_by.count(id)) << read.dump();
            EXPECT_EQ(covered["request_id"], requested_by[id]);
            EXPECT_TRUE(covered["updated_at"].is_string()) << read.dump();
            if (id == ids[0])
                EXPECT_NE(written_by(id), requested_by[id]);
            else
                EXPECT_EQ(written_by(id), requested_by[id]);
        }
        EXPECT_EQ(body_of(call_json("GET", base + "/entries/" + ids[0], approver_))["lines"][0]["debit_functional"],
                  "26.00");

        patch(ids[0], entry(c.requested[0], "2026-01-15", "Director bonus"));
        if (c.approved_before_the_change) {
            expect_error(post_all(approval), 400, "APPROVAL_PAYLOAD_MISMATCH", changed_message);
            EXPECT_EQ(status_of("/approvals/" + approval), "approved");
        } else {
            expect_error(approve(approval), 400, "APPROVAL_PAYLOAD_MISMATCH", changed_message);
            EXPECT_EQ(status_of("/approvals/" + approval), "pending");
            expect_error(post_all(approval), 400, "APPROVAL_NOT_APPROVED", "approval must be approved before use");
        }
        for (const std::string& id : ids) EXPECT_EQ(status_of("/entries/" + id), "draft");

        // Asked for again, the drafts as they read now are approved and posted.
        const ClientResponse posted = post_all(approved(action, batch_target(ids), payload));
        ASSERT_EQ(posted.status, 200) << posted.body;
        const json first = batch ? body_of(posted)["items"][0] : body_of(posted);
        EXPECT_EQ(first["lines"][0]["debit_functional"], c.requested[0]);
    }
    // Approved with its drafts untouched, a request posts, for one entry and for a batch.
    const std::string id = draft("26.00", "Printer paper");
    const ClientResponse posted = post(id, approved("entry.post", id, json::object()));
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(body_of(posted)["lines"][0]["debit_functional"], "26.00");
    const std::vector<std::string> ids{draft("30.00"), draft("40.00")};
    const json payload{{"entry_ids", ids}};
    const ClientResponse batch = batch_post(ids, approved("entry.batch_post", batch_target(ids), payload));
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(body_of(batch)["items"].size(), 2u);
}

// Requests that earlier builds stored follow the same rule once this build runs: the build
// before recorded the entries' content hashes and no times, earlier builds nothing. A draft
// changed after the request and changed back is refused at post; one left alone posts.
TEST_F(ApprovedPostingEndToEnd, RequestsOfEarlierBuildsEndWithAChangeAsWell) {
    // Times well before today's writes, so that every change made below comes after the request.
    const std::string drafted_at = "2026-01-01T00:00:00.000Z", requested_at = "2026-01-01T00:00:01.000Z";
    struct Case {
        const char* name;
        bool hashes_recorded;
        bool changed_and_back;
    };
    const Case cases[] = {
        {"hashes recorded, changed and back", true, true},
        {"hashes recorded, untouched", true, false},
        {"nothing recorded, changed and back", false, true},
        {"nothing recorded, untouched", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = draft("9000.00", "Director bonus");
        json recorded = json::object();
        {
            auto conn = corvane::testing::open_shared_database();
            corvane::db::Statement dated(*conn, "UPDATE journal_entries SET updated_at = ?1 WHERE id = ?2");
            dated.bind_all(drafted_at, id);
            dated.run();
            if (c.hashes_recorded)
                recorded["entry_hashes"] = *corvane::approval_entry_hashes(*conn, book_id(), "entry.post", id);
        }
        const std::string approval =
            earlier_build_request("entry.post", id, json::object(), "approved", requested_at, recorded);
        const json read = body_of(call_json("GET", base + "/approvals/" + approval, approver_));
        EXPECT_EQ(read["covered_entries"], (json::array({{{"id", id}, {"request_id", nullptr}, {"updated_at", nullptr}}})))
            << read.dump();
        if (c.changed_and_back) {
            patch(id, entry("26.00", "2026-01-15", "Printer paper"));
            patch(id, entry("9000.00", "2026-01-15", "Director bonus"));
            expect_error(post(id, approval), 400, "APPROVAL_PAYLOAD_MISMATCH",
                         "entry " + id + " changed since its approval was requested; a new approval must be requested");
            EXPECT_EQ(status_of("/entries/" + id), "draft");
            EXPECT_EQ(status_of("/approvals/" + approval), "approved");
        } else {
            const ClientResponse posted = post(id, approval);
            ASSERT_EQ(posted.status, 200) << posted.body;
            EXPECT_EQ(body_of(posted)["lines"][0]["debit_functional"], "9000.00");
            EXPECT_EQ(status_of("/approvals/" + approval), "consumed");
        }
    }
}

// Requests that a book bundle carries into the imported book bind the source book and its
// ids: neither approving nor presenting one goes through, whichever build stored it and in
// whatever order a batch's new ids sort, and the refusal says a new approval must be asked
// for here, which then posts.
TEST_F(ApprovedPostingEndToEnd, ApprovalsCarriedByABookBundleAreRefusedAsSuch) {
    const std::string pending = draft("9000.00", "pending"), approved_one = draft("500.00", "approved"),
                      earlier = draft("40.00", "earlier build"), earlier_approved = draft("41.00", "earlier approved");
    std::vector<std::string> batch;
    for (int n = 1; n <= 5; ++n) batch.push_back(draft(std::to_string(n) + "0.00", "batch " + std::to_string(n)));
    const std::string pending_request = requested("entry.post", pending, json::object());
    approved("entry.post", approved_one, json::object());
    approved("entry.batch_post", batch_target(batch), json{{"entry_ids", batch}});
    {
        // Requests of an earlier build: their requested events record no entries.
        auto conn = corvane::testing::open_shared_database();
        const std::string now = *conn->query_text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
        earlier_build_request("entry.post", earlier, json::object(), "pending", now, json::object());
        earlier_build_request("entry.post", earlier_approved, json::object(), "approved", now, json::object());
    }

    const corvane::testing::TempDir folder;
    const std::string archive = (folder.path() / "book.zip").string();
    const ClientResponse exported =
        call_json("POST", "/api/admin/export-book", owner_, {{"book_id", book_id()}, {"path", archive}});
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
    std::string batch_approval;
    for (const json& item : approvals["items"]) {
        approval_of[item["target_id"]] = item["id"];
        if (item["action"] == "entry.batch_post") batch_approval = item["id"];
    }
    ASSERT_EQ(approval_of.size(), 5u) << approvals.dump();
    const std::string carried =
        "approval was requested before this book was imported: approvals do not move with a book bundle, a new "
        "approval must be requested";

    for (const char* description : {"pending", "earlier build"}) {
        SCOPED_TRACE(description);
        const std::string approval = approval_of[entry_of[description]];
        expect_error(approve(approval), 400, "APPROVAL_PAYLOAD_MISMATCH", carried);
        EXPECT_EQ(status_of("/approvals/" + approval), "pending");
    }
    for (const char* description : {"approved", "earlier approved"}) {
        SCOPED_TRACE(description);
        expect_error(post(entry_of[description], approval_of[entry_of[description]]), 400, "APPROVAL_PAYLOAD_MISMATCH",
                     carried);
    }
    // The batch's new ids, in the order the drafts were made: the target this book builds of
    // them sorts them, which the carried target need not.
    std::vector<std::string> new_batch;
    for (int n = 1; n <= 5; ++n) new_batch.push_back(entry_of["batch " + std::to_string(n)]);
    expect_error(batch_post(new_batch, batch_approval), 400, "APPROVAL_PAYLOAD_MISMATCH", carried);
    for (const auto& [description, id] : entry_of) EXPECT_EQ(status_of("/entries/" + id), "draft") << description;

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
