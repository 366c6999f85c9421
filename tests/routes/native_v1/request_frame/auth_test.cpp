/*
 * Exercises bearer-token handling from the raw header to the stored row: reading the Authorization
 * value, finding the token by its digest, checking scope, authority and principal, and recording
 * last_used_at. Refusals are compared as the text outcome() gives, so status, code and wording are
 * all pinned. A check that passes only queues its use, so tests call flush_token_uses() before
 * reading the row. Where a use has to stay queued, a second connection holds the write lock
 * through BEGIN IMMEDIATE, and its rollback has to come before the flush.
 */
#include "routes/native_v1/request_frame/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/request_frame/frame_fixture.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "routes/native_v1/request_frame/token_use_queue.h"
#include "state/timestamps.h"

namespace corvane {
namespace {

using testing::bearer;
using testing::FrameDatabase;
using testing::outcome;

TEST(BearerToken, ReadsOnlyExactBearerValues) {
    struct Case {
        std::optional<std::string> authorization;
        std::string expected;  // the token, or the error text
    };
    // A value with a non-ASCII byte is refused with the same message as an absent header. The
    // prefix is case-sensitive and ends in a space, so "Bearer\tabc" and a bare "Bearer" fail on
    // the prefix. "Bearer  \t " gets past it and fails later, because trimming spaces and tabs
    // leaves nothing.
    const Case cases[] = {
        {std::nullopt, "400 UNAUTHORIZED: Authorization header is required"},
        {"Bearer caf\xc3\xa9", "400 UNAUTHORIZED: Authorization header is required"},
        {"bearer abc", "400 UNAUTHORIZED: expected Bearer token"},
        {"Bearer\tabc", "400 UNAUTHORIZED: expected Bearer token"},
        {"Token abc", "400 UNAUTHORIZED: expected Bearer token"},
        {"Bearer", "400 UNAUTHORIZED: expected Bearer token"},
        {"Bearer  \t ", "400 UNAUTHORIZED: token cannot be blank"},
        {"Bearer abc", "abc"},
        {"Bearer  \t abc\t ", "abc"},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.authorization) headers.emplace_back("authorization", *c.authorization);
        SCOPED_TRACE(c.authorization.value_or("(absent)"));
        std::string got;
        // got is assigned only when bearer_token returns, so a refusal leaves it empty and the
        // error text is compared instead.
        std::string error = outcome([&] { got = bearer_token(headers); });
        EXPECT_EQ(error == "ok" ? got : error, c.expected);
        // The never-failing reader agrees: the same token, or none where bearer_token refuses.
        auto current = current_bearer_token(headers);
        EXPECT_EQ(current.value_or("(none)"), error == "ok" ? got : "(none)");
    }
}

TEST(EnsureScope, GrantsOnlyAnExactPieceOfAnActiveToken) {
    FrameDatabase db;
    struct Case {
        std::string scopes;
        Scope required;
        std::string expected;
    };
    // The stored list is split at commas, its pieces are trimmed, and each is compared with case:
    // " read , post " yields read and post, while "Read" does not grant read. The scope admin
    // implies no other scope, and the empty piece in "read,,admin" is harmless.
    const Case cases[] = {
        {" read , post ", Scope::read, "ok"},
        {" read , post ", Scope::post, "ok"},
        {" read , post ", Scope::draft_write, "400 FORBIDDEN: draft_write scope is required"},
        {"Read", Scope::read, "400 FORBIDDEN: read scope is required"},
        {"admin", Scope::read, "400 FORBIDDEN: read scope is required"},
        {"read,,admin", Scope::admin, "ok"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The cases share one database, so each gets its own id and secret; otherwise a lookup
        // could hit the row of an earlier case with other scopes.
        const std::string secret = "secret-" + std::to_string(++n);
        db.insert_token("t" + std::to_string(n), secret, c.scopes);
        SCOPED_TRACE(c.scopes + " / " + std::string(scope_name(c.required)));
        EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer(secret), c.required); }), c.expected);
    }
}

TEST(EnsureScope, RecordsUseOnlyWhenTheCheckPassesAndUseIsRecorded) {
    FrameDatabase db;
    db.insert_token("reader", "reader-secret", "read");
    // Authority and principal are spelled out here only to reach the last argument, the status.
    db.insert_token("gone", "gone-secret", "read", "maker", "p-1", "revoked");

    EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer("reader-secret"), Scope::post); }),
              "400 FORBIDDEN: post scope is required");
    // This check passes, but TokenUse::leave asks for no record, so the row must still be unused
    // after the flush.
    ensure_scope(*db.conn, bearer("reader-secret"), Scope::read, TokenUse::leave);
    // Flushing before the check for absence gives that check its force: a use queued by mistake
    // would otherwise still be pending, and the row would look untouched.
    EXPECT_TRUE(flush_token_uses());
    EXPECT_FALSE(db.last_used_at("reader"));
    ensure_scope(*db.conn, bearer("reader-secret"), Scope::read);
    EXPECT_TRUE(flush_token_uses());
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(db.last_used_at("reader"));
    // 24 is the length of a UTC time with milliseconds, as in 2024-06-01T00:00:00.000Z. The fixed
    // width matters because times in this form sort as text in time order.
    EXPECT_EQ(db.last_used_at("reader")->size(), 24u);

    // A revoked token and an unknown one get the same message, so the answer does not reveal that
    // a revoked token once existed.
    EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer("gone-secret"), Scope::read); }),
              "400 UNAUTHORIZED: invalid API token");
    EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer("no-such-secret"), Scope::read); }),
              "400 UNAUTHORIZED: invalid API token");
    EXPECT_TRUE(flush_token_uses());
    EXPECT_FALSE(db.last_used_at("gone"));
}

TEST(EnsureScope, TheBootstrapTokenPassesNoScopeAndIsNotMarkedUsed) {
    FrameDatabase db;
    for (Scope scope : {Scope::read, Scope::draft_write, Scope::post, Scope::admin}) {
        // FORBIDDEN rather than UNAUTHORIZED shows that the token was recognised and that only the
        // scope check turned it down.
        EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer(testing::kFrameBootstrapSecret), scope); }),
                  "400 FORBIDDEN: " + std::string(scope_name(scope)) + " scope is required");
    }
    EXPECT_TRUE(flush_token_uses());
    EXPECT_FALSE(db.last_used_at("bootstrap-local"));
}

TEST(EnsureScope, NeverMatchesATokenStoredInClear) {
    FrameDatabase db;
    // A row whose token column holds the secret itself, as if written by something that
    // skipped the digest: presenting that secret must not authenticate.
    auto insert = db.conn->prepare(R"(
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES ('clear', 'clear', 'clear-secret', 'p', 'maker', 'read', 'active', 't', 't'))");
    insert.run();
    // The row is active and holds the read scope, so nothing but the content of its token column
    // can cause this refusal.
    EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, bearer("clear-secret"), Scope::read); }),
              "400 UNAUTHORIZED: invalid API token");
}

// A read's check completes while another connection holds the write lock (with the old
// in-line update it waited out its busy timeout), and its use is stored once the lock is gone.
TEST(EnsureScope, AReadNeverWaitsForTheWriterAndItsUseFollowsLater) {
    FrameDatabase db;
    db.insert_token("reader", "reader-secret", "read");
    auto writer = std::make_unique<db::Connection>(db.db_path);
    // BEGIN IMMEDIATE takes the write lock at once, without needing a write first.
    writer->exec("BEGIN IMMEDIATE");
    // The timeout is longer than the 30 seconds waited below. A check that needed the lock would
    // therefore still be blocked when the wait ends, and would show up as a timeout instead of an
    // early busy error.
    db.conn->exec("PRAGMA busy_timeout = 60000");

    auto read = std::async(std::launch::async, [&] {
        return outcome([&] { ensure_scope(*db.conn, bearer("reader-secret"), Scope::read); });
    });
    // If this assertion leaves the test, the destructor of the std::async future blocks until the
    // task ends, so db and its connection outlive their use in the other thread.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the read waited for the write lock";
    EXPECT_EQ(read.get(), "ok");
    // The use cannot have been stored yet, as the other connection still holds the write lock.
    EXPECT_FALSE(db.last_used_at("reader"));

    writer->exec("ROLLBACK");
    EXPECT_TRUE(flush_token_uses());
    ASSERT_TRUE(db.last_used_at("reader")) << "the use noted during the write was lost";
}

// While queued, a use is visible through newest_token_use; when written, it never replaces a
// newer stored use (such as a later write's own record).
TEST(TokenUseQueue, KeepsTheNewestUseOfEachToken) {
    FrameDatabase db;
    db.insert_token("a", "a-secret", "read");
    db.insert_token("b", "b-secret", "read");
    // Both rows start at 1 June, which lies between the May and July uses queued below: one use is
    // newer than the stored time and one is older.
    db.conn->exec("UPDATE api_tokens SET last_used_at = '2024-06-01T00:00:00.000Z'");
    // Queued uses are keyed by database file and token digest. The name is taken from the
    // connection, so it matches the one under which ensure_scope would queue.
    const std::string file = db.conn->file_name();
    const std::string a = token_digest("a-secret"), b = token_digest("b-secret");

    auto writer = std::make_unique<db::Connection>(db.db_path);
    writer->exec("BEGIN IMMEDIATE");  // keeps the uses queued
    queue_token_use(file, a, "2024-07-01T00:00:00.000Z");
    // The older use arrives second and must not replace the July one already queued for the same
    // token.
    queue_token_use(file, a, "2024-05-01T00:00:00.000Z");
    queue_token_use(file, b, "2024-05-01T00:00:00.000Z");
    const std::optional<std::string> stored = "2024-06-01T00:00:00.000Z";
    // The later of the queued and the stored time wins: July over June for a, but June over the
    // queued May for b. With no stored time, the queued May is returned as it is.
    EXPECT_EQ(newest_token_use(file, a, stored), "2024-07-01T00:00:00.000Z");
    EXPECT_EQ(newest_token_use(file, b, stored), stored);
    EXPECT_EQ(newest_token_use(file, b, std::nullopt), "2024-05-01T00:00:00.000Z");
    // The same digest under another file name finds nothing, so databases in one process do not
    // see each other's uses.
    EXPECT_EQ(newest_token_use(db.db_path + "-other", a, std::nullopt), std::nullopt);
    writer->exec("ROLLBACK");

    EXPECT_TRUE(flush_token_uses());
    EXPECT_EQ(db.last_used_at("a"), "2024-07-01T00:00:00.000Z");
    // The queued May use of b was older than the row, so the write leaves June in place.
    EXPECT_EQ(db.last_used_at("b"), "2024-06-01T00:00:00.000Z");
    EXPECT_EQ(newest_token_use(file, a, std::nullopt), std::nullopt) << "nothing stays queued once stored";
}

// The stop stores what reads queued, even a use whose write waits on the database's lock,
// and nothing queued afterwards: a write after the record of a clean stop would void it. Run
// in a process of its own, as the stop ends the one writer of the process.
TEST(TokenUseQueue, AStopStoresWhatIsQueuedAndNothingAfter) {
    // The threadsafe style starts the test binary afresh for the child instead of only forking. A
    // fork copies just the calling thread, so a writer thread started by an earlier test would be
    // absent from the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child queues a July use while the lock is held, then stops the queue; the lock goes
    // after about 100 ms and July must be in the row. An August use queued after the stop must
    // then, 300 ms later, be neither stored nor visible through newest_token_use. The exit code
    // and the stderr text both carry the two results, so a failure shows which half broke.
    EXPECT_EXIT(
        {
            bool stored = false;
            bool nothing_after = false;
            {
                FrameDatabase db;
                db.insert_token("a", "a-secret", "read");
                const std::string file = db.conn->file_name();
                const std::string a = token_digest("a-secret");
                auto holder = std::make_unique<db::Connection>(db.db_path);
                holder->exec("BEGIN IMMEDIATE");  // the use's write waits
                queue_token_use(file, a, "2024-07-01T00:00:00.000Z");
                std::thread release([&holder] {
                    // Within the brief wait of the stop's own round.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // The connection is used from this thread only until the join, while the main
                    // thread is inside stop_token_uses().
                    holder->exec("ROLLBACK");
                });
                stop_token_uses();
                release.join();
                stored = db.last_used_at("a") == "2024-07-01T00:00:00.000Z";
                queue_token_use(file, a, "2024-08-01T00:00:00.000Z");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                nothing_after = db.last_used_at("a") == "2024-07-01T00:00:00.000Z" &&
                                newest_token_use(file, a, std::nullopt) == std::nullopt;
            }
            // Only once the database's folder is gone: _Exit runs no destructor.
            std::fprintf(stderr, "stored %d, nothing after %d\n", stored, nothing_after);
            std::_Exit(stored && nothing_after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "stored 1, nothing after 1");
}

// Concurrent readers never wait on one another's records, and after a flush every reader's
// newest use is stored.
TEST(EnsureScope, ConcurrentReadsHaveTheirNewestUseStoredAfterAFlush) {
    FrameDatabase db;
    constexpr int kReaders = 8;
    // One token per reader, so each row receives the uses of a single thread and can be compared
    // with that thread's own last start.
    for (int r = 0; r < kReaders; ++r) db.insert_token("r" + std::to_string(r), "secret-" + std::to_string(r), "read");
    std::atomic<int> failed = 0;
    // Sized before the threads start and never resized. Each thread writes only its own slot, and
    // the slots are read after the joins, so no lock is needed.
    std::vector<std::string> last_read_started(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            db::Connection conn(db.db_path);
            conn.exec("PRAGMA busy_timeout = 5000");
            for (int i = 0; i < 40; ++i) {
                // Taken before the check, so the use recorded by that check cannot be earlier.
                // After the loop the slot holds the start of the last of the 40 checks.
                last_read_started[r] = now_rfc3339();
                if (outcome([&] { ensure_scope(conn, bearer("secret-" + std::to_string(r)), Scope::read); }) != "ok")
                    ++failed;
            }
        });
    }
    // All readers must be done before the flush, or uses queued after it could be missing from the
    // rows.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(flush_token_uses());
    // The times are compared as text, which relies on both having the same fixed format. A missing
    // use becomes "", which sorts before any time and so fails.
    for (int r = 0; r < kReaders; ++r)
        EXPECT_GE(db.last_used_at("r" + std::to_string(r)).value_or(""), last_read_started[r]) << "reader " << r;
}

TEST(EnsureTokenAuthority, IgnoresCaseAndLetsAdminGrantEverything) {
    FrameDatabase db;
    struct Case {
        std::string authority;
        std::string required;
        std::string expected;
    };
    // Unlike scopes, authorities are compared without case, after splitting at commas and
    // trimming, and the required name is normalised too: " Maker " matches maker. Admin satisfies
    // any of the names tried here, while local_bootstrap grants no maker authority.
    const Case cases[] = {
        {"Admin", "maker", "ok"},
        {"Admin", "approver", "ok"},
        {"maker", "approver", "400 FORBIDDEN: approver authority is required"},
        {" MAKER ,approver", "maker", "ok"},
        {"maker", " Maker ", "ok"},
        {"local_bootstrap", "maker", "400 FORBIDDEN: maker authority is required"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string secret = "auth-secret-" + std::to_string(++n);
        db.insert_token("a" + std::to_string(n), secret, "read", c.authority);
        SCOPED_TRACE(c.authority + " / " + c.required);
        EXPECT_EQ(outcome([&] { ensure_token_authority(*db.conn, bearer(secret), c.required); }), c.expected);
        EXPECT_FALSE(db.last_used_at("a" + std::to_string(n)));
    }
}

TEST(PrincipalHeader, MayOnlyRepeatTheTokensPrincipal) {
    FrameDatabase db;
    db.insert_token("alice-token", "alice-secret", "read,post", "maker", "alice");
    auto with_principal = [](const std::string& secret, const std::string& principal) {
        HeaderList headers = bearer(secret);
        headers.emplace_back("X-Principal-Id", principal);
        return headers;
    };
    const std::string mismatch = "400 FORBIDDEN: X-Principal-Id does not match the API token";

    EXPECT_EQ(request_principal(*db.conn, bearer("alice-secret")), "alice");
    EXPECT_EQ(request_principal(*db.conn, with_principal("alice-secret", " alice ")), "alice");
    EXPECT_EQ(outcome([&] { request_principal(*db.conn, with_principal("alice-secret", "mallory")); }), mismatch);
    // The token does hold the read scope and, for the next check, maker authority, so these
    // refusals come from the principal header alone.
    EXPECT_EQ(outcome([&] { ensure_scope(*db.conn, with_principal("alice-secret", "mallory"), Scope::read); }),
              mismatch);
    EXPECT_EQ(outcome([&] { ensure_token_authority(*db.conn, with_principal("alice-secret", "mallory"), "maker"); }),
              mismatch);
    // The header never stands in for a token.
    EXPECT_EQ(outcome([&] { request_principal(*db.conn, {{"X-Principal-Id", "alice"}}); }),
              "400 UNAUTHORIZED: Authorization header is required");
    // The bootstrap token does resolve to a principal, although ensure_scope refuses it every
    // scope.
    EXPECT_EQ(request_principal(*db.conn, bearer(testing::kFrameBootstrapSecret)), "local-bootstrap");
}

TEST(RequestContext, FallsBackOnMissingOrUnusableHeaders) {
    struct Case {
        HeaderList headers;
        std::string request_id;
        std::string agent_id;
    };
    // The request id comes from X-Request-Id, then from the idempotency key behind "idem:", then
    // from a fixed default. A value that is blank, non-ASCII or holds a control character such as
    // \x7f counts as missing and falls through: "   " with key " k1 " gives "idem:k1". Names match
    // without case and values are trimmed.
    const Case cases[] = {
        {{}, "inline-request", "authorized-client"},
        {{{"Idempotency-Key", "k1"}}, "idem:k1", "authorized-client"},
        {{{"X-Request-Id", "   "}, {"Idempotency-Key", " k1 "}}, "idem:k1", "authorized-client"},
        {{{"X-Request-Id", "r\xc3\xa9q"}, {"Idempotency-Key", "k1"}}, "idem:k1", "authorized-client"},
        {{{"x-request-id", " req-9 "}, {"Idempotency-Key", "k1"}, {"X-Agent-Id", "reconciler-7"}}, "req-9",
         "reconciler-7"},
        {{{"X-Agent-Id", "agent\x7f"}}, "inline-request", "authorized-client"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_id(c.headers), c.request_id);
        EXPECT_EQ(agent_id(c.headers), c.agent_id);
        EXPECT_EQ(actor(c.headers), c.agent_id);
    }
}

}  // namespace
}  // namespace corvane
