/*
 * Checks the rules behind API tokens by calling the functions directly, with no HTTP server
 * between. Most tests walk a table of inputs and expected results, from the text of a preset
 * through the creation payload and the caller's rights to the stored record and its JSON. Refusals
 * are compared as text: raises_validation matches a message and its field, while outcome yields
 * "ok" or a line with status, code and message. Tests that need stored tokens build their own
 * FrameDatabase, so rows inserted by one do not reach another.
 */
#include "routes/admin_console/api_token_service.h"

#include <gtest/gtest.h>

#include <regex>

#include "routes/admin_console/api_token_records.h"
#include "routes/native_v1/request_frame/expect_validation.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::bearer;
using testing::FrameDatabase;
using testing::outcome;
using testing_support::raises_validation;

TEST(ApiTokenPreset, NormalisesCaseBlanksAndTheMakerAlias) {
    // nullopt marks a text that must be refused. Only case and outer blanks are forgiven: "
    // OWNER\t" becomes owner, but "book keeper" and "book-keeper" do not become bookkeeper.
    // "admin" names a scope and an authority, not a preset.
    const std::pair<const char*, std::optional<ApiTokenPreset>> cases[] = {
        {"owner", ApiTokenPreset::owner},       {"  OWNER\t", ApiTokenPreset::owner},
        {"Maker", ApiTokenPreset::bookkeeper},  {"bookkeeper", ApiTokenPreset::bookkeeper},
        {"approver", ApiTokenPreset::approver}, {"book-keeper", std::nullopt},
        {"book keeper", std::nullopt},          {"admin", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        if (expected) {
            EXPECT_EQ(normalize_api_token_preset(text), *expected) << text;
        } else {
            EXPECT_TRUE(raises_validation([&] { normalize_api_token_preset(text); },
                                          "preset must be owner, bookkeeper, or approver", "preset"))
                << text;
        }
    }
}

// One error is reported at a time, so the order of the checks decides which message a caller sees
// when several fields are wrong.
TEST(ApiTokenPayload, ReportsTheFirstMissingFieldInOrder) {
    struct Case {
        const char* payload;
        const char* message;
        const char* field;
    };
    // A value of the wrong type, such as the label 7, and a text of blanks both count as missing,
    // and so does every field of a payload that is not an object. The last case lacks a label too,
    // yet the message is about scopes: that check comes first, and the key's presence is enough
    // even when its value is null.
    const Case cases[] = {
        {R"([])", "label is required", "label"},
        {R"({"label":"   ","principal_id":"p","preset":"owner"})", "label is required", "label"},
        {R"({"label":7,"principal_id":"p","preset":"owner"})", "label is required", "label"},
        {R"({"label":"L"})", "principal_id is required", "principal_id"},
        {R"({"label":"L","principal_id":"p","preset":null})", "preset is required", "preset"},
        {R"({"label":"L","principal_id":"p","preset":"root"})", "preset must be owner, bookkeeper, or approver",
         "preset"},
        {R"({"label":"L","principal_id":"p","preset":"approver","scopes":["read","admin"]})",
         "scopes cannot be chosen; choose the token's rights with preset (owner, bookkeeper, or approver)", "scopes"},
        {R"({"label":"L","principal_id":"p","preset":"bookkeeper","authority":"approver"})",
         "authority cannot be chosen; choose the token's rights with preset (owner, bookkeeper, or approver)",
         "authority"},
        {R"({"scopes":null})",
         "scopes cannot be chosen; choose the token's rights with preset (owner, bookkeeper, or approver)", "scopes"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(raises_validation([&] { parse_api_token_create_payload(json::parse(c.payload)); }, c.message,
                                      c.field))
            << c.payload;

    // Label and principal are stored trimmed, so " CI " and "CI" give the same label.
    auto input = parse_api_token_create_payload(json::parse(R"({"label":" CI ","principal_id":" bot ","preset":"Maker"})"));
    EXPECT_EQ(input.label, "CI");
    EXPECT_EQ(input.principal_id, "bot");
    EXPECT_EQ(input.preset, ApiTokenPreset::bookkeeper);
}

TEST(ApiTokenSecret, IsTheCvxPrefixAndTwoFreshUuidsWithoutHyphens) {
    // Each half is 12 + 1 + 3 + 1 + 15 = 32 hex digits. The fixed 4 is the UUID version and [89ab]
    // the variant, at the places they take once the hyphens are gone. regex_match must cover the
    // whole text, so nothing may follow the second half.
    const std::regex shape("cvx_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    const std::string a = new_api_token_secret();
    const std::string b = new_api_token_secret();
    EXPECT_EQ(a.size(), 69u);
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
}

// The whole 127.x.x.x range counts as loopback, but for IPv6 only ::1 does. An IPv4 loopback
// address mapped into IPv6 is refused, as are a host name and an empty peer, so a peer that cannot
// be recognised is treated as remote.
TEST(LoopbackPeer, AcceptsOnly127AndPlainV6Loopback) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:5000", true},      {"127.255.3.4:1", true},     {"[::1]:5000", true},
        {"[::ffff:127.0.0.1]:5000", false}, {"10.0.0.1:5000", false}, {"128.0.0.1:80", false},
        {"[::2]:80", false},           {"", false},                 {"localhost:80", false},
    };
    for (const auto& [peer, loopback] : cases) EXPECT_EQ(is_loopback_peer(peer), loopback) << peer;
}

TEST(CreateCaller, AdminFromAnywhereBootstrapOnlyFromLoopback) {
    FrameDatabase db;
    // The scope is stored as "ADMIN" and the first case expects "ok", so this check ignores the
    // case of scope names.
    db.insert_token("shouting-admin", "admin-secret", "read,ADMIN", "maker");
    db.insert_token("bookkeeper", "bk-secret", "read,draft_write,post", "maker");
    // Carries the bootstrap scope but is an ordinary token. It is refused even from loopback, so
    // the scope alone does not make a token the bootstrap token.
    db.insert_token("odd-bootstrap", "odd-secret", "local_bootstrap", "maker");
    const std::string refused = "400 FORBIDDEN: admin scope or local bootstrap access is required";
    struct Case {
        HeaderList headers;
        const char* peer;
        std::string expected;
    };
    const Case cases[] = {
        {bearer("admin-secret"), "203.0.113.9:4000", "ok"},
        {bearer(testing::kFrameBootstrapSecret), "127.0.0.1:4000", "ok"},
        {bearer(testing::kFrameBootstrapSecret), "[::1]:4000", "ok"},
        {bearer(testing::kFrameBootstrapSecret), "[::ffff:127.0.0.1]:4000", refused},
        {bearer(testing::kFrameBootstrapSecret), "192.168.1.2:4000", refused},
        {bearer(testing::kFrameBootstrapSecret), "", refused},
        {bearer("bk-secret"), "127.0.0.1:4000", refused},
        {bearer("odd-secret"), "127.0.0.1:4000", refused},
        {{}, "127.0.0.1:4000", "400 UNAUTHORIZED: Authorization header is required"},
        {{{"Authorization", "bearer x"}}, "127.0.0.1:4000", "400 UNAUTHORIZED: Authorization header is required"},
        {bearer("unknown"), "127.0.0.1:4000", "400 UNAUTHORIZED: invalid API token"},
        {{{"Authorization", std::string("Bearer ") + testing::kFrameBootstrapSecret}, {"X-Principal-Id", "owner"}},
         "127.0.0.1:4000", "400 FORBIDDEN: X-Principal-Id does not match the API token"},
    };
    for (const auto& c : cases) {
        // Adds the peer to any failure message, since several cases share the same secret and
        // expected text.
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(outcome([&] { ensure_can_create_api_token(*db.conn, c.headers, c.peer); }), c.expected);
    }
    // The admin's successful check left no time of use. The use is therefore not recorded by
    // ensure_can_create_api_token, and a caller cannot count on it for that.
    EXPECT_FALSE(db.last_used_at("shouting-admin")) << "the creation check records no use";
}

TEST(ApiTokenRecord, InfersTheProfileFromExactSets) {
    struct Case {
        const char* authority;
        const char* scopes;
        std::vector<std::string> grants;
        const char* profile;
    };
    // Lists are compared as sets: "admin,maker,approver,maker" equals the owner's authority
    // despite its order and repeat, and "post, read,," reduces to post and read. Case does count
    // here, so "READ" gives custom. Grants need "*" for owner and approver, where the owner may
    // hold more, such as "books"; a bookkeeper must hold none.
    const Case cases[] = {
        {"maker,approver,admin", "read,draft_write,post,admin", {"*"}, "owner"},
        {"admin,maker,approver,maker", "admin, post ,read,draft_write", {"*", "books"}, "owner"},
        {"maker,approver,admin", "read,draft_write,post,admin", {}, "custom"},
        {"maker", "read,draft_write,post", {}, "bookkeeper"},
        {"maker", "read,draft_write,post", {"*"}, "custom"},
        {"approver", "post, read,,", {"*"}, "approver"},
        {"approver", "post,READ", {"*"}, "custom"},
        {"local_bootstrap", "local_bootstrap", {}, "custom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(infer_token_profile(c.authority, c.scopes, c.grants), c.profile) << c.authority << " / " << c.scopes;
}

TEST(ApiTokenRecord, ListsTrimmedPiecesAndNeverTheSecret) {
    // The third value stands where the stored token goes, and it must not appear anywhere in the
    // JSON below. The scopes " post ,, read" come out as two trimmed entries, with the empty piece
    // dropped.
    ApiTokenRow row{"bootstrap-local", "Local Bootstrap", "digest-of-secret", "local-bootstrap", "local_bootstrap",
                    " post ,, read", "active", "c", "u", std::nullopt, {"*"}};
    // Passing true marks the row as the caller's own token, which becomes is_current. The text is
    // compared whole, so a field added to the record has to be added here as well.
    EXPECT_EQ(row.to_json(true).dump(),
              R"({"approval_grants":["*"],"authority":["local_bootstrap"],"created_at":"c","id":"bootstrap-local",)"
              R"("is_bootstrap":true,"is_current":true,"label":"Local Bootstrap","last_used_at":null,)"
              R"("principal_id":"local-bootstrap","profile":"custom","scopes":["post","read"],"status":"active",)"
              R"("updated_at":"u"})");
}

TEST(ApiTokenRows, ListActiveFirstThenNewestThenLargerIdWithPrincipalGrants) {
    FrameDatabase db;
    // The table is emptied first because the fixture brings a token of its own, which would
    // otherwise appear in the order checked below.
    db.conn->exec(R"(
        DELETE FROM api_tokens;
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES ('a', 'old revoked', 'ta', 'p1', 'maker', 'read', 'revoked', '2024-09-01T00:00:00.000Z', 'u'),
               ('b', 'older', 'tb', 'p1', 'maker', 'read', 'active', '2024-01-01T00:00:00.000Z', 'u'),
               ('c', 'same ms', 'tc', 'p2', 'maker', 'read', 'active', '2024-05-01T00:00:00.000Z', 'u'),
               ('d', 'same ms', 'td', 'p2', 'maker', 'read', 'active', '2024-05-01T00:00:00.000Z', 'u');
        INSERT INTO approval_grants (id, principal_id, scope, status, created_at, updated_at)
        VALUES ('g1', 'p1', 'zeta', 'active', 't', 't'), ('g2', 'p1', '*', 'active', 't', 't'),
               ('g3', 'p2', 'off', 'inactive', 't', 't');)");
    // The grants are loaded once for all principals and handed to the row loader, so this call has
    // to come first. The inactive g3 is left out, which leaves p2 with no grants.
    auto grants = load_active_approval_grants_by_principal(*db.conn);
    std::vector<std::string> order;
    for (const auto& row : load_api_token_rows(*db.conn, grants)) order.push_back(row.id);
    // a is the newest but revoked, so it comes last. c and d share a timestamp, so the larger id d
    // leads, and b from January follows them.
    EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "b", "a"}));

    ApiTokenRow b = load_api_token_row(*db.conn, "b");
    // Grants come back sorted and not in the order of insertion: "zeta" was inserted first, but
    // "*" sorts before letters. This loader takes no grants argument and finds the principal's
    // grants itself.
    EXPECT_EQ(b.approval_grants, (std::vector<std::string>{"*", "zeta"}));
    EXPECT_TRUE(load_api_token_row(*db.conn, "c").approval_grants.empty());
    // Ids are matched with case, so "B" does not find the row "b" and gives the not-found error,
    // not an empty row.
    EXPECT_EQ(outcome([&] { load_api_token_row(*db.conn, "B"); }), "404 API_TOKEN_NOT_FOUND: API token not found");
}

}  // namespace
}  // namespace corvane
