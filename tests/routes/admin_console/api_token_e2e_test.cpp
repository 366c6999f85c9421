// API tokens and the write frame seen from outside: the real binary on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "db/sqlite.h"
#include "support/test_server.h"

using corvane::testing::ClientResponse;
using corvane::testing::server;
using corvane::testing::TestServer;
using nlohmann::json;

namespace {

// The helpers below open this file directly while the server is running, so a test can check what
// was committed and not only what the server answered.
std::string db_path() { return server().runtime_dir() + "/data/corvane.db"; }

using Headers = std::vector<std::pair<std::string, std::string>>;

// An empty token or key leaves its header out altogether, which is how tests send a request with
// no Authorization or no Idempotency-Key. Entries in extra are appended after the built-in headers
// and replace none of them.
ClientResponse create_token(const std::string& token, const std::string& key, const std::string& body,
                            Headers extra = {}) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
    for (auto& header : extra) headers.push_back(header);
    return server().request("POST", "/api/settings/tokens", headers, body);
}

// Unlike create_token, this sends both headers even when a value is empty, so it cannot be used to
// test a missing header.
ClientResponse revoke_token(const std::string& token, const std::string& key, const std::string& token_id) {
    return server().request("POST", "/api/settings/tokens/" + token_id + "/revoke",
                            {{"Authorization", "Bearer " + token}, {"Idempotency-Key", key}});
}

ClientResponse list_tokens(const std::string& token, Headers extra = {}) {
    Headers headers = {{"Authorization", "Bearer " + token}};
    for (auto& header : extra) headers.push_back(header);
    return server().request("GET", "/api/settings/tokens", headers);
}

// One counter serves all stems, so two calls in the same process never return the same text. Tests
// rely on this because they share the server's database: a reused idempotency key would replay or
// conflict, and a reused label would spoil the row counts.
std::string unique(const std::string& stem) {
    static std::atomic<int> counter = 0;
    return stem + "-" + std::to_string(++counter);
}

std::string create_body(const std::string& label, const std::string& preset, const std::string& principal = "ops") {
    return json{{"label", label}, {"principal_id", principal}, {"preset", preset}}.dump();
}

// A fresh token of that preset, created by the bootstrap token from loopback; its secret and id.
std::pair<std::string, std::string> enrol(const std::string& preset, const std::string& principal = "ops") {
    // The preset also serves as the label stem, and a key of its own keeps each call a new
    // creation and not a replay. The principal defaults to "ops", so tokens enrolled without a
    // principal share that principal's grants.
    auto r = create_token(server().bootstrap_token(), unique("enrol"), create_body(unique(preset), preset, principal));
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the code runs on, and the body is still printed.
    EXPECT_EQ(r.status, 201) << r.body;
    json body = json::parse(r.body);
    return {body["secret"], body["token"]["id"]};
}

// Folds status, code and message into one string, such as "404 API_TOKEN_NOT_FOUND: API token not
// found", so a single comparison covers all three. A success body has no error strings to read, so
// the conversion throws and the calling test fails.
std::string error_of(const ClientResponse& r) {
    json body = json::parse(r.body);
    return std::to_string(r.status) + " " + body["error"]["code"].get<std::string>() + ": " +
           body["error"]["message"].get<std::string>();
}

// The SQL must have exactly one placeholder, ?1, which receives the text. A new connection per
// call reads the state committed so far. A query that yields no row gives -1, which cannot be
// mistaken for a count of 0.
int64_t count(const std::string& sql, const std::string& text) {
    corvane::db::Connection conn(db_path());
    auto stmt = conn.prepare(sql);
    stmt.bind(1, text);
    return stmt.step() ? stmt.column_int64(0) : -1;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(ApiTokensHttp, BootstrapEnrolsAnOwnerWhoReadsAndWrites) {
    // The preset is sent with blanks and a capital on purpose: " Owner " has to come back as the
    // profile "owner".
    auto r = create_token(server().bootstrap_token(), unique("k"), create_body("Owner laptop", " Owner ", "alice"));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json created = json::parse(r.body);
    const std::string owner = created["secret"];
    // 69 is 4 for "cvx_", 32 hex digits, 1 underscore and 32 more hex digits.
    EXPECT_EQ(owner.size(), 69u);
    EXPECT_EQ(owner.substr(0, 4), "cvx_");
    const json& record = created["token"];
    EXPECT_EQ(record["profile"], "owner");
    EXPECT_EQ(record["authority"], json({"maker", "approver", "admin"}));
    EXPECT_EQ(record["scopes"], json({"read", "draft_write", "post", "admin"}));
    EXPECT_EQ(record["approval_grants"], json({"*"}));
    EXPECT_EQ(record["is_bootstrap"], false);
    // The new token has not authenticated any request yet; the bootstrap token made this one.
    EXPECT_EQ(record["last_used_at"], nullptr);
    EXPECT_EQ(record["label"], "Owner laptop");

    // It reads: the list shows every token, itself as the current one.
    auto listed = list_tokens(owner);
    ASSERT_EQ(listed.status, 200) << listed.body;
    bool saw_self = false, saw_bootstrap = false;
    // The parsed document gets a name because the loop holds a reference into it. Looping straight
    // over a temporary's ["items"] would leave that reference dangling before C++23.
    const json list = json::parse(listed.body);
    for (const auto& item : list["items"]) {
        // The secret is shown in the creation answer alone. A listed item must carry it neither
        // under "secret" nor under "token".
        EXPECT_FALSE(item.contains("secret"));
        EXPECT_FALSE(item.contains("token"));
        if (item["id"] == record["id"]) {
            saw_self = true;
            EXPECT_EQ(item["is_current"], true);
            EXPECT_TRUE(item["last_used_at"].is_string()) << "the list's own scope check records the use";
        } else {
            // Exactly one item may be current, so other owners enrolled by earlier tests must show
            // false here.
            EXPECT_EQ(item["is_current"], false);
        }
        if (item["id"] == "bootstrap-local") {
            saw_bootstrap = true;
            EXPECT_EQ(item["is_bootstrap"], true);
            // The bootstrap token's rights match none of the three presets, so its profile falls
            // back to "custom".
            EXPECT_EQ(item["profile"], "custom");
        }
    }
    EXPECT_TRUE(saw_self && saw_bootstrap) << listed.body;

    // It writes: an admin token creates tokens too.
    auto second = create_token(owner, unique("k"), create_body("CI", "maker", "ci-bot"));
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(json::parse(second.body)["token"]["profile"], "bookkeeper");
}

// Creation accepts an admin or the bootstrap token, while listing and revoking accept an admin
// only. The bootstrap token can therefore enrol an owner but cannot manage tokens itself. Missing,
// unknown and underprivileged credentials all answer with status 400, so the code in the body is
// what tells them apart.
TEST(ApiTokensHttp, RefusesCallersWithoutTheRightScope) {
    auto [bookkeeper, bookkeeper_id] = enrol("bookkeeper");
    auto [approver, approver_id] = enrol("approver");
    const std::string bootstrap = server().bootstrap_token();

    EXPECT_EQ(error_of(list_tokens(bookkeeper)), "400 FORBIDDEN: admin scope is required");
    EXPECT_EQ(error_of(list_tokens(bootstrap)), "400 FORBIDDEN: admin scope is required");
    EXPECT_EQ(error_of(revoke_token(bookkeeper, unique("k"), approver_id)), "400 FORBIDDEN: admin scope is required");
    EXPECT_EQ(error_of(revoke_token(bootstrap, unique("k"), approver_id)), "400 FORBIDDEN: admin scope is required");
    EXPECT_EQ(error_of(create_token(bookkeeper, unique("k"), create_body("x", "owner"))),
              "400 FORBIDDEN: admin scope or local bootstrap access is required");
    EXPECT_EQ(error_of(create_token(approver, unique("k"), create_body("x", "owner"))),
              "400 FORBIDDEN: admin scope or local bootstrap access is required");
    // The empty token drops the Authorization header, so this is the missing-header case and not
    // the invalid-token case.
    EXPECT_EQ(error_of(create_token("", unique("k"), create_body("x", "owner"))),
              "400 UNAUTHORIZED: Authorization header is required");
    EXPECT_EQ(error_of(list_tokens("cvx_not_a_token")), "400 UNAUTHORIZED: invalid API token");
}

TEST(ApiTokensHttp, RevocationTurnsATokenOffOnceAndSparesBootstrapAndSelf) {
    auto [owner, owner_id] = enrol("owner");
    auto [victim, victim_id] = enrol("bookkeeper");

    auto revoked = revoke_token(owner, unique("k"), victim_id);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(json::parse(revoked.body)["status"], "revoked");
    // A revoked token gets the same answer as one that never existed, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(error_of(list_tokens(victim)), "400 UNAUTHORIZED: invalid API token");
    EXPECT_EQ(error_of(create_token(victim, unique("k"), create_body("x", "owner"))),
              "400 UNAUTHORIZED: invalid API token");

    // The key is new, so the equal body cannot come from an idempotency replay. Revoking a token
    // that is already revoked is itself a repeatable success, and the audit count below shows that
    // it logs nothing more.
    auto again = revoke_token(owner, unique("k"), victim_id);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, revoked.body);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'revoke' AND entity_id = ?1", victim_id), 1);

    auto bootstrap = revoke_token(owner, unique("k"), "bootstrap-local");
    EXPECT_EQ(error_of(bootstrap), "400 TOKEN_REVOKE_BLOCKED: bootstrap recovery token cannot be revoked");
    EXPECT_EQ(json::parse(bootstrap.body)["error"]["details"][0]["field_path"], "token_id");
    // An owner cannot revoke the token it is calling with, so a session cannot lock itself out by
    // this route.
    EXPECT_EQ(error_of(revoke_token(owner, unique("k"), owner_id)),
              "400 TOKEN_REVOKE_BLOCKED: current API token cannot be revoked from the active session");
    EXPECT_EQ(error_of(revoke_token(owner, unique("k"), "no-such-token")), "404 API_TOKEN_NOT_FOUND: API token not found");

    // Revoked tokens are listed after every active one.
    auto items = json::parse(list_tokens(owner).body)["items"];
    // Once this flag is set, any later active item breaks the order. The victim revoked above
    // guarantees at least one revoked item, so the final check proves the loop had something to
    // compare.
    bool seen_revoked = false;
    for (const auto& item : items) {
        if (item["status"] == "revoked") seen_revoked = true;
        else EXPECT_FALSE(seen_revoked) << "active token listed after a revoked one";
    }
    EXPECT_TRUE(seen_revoked);
}

TEST(ApiTokensHttp, TheDatabaseHoldsNoSecret) {
    // The bootstrap secret is searched for as well, since its row sits in the same database.
    std::vector<std::string> secrets = {server().bootstrap_token()};
    auto [owner, owner_id] = enrol("owner");
    secrets.push_back(owner);
    for (int i = 0; i < 3; ++i) {
        auto r = create_token(owner, unique("k"), create_body(unique("bulk"), "approver"));
        ASSERT_EQ(r.status, 201);
        secrets.push_back(json::parse(r.body)["secret"]);
    }
    // Listing makes the server record the token's use, so the scan also covers a row that was
    // updated after its creation.
    list_tokens(owner);

    // Every text of every table, as a dump would show it...
    corvane::db::Connection conn(db_path());
    // Table names come from the schema itself, so a table added later is scanned without changing
    // this test. The quotes around each name below keep unusual names valid in the SQL.
    auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    size_t texts = 0;
    while (tables.step()) {
        auto rows = conn.prepare("SELECT * FROM \"" + tables.column_text(0) + "\"");
        while (rows.step()) {
            for (int col = 0; col < rows.column_count(); ++col) {
                const std::string text = rows.column_text(col);
                ++texts;
                // A substring search also catches a secret embedded in a longer text, such as a
                // stored JSON answer or an audit entry.
                for (const auto& secret : secrets)
                    EXPECT_EQ(text.find(secret), std::string::npos) << tables.column_text(0) << " holds a secret";
            }
        }
    }
    // Without this check the test would pass even if the loops had read nothing.
    EXPECT_GT(texts, 0u);
    // ...and the raw bytes of the file and its write-ahead log.
    for (const char* suffix : {"", "-wal"}) {
        // Raw bytes can hold what no SELECT returns, such as leftovers in freed pages or frames
        // still waiting in the log. An absent log reads as empty and so contains no secret.
        const std::string bytes = file_bytes(db_path() + suffix);
        for (const auto& secret : secrets)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << "corvane.db" << suffix << " holds a secret";
    }
}

TEST(ApiTokensHttp, ARepeatedCreationReplaysTheStoredAnswerWithoutTheSecret) {
    auto [owner, owner_id] = enrol("owner");
    const std::string key = unique("create-key");
    const std::string label = unique("replayed");

    // Written by hand to fix the key order as label, principal_id, preset; the reordered text
    // below then differs from it in bytes but not in meaning.
    auto first = create_token(owner, key, R"({"label":")" + label + R"(","principal_id":"bob","preset":"approver"})");
    ASSERT_EQ(first.status, 201) << first.body;
    json first_body = json::parse(first.body);
    const std::string token_id = first_body["token"]["id"];

    // Same payload, keys reordered and other white space.
    const std::string reordered =
        "{\n  \"preset\" : \"approver\",\t\"principal_id\": \"bob\",\n  \"label\":\"" + label + "\"\n}";
    auto second = create_token(owner, key, reordered);
    // A third call shows that a replay does not use up or alter the stored answer.
    auto third = create_token(owner, key, reordered);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(third.status, 201);
    first_body.erase("secret");
    // nlohmann's default object type sorts its keys and dump() adds no white space, so this
    // comparison needs the server to answer in that same compact, sorted form.
    EXPECT_EQ(second.body, first_body.dump()) << "the first answer less its secret, byte for byte";
    EXPECT_EQ(third.body, second.body);

    EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE label = ?1", label), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'create' AND entity_id = ?1", token_id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key = ?1", key), 1);
    // Together with the count above, this shows that the key's only row belongs to no book. IS
    // NULL is needed because "= NULL" matches nothing in SQL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys WHERE book_id IS NULL AND idempotency_key = ?1", key), 1);

    // Only the preset differs from the first request, and that is enough to make the payload a
    // different one.
    auto other = create_token(owner, key, create_body(label, "owner", "bob"));
    EXPECT_EQ(error_of(other), "409 IDEMPOTENCY_CONFLICT: idempotency key already used with a different payload");

    // The stored answer goes only to a caller who may create tokens.
    EXPECT_EQ(error_of(create_token("", key, reordered)), "400 UNAUTHORIZED: Authorization header is required");
    // The key and payload both match a stored answer, yet the bookkeeper is refused: the caller's
    // rights are checked before any replay.
    auto [bookkeeper, bookkeeper_id] = enrol("bookkeeper");
    EXPECT_EQ(error_of(create_token(bookkeeper, key, reordered)),
              "400 FORBIDDEN: admin scope or local bootstrap access is required");
}

TEST(ApiTokensHttp, AFailedWriteCanBeRetriedWithTheSameKey) {
    auto [owner, owner_id] = enrol("owner");
    auto [bookkeeper, bookkeeper_id] = enrol("bookkeeper");
    const std::string label = unique("retried");
    const std::string key = unique("retry-key");
    const std::string body = create_body(label, "bookkeeper");

    EXPECT_EQ(create_token(bookkeeper, key, body).status, 400);
    // The key was first sent by a bookkeeper and is now sent by the owner. Had the refusal been
    // stored, this call would have received it again.
    EXPECT_EQ(create_token(owner, key, body).status, 201) << "the refused attempt stored nothing";

    const std::string key2 = unique("retry-key");
    auto invalid = create_token(owner, key2, create_body(label, "superuser"));
    EXPECT_EQ(error_of(invalid), "400 VALIDATION_FAILED: preset must be owner, bookkeeper, or approver");
    // The payload differs from the refused one under the same key. A 201 and not a 409 shows that
    // a validation failure does not bind the key to its payload either.
    EXPECT_EQ(create_token(owner, key2, create_body(label, "approver")).status, 201);
    // One bookkeeper came from the first key and one approver from the second. Labels need not be
    // unique, so both rows stand.
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE label = ?1", label), 2);
}

TEST(ApiTokensHttp, ABodyChoosingScopesOrAuthorityIsRefusedAndCreatesNothing) {
    auto [owner, owner_id] = enrol("owner");
    // One value is an array and the other a plain string; the refusal depends on the field being
    // there, not on its type.
    for (const auto& [field, value] : {std::pair{"scopes", json::array({"read"})}, std::pair{"authority", json("approver")}}) {
        const std::string label = unique("chosen");
        // Starts from a body that would be accepted, so the added field is the only possible cause
        // of the refusal.
        json body = json::parse(create_body(label, "bookkeeper"));
        body[field] = value;
        auto refused = create_token(owner, unique("chosen-key"), body.dump());
        EXPECT_EQ(error_of(refused), "400 VALIDATION_FAILED: " + std::string(field) +
                                         " cannot be chosen; choose the token's rights with preset (owner, "
                                         "bookkeeper, or approver)");
        EXPECT_EQ(json::parse(refused.body)["error"]["details"][0]["field_path"], field);
        EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE label = ?1", label), 0);
    }
}

TEST(ApiTokensHttp, SixteenParallelRequestsWithOneKeyHaveOneEffect) {
    auto [owner, owner_id] = enrol("owner");
    const std::string key = unique("parallel-key");
    const std::string label = unique("parallel");
    const std::string body = create_body(label, "owner", "carol");

    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates. That is why no lock is needed.
    std::vector<ClientResponse> responses(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < responses.size(); ++i)
        threads.emplace_back([&, i] { responses[i] = create_token(owner, key, body); });
    // Joining makes the writes visible to this thread. It must also come before the ASSERT below,
    // which may return early: destroying a std::thread that is still joinable ends the process.
    for (auto& thread : threads) thread.join();

    int with_secret = 0;
    std::string replayed;
    for (const auto& r : responses) {
        ASSERT_EQ(r.status, 201) << r.body;
        json parsed = json::parse(r.body);
        if (parsed.contains("secret")) {
            ++with_secret;
            // Removed so that parsed has the replay's shape; the winner's body is not compared
            // with the replays byte for byte.
            parsed.erase("secret");
        } else if (replayed.empty()) {
            // The first replay met becomes the reference for the later ones. With 16 requests and
            // one secret, 15 answers take this path or the next.
            replayed = r.body;
        } else {
            EXPECT_EQ(r.body, replayed);
        }
        EXPECT_EQ(parsed["token"]["label"], label);
    }
    EXPECT_EQ(with_secret, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens WHERE label = ?1", label), 1);
    // The label is part of the stored JSON text, so LIKE with a wildcard on both sides finds it
    // there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'api_token' AND after_json LIKE ?1",
                    "%" + label + "%"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key = ?1", key), 1);
}

TEST(ApiTokensHttp, GrantsBelongToThePrincipalNotTheToken) {
    auto [owner, owner_id] = enrol("owner", "frank");
    // Joins id and creation time into one text, so a grant that was deleted and inserted again
    // would show up as a change even though the row count stayed at 1.
    auto grant_id = [] {
        corvane::db::Connection conn(db_path());
        return conn.query_text("SELECT id || '|' || created_at FROM approval_grants WHERE principal_id = 'frank'");
    };
    // Enrolling frank's owner token created this grant. The ASSERT stops the test if there is
    // none, since the later comparison would mean nothing.
    const auto first_grant = grant_id();
    ASSERT_TRUE(first_grant);

    // The approver preset also brings the "*" grant, so this creation has to reuse the existing
    // row and not add a second one.
    enrol("approver", "frank");
    auto bookkeeper = create_token(owner, unique("k"), create_body("frank's bookkeeping", "bookkeeper", "frank"));
    ASSERT_EQ(bookkeeper.status, 201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_grants WHERE principal_id = ?1", "frank"), 1);
    EXPECT_EQ(grant_id(), first_grant) << "the grant keeps its id and created_at";

    // The answer shows the preset's grants; the list shows the principal's.
    json created = json::parse(bookkeeper.body)["token"];
    // The bookkeeper preset grants nothing, so the creation answer shows an empty array although
    // frank already holds "*".
    EXPECT_EQ(created["approval_grants"], json::array());
    EXPECT_EQ(created["profile"], "bookkeeper");
    const json list = json::parse(list_tokens(owner).body);
    for (const auto& item : list["items"]) {
        if (item["id"] != created["id"]) continue;
        EXPECT_EQ(item["approval_grants"], json({"*"}));
        // A bookkeeper's rights combined with a "*" grant fit no preset, so the same token that
        // was created as "bookkeeper" is listed as "custom".
        EXPECT_EQ(item["profile"], "custom");
    }
}

TEST(ApiTokensHttp, XPrincipalIdMustNameTheTokensPrincipal) {
    auto [owner, owner_id] = enrol("owner", "dana");
    EXPECT_EQ(list_tokens(owner, {{"X-Principal-Id", "dana"}}).status, 200);
    EXPECT_EQ(error_of(list_tokens(owner, {{"X-Principal-Id", "erin"}})),
              "400 FORBIDDEN: X-Principal-Id does not match the API token");
    // The header is checked for the bootstrap token too: dana is a valid principal, but not the
    // one this token belongs to.
    EXPECT_EQ(error_of(create_token(server().bootstrap_token(), unique("k"), create_body("x", "owner"),
                                    {{"X-Principal-Id", "dana"}})),
              "400 FORBIDDEN: X-Principal-Id does not match the API token");
    // No X-Principal-Id is sent here, and the request gets as far as the bootstrap rule, so the
    // header is optional and is checked only when present.
    EXPECT_EQ(error_of(revoke_token(owner, unique("k"), "bootstrap-local")),
              "400 TOKEN_REVOKE_BLOCKED: bootstrap recovery token cannot be revoked");
}

TEST(ApiTokensHttp, WritesNeedAnIdempotencyKey) {
    // The empty key leaves the header out, and the error names it by the path
    // "headers.Idempotency-Key", apart from body fields such as "preset".
    auto r = create_token(server().bootstrap_token(), "", create_body("x", "owner"));
    EXPECT_EQ(error_of(r), "400 VALIDATION_FAILED: Idempotency-Key header is required");
    EXPECT_EQ(json::parse(r.body)["error"]["details"][0]["field_path"], "headers.Idempotency-Key");
    // A key made only of blanks counts as no key, whether the blanks are lost on the way or
    // trimmed by the server.
    auto blank = create_token(server().bootstrap_token(), "   ", create_body("x", "owner"));
    EXPECT_EQ(blank.status, 400);
}
