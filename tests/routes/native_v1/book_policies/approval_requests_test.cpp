// Opening, reading and approving approval requests through the handlers.
#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/book_policies/approval_records.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::outcome;

// The helpers write through the handlers but read status and events from the tables, so a refusal
// can be checked against what was stored and not just against the answer.
class ApprovalRequests : public testing::PolicyBookTest {
protected:
    Answer open(json body, const std::string& secret = testing::kMakerSecret, HeaderList headers = {}) {
        return call(&create_approval, "POST", {{"book_id", "b1"}}, std::move(body), secret, std::move(headers));
    }
    // The target need not exist: a request to post can be opened for an entry id that the book
    // does not hold.
    static json post_request(const std::string& target = "e1") {
        return {{"action", "entry.post"}, {"target_id", target}, {"request_payload", {{"memo", "x"}}}};
    }
    std::string open_id(const std::string& secret = testing::kMakerSecret, HeaderList headers = {}) {
        Answer opened = open(post_request(), secret, std::move(headers));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a string. After a failure the test goes on with
        // whatever id the body held, or an empty one.
        EXPECT_EQ(opened.status, 201) << opened;
        return opened.body.value("id", "");
    }
    // The target is the whole last path segment. Callers add ":approve" themselves, which lets a
    // test send a missing or wrong suffix; without a body argument none is passed on.
    Answer approve(const std::string& target, const std::string& secret = testing::kApproverSecret,
                   HeaderList headers = {}, std::optional<json> body = std::nullopt) {
        return call(&mutate_approval, "POST", {{"book_id", "b1"}, {"approval_target", target}}, std::move(body),
                    secret, std::move(headers));
    }
    std::string status_of(const std::string& id) {
        auto query = db.conn->prepare("SELECT status FROM approval_requests WHERE id = ?1");
        query.bind(1, id);
        // An id with no row gives an empty string, which equals no real status.
        return query.step() ? query.column_text(0) : "";
    }
    std::vector<std::string> events_of(const std::string& id) {
        std::vector<std::string> events;
        // COALESCE keeps an event without details from turning the whole joined text into NULL.
        // Events with the same event_at fall back to rowid, so tests can rely on the request
        // coming before its approval.
        auto query = db.conn->prepare(
            "SELECT event_type || ' ' || actor_principal_id || ' ' || COALESCE(details_json, '') FROM approval_events "
            "WHERE approval_id = ?1 ORDER BY event_at, rowid");
        query.bind(1, id);
        while (query.step()) events.push_back(query.column_text(0));
        return events;
    }
};

TEST_F(ApprovalRequests, ActionSpellingsMapToTheCanonicalAction) {
    struct Case {
        const char* given;
        const char* canonical;  // empty: refused
    };
    // Case and outer white space are ignored, but the aliases form a fixed set and separators are
    // not interchangeable: "entry.batchpost" and "journal:batch-post" are known,
    // "journal.batchpost" is not. A space inside a name is refused as well.
    const Case cases[] = {
        {"journal:post", "entry.post"},       {" Entry.Post ", "entry.post"},
        {"entry.batchpost", "entry.batch_post"}, {"journal:batch-post", "entry.batch_post"},
        {"Journal:Reverse", "entry.reverse"}, {"close-period", "period.close"},
        {"soft-close", "period.soft_close"},  {"PERIOD:SOFTCLOSE", "period.soft_close"},
        {"reopen_period", "period.reopen"},   {"journal.batchpost", ""},
        {"close", ""},                        {"period:soft close", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string result;
        const std::string error = outcome([&] { result = normalize_approval_action(c.given); });
        // Tests the first character: an empty canonical name means that a refusal is expected, and
        // then the error text is compared instead of the result.
        if (*c.canonical)
            EXPECT_EQ(result, c.canonical) << error;
        else
            EXPECT_EQ(error, "400 VALIDATION_FAILED: action is not supported for approvals");
    }
}

TEST_F(ApprovalRequests, OpeningStoresAPendingRequestBoundToTheExactPayload) {
    // Uses an alias for the action, spaces around the target and the reason, and a blank expiry,
    // so that the checks below see the normalized values and not an echo of the input.
    Answer opened = open({{"action", "journal:post"},
                          {"target_id", "  e1  "},
                          {"request_payload", {{"b", 1}, {"a", {{"y", 2}, {"x", 1}}}}},
                          {"reason", "  month end "},
                          {"expires_at", "   "}},
                         testing::kMakerSecret, {{"X-Agent-Id", "bot-a"}});
    ASSERT_EQ(opened.status, 201) << opened;
    const json& approval = opened.body;
    // Pins the number of fields in the answer: a field added to the approval or dropped from it
    // has to be matched here.
    EXPECT_EQ(approval.size(), 20u);
    EXPECT_EQ(approval["action"], "entry.post");
    EXPECT_EQ(approval["target_id"], "e1");
    // The scope is built from the canonical action and the trimmed target, not from "journal:post"
    // and "  e1  ". Grants are matched against this text.
    EXPECT_EQ(approval["scope"], "book:b1:entry.post:e1");
    EXPECT_EQ(approval["status"], "pending");
    EXPECT_EQ(approval["reason"], "month end");
    // A blank expiry counts as none given and becomes a far date that still compares correctly as
    // text.
    EXPECT_EQ(approval["expires_at"], "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(approval["requested_by_principal_id"], "p-maker");
    EXPECT_EQ(approval["requested_by_agent_id"], "bot-a");
    EXPECT_EQ(approval["approved_at"], nullptr);
    EXPECT_EQ(approval["covered_entries"], json::parse(R"([{"id":"e1","request_id":null,"updated_at":null}])"));
    // Key order and white space do not matter to the binding.
    EXPECT_EQ(approval["payload_hash"],
              approval_payload_hash("b1", "entry.post", "e1", json::parse(R"({"a":{"x":1,"y":2},"b":1})")));

    Answer read = call(&get_approval_detail, "GET", {{"book_id", "b1"}, {"approval_target", approval["id"]}});
    ASSERT_EQ(read.status, 200) << read;
    // The read has to give the same JSON as the create did, so a change to one answer must be made
    // to the other.
    EXPECT_EQ(read.body, approval);
    // A request to post records the entry it covers as it stands (here: no such entry yet).
    EXPECT_EQ(events_of(approval["id"]),
              std::vector<std::string>{
                  R"(requested p-maker {"action":"entry.post","entry_hashes":{"e1":null},"entry_writes":{"e1":null},"reason":"month end","target_id":"e1"})"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'approval_request' AND action = 'create'"), 1);
}

TEST_F(ApprovalRequests, OpeningRefusals) {
    struct Case {
        json body;
        const char* secret;
        const char* code;
        const char* message;
    };
    // Each case spoils one thing only. An absent request_payload is "required", while null or an
    // array is present but of the wrong type, with a message of its own. The last body is valid,
    // so just the token's authority can fail.
    const Case cases[] = {
        {{{"target_id", "e1"}, {"request_payload", json::object()}}, testing::kMakerSecret, "VALIDATION_FAILED",
         "action is required"},
        {{{"action", "entry.post"}, {"target_id", " "}, {"request_payload", json::object()}}, testing::kMakerSecret,
         "VALIDATION_FAILED", "target_id is required"},
        {{{"action", "entry.post"}, {"target_id", "e1"}}, testing::kMakerSecret, "VALIDATION_FAILED",
         "request_payload is required"},
        {{{"action", "entry.post"}, {"target_id", "e1"}, {"request_payload", nullptr}}, testing::kMakerSecret,
         "VALIDATION_FAILED", "request_payload must be an object"},
        {{{"action", "entry.post"}, {"target_id", "e1"}, {"request_payload", json::array()}}, testing::kMakerSecret,
         "VALIDATION_FAILED", "request_payload must be an object"},
        {post_request(), testing::kApproverSecret, "FORBIDDEN", "maker authority is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        Answer refused = open(c.body, c.secret);
        // Missing authority is answered with 400 too, not 403; the code in the body tells the
        // cases apart.
        EXPECT_EQ(refused.status, 400) << refused;
        EXPECT_EQ(refused.code(), c.code);
        EXPECT_EQ(refused.message(), c.message);
    }
    // Counted after all the cases: a refused request leaves neither a row nor an event behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_events"), 0);
}

TEST_F(ApprovalRequests, ReadsStayInTheirBookAndRefuseActionSuffixes) {
    const std::string id = open_id();
    add_book("b2", "standard");
    // The id exists, but in b1. The lookup goes by book as well as id, so through b2 it reads as
    // not found.
    Answer other_book = call(&get_approval_detail, "GET", {{"book_id", "b2"}, {"approval_target", id}});
    EXPECT_EQ(other_book.status, 404) << other_book;
    EXPECT_EQ(other_book.code(), "APPROVAL_NOT_FOUND");
    // The book does not exist either, yet the answer is about the suffix, so that check comes
    // before the book is looked up.
    Answer suffix = call(&get_approval_detail, "GET", {{"book_id", "missing"}, {"approval_target", id + ":approve"}});
    EXPECT_EQ(suffix.status, 400) << suffix;
    EXPECT_EQ(suffix.message(), "GET approval route does not accept action suffix");
}

TEST_F(ApprovalRequests, ListSortsOnTheNamedFieldsOnly) {
    open(post_request("e2"));
    open({{"action", "period.close"}, {"target_id", "p1"}, {"request_payload", json::object()}});
    auto list = [&](const std::string& query) {
        return call(&list_approvals, "GET", {{"book_id", "b1"}}, std::nullopt, testing::kOwnerSecret, {}, query);
    };
    // The field name is accepted in upper case. Descending order puts "period.close" before
    // "entry.post", since p sorts after e.
    Answer by_action = list("sort_by=ACTION&sort_dir=desc");
    ASSERT_EQ(by_action.status, 200) << by_action;
    ASSERT_EQ(by_action.body["items"].size(), 2u);
    EXPECT_EQ(by_action.body["items"][0]["action"], "period.close");
    // An approval does have a reason, but it is not a sort field, and an unlisted name is refused
    // rather than ignored.
    Answer refused = list("sort_by=reason");
    EXPECT_EQ(refused.status, 400) << refused;
    EXPECT_EQ(refused.message(),
              "sort_by must be one of requested_at, action, status, requested_by_principal_id, target_id");
}

TEST_F(ApprovalRequests, ApprovalByASecondPartyRecordsTheApprover) {
    // Both sides name an agent here because two parties without agent ids count as the same one,
    // even with different tokens.
    const std::string id = open_id(testing::kMakerSecret, {{"X-Agent-Id", "maker-bot"}});
    Answer approved = approve(id + ":approve", testing::kApproverSecret, {{"X-Agent-Id", "approver-bot"}},
                              json{{"reason", "  checked "}});
    ASSERT_EQ(approved.status, 200) << approved;
    EXPECT_EQ(approved.body["status"], "approved");
    EXPECT_EQ(approved.body["approved_by_principal_id"], "p-approver");
    EXPECT_EQ(approved.body["approved_by_agent_id"], "approver-bot");
    EXPECT_EQ(approved.body["reason"], nullptr) << "the approver's reason goes to the event only";
    const auto events = events_of(id);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"(approved p-approver {"reason":"checked"})");

    // The request is no longer pending, so a second approval is refused instead of being answered
    // with the first result.
    Answer again = approve(id + ":approve");
    EXPECT_EQ(again.code(), "APPROVAL_STATE_INVALID") << again;
}

TEST_F(ApprovalRequests, DualControlComparesAgentIdsAndTokenPrincipals) {
    struct Case {
        const char* name;
        const char* maker_secret;
        HeaderList maker_headers;
        const char* approver_secret;
        HeaderList approver_headers;
        const char* code;  // empty: approved
    };
    // Agent id and principal must both differ. In the first case the principals are different, but
    // two missing agent ids compare as equal, which is enough for a conflict.
    const Case cases[] = {
        {"both without agent id", testing::kMakerSecret, {}, testing::kApproverSecret, {}, "DUAL_CONTROL_CONFLICT"},
        {"agent ids equal ignoring case", testing::kMakerSecret, {{"X-Agent-Id", "Bot-A"}}, testing::kApproverSecret,
         {{"X-Agent-Id", "bot-a"}}, "DUAL_CONTROL_CONFLICT"},
        // One token may not approve its own request by naming another agent.
        {"same principal under another agent id", testing::kOwnerSecret, {{"X-Agent-Id", "bot-a"}},
         testing::kOwnerSecret, {{"X-Agent-Id", "bot-b"}}, "DUAL_CONTROL_CONFLICT"},
        {"different principal and agent", testing::kOwnerSecret, {{"X-Agent-Id", "bot-a"}}, testing::kApproverSecret,
         {{"X-Agent-Id", "bot-b"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own request, so an approval or refusal in one does not affect the
        // status seen in the next.
        const std::string id = open_id(c.maker_secret, c.maker_headers);
        Answer answer = approve(id + ":approve", c.approver_secret, c.approver_headers);
        if (*c.code) {
            EXPECT_EQ(answer.status, 400) << answer;
            EXPECT_EQ(answer.code(), c.code);
            EXPECT_EQ(answer.message(), "approver must be different from requester");
            EXPECT_EQ(status_of(id), "pending");
        } else {
            EXPECT_EQ(answer.status, 200) << answer;
        }
    }
    // A principal header cannot stand in for another principal either.
    const std::string id = open_id(testing::kOwnerSecret, {{"X-Agent-Id", "bot-a"}});
    // The token belongs to the owner while the header claims p-approver. The answer is FORBIDDEN
    // and not a dual control conflict, so the false claim itself is refused.
    Answer spoofed = approve(id + ":approve", testing::kOwnerSecret,
                             {{"X-Agent-Id", "bot-c"}, {"X-Principal-Id", "p-approver"}});
    EXPECT_EQ(spoofed.code(), "FORBIDDEN") << spoofed;
    EXPECT_EQ(status_of(id), "pending");
}

TEST_F(ApprovalRequests, GrantPatternsCoverScopes) {
    struct Case {
        const char* pattern;
        const char* status;
        const char* scope;
        bool covers;
    };
    // A pattern ending in * covers scopes that begin with the text before it; without the star the
    // whole scope must match, so e9 does not cover e90. The colon before the star matters:
    // "book:b1:" and "book:b10:" part at the eighth character. The pattern's case and outer spaces
    // are ignored, and a grant that is not active covers nothing.
    const Case cases[] = {
        {"*", "active", "book:b9:period.close:p1", true},
        {"  BOOK:B1:*  ", "active", "book:b1:entry.post:e9", true},
        {"book:b1:*", "active", "book:b1:", true},
        {"book:b1:*", "active", "book:b10:entry.post:e9", false},
        {"book:b1:entry.post:*", "active", "book:b1:entry.post:e9", true},
        {"book:b1:entry.post:*", "active", "book:b1:entry.batch_post:e9", false},
        {"book:b1:entry.post:e9", "active", "book:b1:entry.post:e9", true},
        {"book:b1:entry.post:e9", "active", "book:b1:entry.post:e90", false},
        {"*", "revoked", "book:b1:entry.post:e9", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.scope);
        // A new principal for each case: otherwise the "*" granted in the first would cover the
        // scopes that later cases expect to be uncovered.
        const std::string principal = "grantee-" + std::to_string(++n);
        grant(principal, c.pattern, c.status);
        EXPECT_EQ(principal_has_approval_grant(*db.conn, principal, c.scope), c.covers);
    }
}

TEST_F(ApprovalRequests, ApprovalRefusals) {
    const std::string id = open_id(testing::kMakerSecret, {{"X-Agent-Id", "maker-bot"}});
    HeaderList other_agent = {{"X-Agent-Id", "approver-bot"}};

    // An approver without a grant for the scope.
    db.insert_token("narrow", "narrow-secret", "read,post", "approver", "p-narrow");
    // The token has the approver role, but its grant is for another action: the request's scope
    // "book:b1:entry.post:e1" does not begin with "book:b1:period.close:".
    grant("p-narrow", "book:b1:period.close:*");
    Answer ungranted = approve(id + ":approve", "narrow-secret", other_agent);
    EXPECT_EQ(ungranted.code(), "FORBIDDEN") << ungranted;
    EXPECT_EQ(ungranted.message(), "approver is not granted for this approval scope");

    // The maker is also the requester here, yet the missing role is what gets reported, not the
    // dual control conflict.
    EXPECT_EQ(approve(id + ":approve", testing::kMakerSecret, other_agent).message(), "approver authority is required");
    // The suffix is matched exactly, case included, so ":APPROVE" and ":reject" are answered like
    // no suffix at all.
    for (const std::string& target : {id, id + ":APPROVE", id + ":reject"}) {
        Answer no_suffix = approve(target, testing::kApproverSecret, other_agent);
        EXPECT_EQ(no_suffix.message(), "approval action suffix is required") << target;
    }
    // The suffix is right but the id before it is empty, so this gets as far as the lookup and
    // finds nothing.
    EXPECT_EQ(approve(":approve", testing::kApproverSecret, other_agent).code(), "APPROVAL_NOT_FOUND");

    // Expiry is compared as text; equal to now is still valid, a bare past date is not.
    db.conn->exec("UPDATE approval_requests SET expires_at = '2020-01-01'");
    Answer expired = approve(id + ":approve", testing::kApproverSecret, other_agent);
    EXPECT_EQ(expired.code(), "APPROVAL_EXPIRED") << expired;
    // Running into the expiry does not change the row: the status stays "pending" and is not set
    // to "expired".
    EXPECT_EQ(status_of(id), "pending");
    // The one event is the opening itself; none of the refusals above added another.
    EXPECT_EQ(events_of(id).size(), 1u);
}

}  // namespace
}  // namespace corvane
