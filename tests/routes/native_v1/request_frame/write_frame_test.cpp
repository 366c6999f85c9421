/*
 * Drives idempotent_json_write against a temporary database and checks the answer, the committed
 * rows and the hooks that ran. A request carries a key and a payload; the work gets a Tx, checks
 * its caller through it, writes, and returns a result that is recorded under scope and key, from
 * which a repeat is answered. The earlier tests mostly send one write at a time. The SharedCommit
 * tests line writers up on the writer lock, so that several turns fall into one transaction, and
 * the last test disturbs the database file's path right after a commit.
 */
#include "routes/native_v1/request_frame/write_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/request_frame/frame_fixture.h"
#include "routes/native_v1/request_frame/request_hash.h"
#include "routes/route_table.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::FrameDatabase;
using testing::outcome;

constexpr const char* kWriterSecret = "writer-secret";
constexpr const char* kScope = "POST /v1/companies";

// Googletest builds a new fixture for each test, so keys such as k1 and ids such as c1 can be
// reused between tests. The reader token is valid but lacks the post scope, which separates a
// refused scope from a missing login.
class WriteFrame : public ::testing::Test {
protected:
    WriteFrame() {
        db.insert_token("writer", kWriterSecret, "read,post,admin");
        db.insert_token("reader", "reader-secret", "read");
    }

    // An empty key leaves the header out, while a key of blanks is sent as it is. A body of
    // nullopt leaves json_body unset. Authorization goes in first, and a test that erases the
    // first header depends on that order.
    Request request(const std::string& key, std::optional<json> body = json{{"name", "Acme"}},
                    const std::string& secret = kWriterSecret) {
        Request req;
        req.method = "POST";
        req.state = db.state.get();
        req.headers = {{"Authorization", "Bearer " + secret}};
        if (!key.empty()) req.headers.emplace_back("Idempotency-Key", key);
        req.json_body = std::move(body);
        return req;
    }

    // Inserts a company named after the payload, then answers 201 with it.
    WriteWork insert_company(std::atomic<int>& runs) {
        // The counter is captured by reference and must outlive the work. It rises after
        // ensure_caller, so a caller refused there is not counted as a run.
        return [&runs](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            ++runs;
            auto insert = tx.conn().prepare(
                "INSERT INTO companies (id, name, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
            insert.bind_all(crypto::uuid_v4(), "Acme");
            insert.run();
            // The keys are given out of order on purpose: the answer must come back sorted, as
            // {"a":2.5,"name":"Acme","z":1}.
            return Created(json{{"z", 1}, {"a", 2.5}, {"name", "Acme"}});
        };
    }

    // Counts are taken on a connection other than the writer's, so they show what was committed,
    // not what a work still has open.
    int64_t companies() { return db.count("SELECT COUNT(*) FROM companies"); }
    int64_t records() { return db.count("SELECT COUNT(*) FROM idempotency_keys"); }

    FrameDatabase db;
};

TEST_F(WriteFrame, RunsOnceAndReplaysTheSameAnswer) {
    std::atomic<int> runs = 0;
    auto first_req = request("k1");
    HttpResponse first = idempotent_json_write(first_req, kScope, Scope::post, insert_company(runs));
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.body, R"({"a":2.5,"name":"Acme","z":1})");
    EXPECT_EQ(*first.header("Content-Type"), "application/json");
    // Read between the two writes, so that the comparison below shows whether the replay moved the
    // token's last use.
    auto used = db.last_used_at("writer");

    // Only the spacing of the body differs. The hash is taken over the parsed JSON, so this counts
    // as the same payload and is answered from the record.
    auto second_req = request("k1", json::parse(R"({ "name" :  "Acme" })"));
    HttpResponse second = idempotent_json_write(second_req, kScope, Scope::post, insert_company(runs));
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(companies(), 1);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(db.last_used_at("writer"), used) << "a replay records no token use";

    // The same key on another scope is an independent write.
    auto other_req = request("k1");
    // A record is found by scope and key together, so k1 is still unused under this scope and the
    // count of runs goes from 1 to 2.
    idempotent_json_write(other_req, "POST /v1/books", Scope::post, insert_company(runs));
    EXPECT_EQ(runs, 2);
}

TEST_F(WriteFrame, RefusesTheKeyWithAnotherPayload) {
    std::atomic<int> runs = 0;
    auto first_req = request("k1");
    idempotent_json_write(first_req, kScope, Scope::post, insert_company(runs));
    // k1 is already recorded with the hash of {"name":"Acme"}. Another name gives another hash,
    // and the conflict must be raised before the work runs: runs stays 1 and no second record
    // appears.
    auto other_req = request("k1", json{{"name", "Other"}});
    EXPECT_EQ(outcome([&] { idempotent_json_write(other_req, kScope, Scope::post, insert_company(runs)); }),
              "409 IDEMPOTENCY_CONFLICT: idempotency key already used with a different payload");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(records(), 1);
}

TEST_F(WriteFrame, ReplaysOnlyToACallerWhoPassesTheRoutesCheck) {
    std::atomic<int> runs = 0;
    auto first_req = request("k1");
    const std::string body = idempotent_json_write(first_req, kScope, Scope::post, insert_company(runs)).body;

    auto anonymous = request("k1");
    // Removes Authorization, which request() puts first. Key and payload still match the record,
    // so a frame that looked up the replay before checking the caller would hand out the stored
    // answer.
    anonymous.headers.erase(anonymous.headers.begin());
    EXPECT_EQ(outcome([&] { idempotent_json_write(anonymous, kScope, Scope::post, insert_company(runs)); }),
              "400 UNAUTHORIZED: Authorization header is required");
    auto reader = request("k1", json{{"name", "Acme"}}, "reader-secret");
    EXPECT_EQ(outcome([&] { idempotent_json_write(reader, kScope, Scope::post, insert_company(runs)); }),
              "400 FORBIDDEN: post scope is required");
    // The reader's token was recognised, but a refused request must not be noted as a use of it
    // either.
    EXPECT_FALSE(db.last_used_at("reader"));
    EXPECT_EQ(runs, 1);
}

TEST_F(WriteFrame, RequiresAUsableIdempotencyKeyBeforeTouchingTheDatabase) {
    std::atomic<int> runs = 0;
    // Three unusable keys: the first sends no header at all, the second only blanks, the third a
    // letter outside ASCII. They share one error, which names the header as the field at fault.
    for (std::string key : {"", "   ", "k\xc3\xa9y"}) {
        auto req = request(key);
        std::string got;
        try {
            idempotent_json_write(req, kScope, Scope::post, insert_company(runs));
        } catch (const ApiError& e) {
            ASSERT_TRUE(e.details());
            // Takes the field path from the error's first detail, which is why the test catches
            // the error itself instead of comparing the text from outcome().
            got = e.text() + " at " + e.details()->front().field_path;
        }
        EXPECT_EQ(got, "VALIDATION_FAILED: Idempotency-Key header is required at headers.Idempotency-Key") << key;
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(records(), 0);
}

TEST_F(WriteFrame, AFailedWriteLeavesNothingAndRunsAgainWithTheSameKey) {
    std::atomic<int> runs = 0;
    // Captured by reference, so one work can fail on its first run and succeed on its second
    // without a change to the request or the key.
    bool fail = true;
    WriteWork work = [&](Tx& tx) -> WriteResult {
        tx.ensure_caller();
        ++runs;
        tx.conn().exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Acme', 't', 't')");
        // Thrown after the insert, so the checks below prove a rollback and not merely a refusal
        // made before anything was written.
        if (fail) throw ApiError::bad_request("SOMETHING_WRONG", "refused after writing");
        return Ok(json{{"id", "c1"}});
    };
    auto req = request("k1");
    EXPECT_EQ(outcome([&] { idempotent_json_write(req, kScope, Scope::post, work); }),
              "400 SOMETHING_WRONG: refused after writing");
    EXPECT_EQ(companies(), 0);
    EXPECT_EQ(records(), 0);
    EXPECT_FALSE(db.last_used_at("writer")) << "the token's use belongs to the rolled-back write";

    fail = false;
    // No record was kept for k1, so the same request runs the work again instead of replaying the
    // error: runs becomes 2 and one company remains.
    EXPECT_EQ(idempotent_json_write(req, kScope, Scope::post, work).status, 200);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(companies(), 1);
}

TEST_F(WriteFrame, HooksFollowTheOutcomeOfTheTransaction) {
    // Each hook notes what it saw of the database when it ran.
    std::vector<std::string> ran;
    auto hooked_work = [&](bool fail, bool failing_hook) {
        // The two flags are copied because they are parameters of the outer lambda and are gone
        // once it returns; ran and the rest outlive the write and may be held by reference.
        return [&, fail, failing_hook](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            tx.conn().exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'A', 't', 't')");
            // Registered ahead of the noting hook, so that its exception would keep that hook from
            // running if the frame did not catch it.
            if (failing_hook) tx.after_commit([] { throw std::runtime_error("disk gone"); });
            // The count comes from another connection. A 1 in the note therefore proves that the
            // commit was finished before the hook ran; a hook run too early would note 0.
            tx.after_commit([&] { ran.push_back("after commit, companies " + std::to_string(companies())); });
            tx.on_rollback([&] { ran.push_back("on rollback"); });
            if (fail) throw ApiError::bad_request("SOMETHING_WRONG", "refused");
            return Ok(json{{"id", "c1"}});
        };
    };

    auto refused = request("k-refused");
    EXPECT_EQ(outcome([&] { idempotent_json_write(refused, kScope, Scope::post, hooked_work(true, false)); }),
              "400 SOMETHING_WRONG: refused");
    // Both kinds of hook were registered before the throw, and only the rollback one may have run.
    EXPECT_EQ(ran, (std::vector<std::string>{"on rollback"}));

    ran.clear();
    auto committed = request("k-committed");
    // A failing hook is logged; the next one still runs and the answer stands.
    EXPECT_EQ(idempotent_json_write(committed, kScope, Scope::post, hooked_work(false, true)).status, 200);
    EXPECT_EQ(ran, (std::vector<std::string>{"after commit, companies 1"}));

    ran.clear();
    // The key of the committed write again. Had the work run, its after-commit hook would have
    // added a note to the emptied list.
    EXPECT_EQ(idempotent_json_write(committed, kScope, Scope::post, hooked_work(false, false)).status, 200);
    EXPECT_TRUE(ran.empty()) << "a replay runs no work and no hook";
}

TEST_F(WriteFrame, UnexpectedFailuresBecomeInternalErrorsAndFreeTheLock) {
    struct Case {
        std::function<void(Tx&)> fault;
        std::string expected;
    };
    // A standard exception keeps its text, a thrown int has none and gets a fixed one, and a
    // database error is marked by a prefix. All three must end as a 500.
    const Case cases[] = {
        {[](Tx&) { throw std::runtime_error("boom"); }, "500 INTERNAL_ERROR: boom"},
        {[](Tx&) { throw 42; }, "500 INTERNAL_ERROR: unexpected failure"},
        {[](Tx& tx) { tx.conn().exec("INSERT INTO nowhere VALUES (1)"); },
         "500 INTERNAL_ERROR: database error: no such table: nowhere"},
    };
    for (const auto& c : cases) {
        auto req = request("k-" + c.expected);
        std::string got = outcome([&] {
            idempotent_json_write(req, kScope, Scope::post, [&](Tx& tx) -> WriteResult {
                tx.ensure_caller();
                tx.conn().exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'A', 't', 't')");
                // The fault strikes after the caller check and the insert, when there is a row to
                // undo and the lock is held.
                c.fault(tx);
                throw std::logic_error("unreachable unless the fault did not throw");
            });
        });
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(companies(), 0);
        EXPECT_EQ(records(), 0);
        ASSERT_TRUE(db.state->writer_lock.try_lock()) << "writer lock still held after: " << got;
        // The successful try_lock made this thread the holder. Without the unlock, the next case's
        // write would wait for a lock that nobody gives back.
        db.state->writer_lock.unlock();
    }
}

TEST_F(WriteFrame, RunsOneWriteAtATime) {
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            auto req = request("key-" + std::to_string(i));
            idempotent_json_write(req, kScope, Scope::post, [&](Tx& tx) {
                tx.ensure_caller();
                // A work that is alone reads 1 here. If a second one entered during the sleep it
                // would read 2 and raise the maximum; the 5 ms make such an overlap likely to
                // show.
                int now_inside = ++inside;
                most_inside = std::max(most_inside.load(), now_inside);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --inside;
                return Ok(json::object());
            });
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(most_inside, 1);
    // Eight different keys, key-0 to key-7, so each write leaves a record of its own and none is a
    // replay.
    EXPECT_EQ(records(), 8);
}

TEST_F(WriteFrame, HoldsTheDatabaseWriteLockFromTheStartOfTheWork) {
    // Otherwise a read route's last-use update could commit between the work's first read
    // and its first write, and that write would fail on a stale snapshot.
    auto req = request("k1");
    // Makes the second connection give up at once. The update below runs inside the work, on the
    // same thread, so the lock it would wait for could not be released while it waited.
    db.conn->exec("PRAGMA busy_timeout = 0");
    std::string other_writer;
    idempotent_json_write(req, kScope, Scope::post, [&](Tx& tx) {
        try {
            // Setting the label to itself needs the write lock but changes no data. It comes
            // before the work's first use of its Tx, so a busy answer shows that the lock was
            // taken before the work began.
            db.conn->exec("UPDATE api_tokens SET label = label WHERE id = 'reader'");
            other_writer = "written";
        } catch (const db::DbError& e) {
            // An error other than busy keeps its own text, so that a failed comparison shows what
            // really happened.
            other_writer = e.is_busy() ? "busy" : e.what();
        }
        tx.ensure_caller();
        return Ok(json::object());
    });
    EXPECT_EQ(other_writer, "busy");
}

TEST_F(WriteFrame, AWorkThatSkipsItsCallerCheckCommitsNothing) {
    auto req = request("k1", json{{"name", "Acme"}}, "reader-secret");
    EXPECT_EQ(outcome([&] {
                  // The caller lacks the post scope, and this work never asks. The frame notices
                  // at the end that ensure_caller was not called, answers with an error and rolls
                  // the insert back.
                  idempotent_json_write(req, kScope, Scope::post, [](Tx& tx) -> WriteResult {
                      tx.conn().exec(
                          "INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'A', 't', 't')");
                      return Ok(json::object());
                  });
              }),
              "500 INTERNAL_ERROR: write work ended without its caller check");
    EXPECT_EQ(companies(), 0);
}

TEST_F(WriteFrame, TheBookCheckMayComeBeforeTheScopeCheck) {
    auto req = request("k1", json{{"name", "Acme"}}, "reader-secret");
    req.params = {{"book_id", "missing-book"}};
    auto work = [](Tx& tx) -> WriteResult {
        // The reader lacks the post scope too, but the book is looked up first, so the answer is
        // 404 and not FORBIDDEN. The work decides the order of its checks; the frame does not
        // impose one.
        ensure_book_exists(tx, "missing-book");
        tx.ensure_caller();
        return Ok(json::object());
    };
    EXPECT_EQ(outcome([&] { idempotent_json_write(req, kScope, Scope::post, work); }),
              "404 BOOK_NOT_FOUND: book not found");
}

TEST_F(WriteFrame, StoresTheBookOfThePathAndTheReplayBody) {
    auto req = request("k1");
    req.params = {{"book_id", "b-1"}};
    HttpResponse first = idempotent_json_write(req, "POST /v1/books/b-1/things", Scope::post, [](Tx& tx) {
        tx.ensure_caller();
        // Two bodies: the first is sent now, the second is stored for replays. The secret is thus
        // shown once and never reaches the idempotency record.
        return WriteResult{201, json{{"secret", "s"}, {"id", "x"}}, json{{"id", "x"}}, std::nullopt};
    });
    EXPECT_EQ(first.body, R"({"id":"x","secret":"s"})");
    {
        auto row = db.conn->prepare("SELECT book_id, status_code, response_blob FROM idempotency_keys");
        ASSERT_TRUE(row.step());
        // The book id is taken from the path parameters set above, not from the scope text or the
        // payload.
        EXPECT_EQ(row.column_text(0), "b-1");
        EXPECT_EQ(row.column_int64(1), 201);
        EXPECT_EQ(row.column_text(2), R"({"id":"x"})");
    }

    // The work throws, so a frame that ran it again would fail the test. The replay keeps the
    // status 201 but has the stored body, without the secret.
    HttpResponse replay = idempotent_json_write(req, "POST /v1/books/b-1/things", Scope::post,
                                                [](Tx&) -> WriteResult { throw std::logic_error("ran again"); });
    EXPECT_EQ(replay.status, 201);
    EXPECT_EQ(replay.body, R"({"id":"x"})");

    // This request has no book_id parameter, so its record must hold NULL there. The earlier
    // record is not counted below, since it has another scope and a book.
    auto unbooked = request("k2");
    idempotent_json_write(unbooked, kScope, Scope::post, [](Tx& tx) {
        tx.ensure_caller();
        return Ok(json::object());
    });
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM idempotency_keys WHERE scope = 'POST /v1/companies' AND book_id IS NULL"),
              1);
}

TEST_F(WriteFrame, ABodilessRequestHashesAsTheEmptyObject) {
    std::atomic<int> runs = 0;
    auto bodiless = request("k1", std::nullopt);
    idempotent_json_write(bodiless, kScope, Scope::post, insert_company(runs));
    // An explicit {} after a request with no body must be a replay. If the two hashed differently,
    // this call would throw the conflict error instead of leaving runs at 1.
    auto empty_object = request("k1", json::object());
    idempotent_json_write(empty_object, kScope, Scope::post, insert_company(runs));
    EXPECT_EQ(runs, 1);
}

TEST_F(WriteFrame, RefusesAStoredAnswerThatCannotBeReplayed) {
    struct Case {
        int64_t status;
        std::string blob;
        std::string expected_prefix;
    };
    // 99 and 1000 lie just outside the three-digit status codes. The last row has a usable status
    // but a body that does not parse; the parser's own text follows there, so only the start of
    // the message is compared.
    const Case cases[] = {
        {99, "{}", "500 INTERNAL_ERROR: invalid stored status code: invalid status code"},
        {1000, "{}", "500 INTERNAL_ERROR: invalid stored status code: invalid status code"},
        {200, "{not json", "500 INTERNAL_ERROR: invalid stored idempotency payload: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "broken-" + std::to_string(++n);
        auto req = request(key);
        auto insert = db.conn->prepare(R"(
            INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                          response_blob, created_at)
            VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, 't'))");
        // The stored hash is computed from the very request sent below. With any other hash the
        // frame would report a payload conflict and never reach the broken answer.
        insert.bind_all(key, kScope, key, scoped_request_hash(kScope, request_payload(req)), c.status, c.blob);
        insert.run();
        std::string got = outcome([&] {
            // If the work ran, its error would read "500 INTERNAL_ERROR: ran" and miss the
            // expected start, so this also shows that a broken record is not quietly replaced by a
            // new run.
            idempotent_json_write(req, kScope, Scope::post, [](Tx&) -> WriteResult { throw std::logic_error("ran"); });
        });
        EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
    }
}

// Writes that queue behind one another share a commit. Each test makes the first write's
// work wait until the others wait for the writer lock, so that they join its group.
class SharedCommit : public WriteFrame {
protected:
    // Until `count` writers wait for the writer lock; false after ten seconds.
    bool writers_wait(std::size_t count) {
        // The limit turns a queue that never forms into a failed expectation instead of a hanging
        // test. The works call this while they hold the turn, so the count they wait for is that
        // of the writers behind them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (db.state->writer_lock.writers_waiting() < count)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    // What happened, in order: "ran X", "committed X", "rolled back X".
    void note(const std::string& event) {
        // Works and hooks run on the writers' threads, so the list is touched under the mutex.
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::ptrdiff_t when(const std::string& event) {
        std::lock_guard lock(mutex);
        // Gives the event's position, or the size of the list if it never happened. With two
        // events noted, a result of 0 or 1 means it happened and 2 means it did not; the tests
        // compare with events.size() for that reason.
        return std::find(events.begin(), events.end(), event) - events.begin();
    }

    // Inserts the company `name`; `before` runs first, `fault` after the insert.
    WriteWork company(const std::string& name, std::function<void()> before = {},
                      std::function<void(Tx&)> fault = {}) {
        // Name and functions are copied, because the work runs on another thread after this helper
        // has returned and its arguments are gone.
        return [this, name, before, fault](Tx& tx) -> WriteResult {
            tx.ensure_caller();
            // The functions are optional, and calling an empty std::function throws. Running
            // `before` ahead of the insert lets a test hold the turn while others queue.
            if (before) before();
            auto insert = tx.conn().prepare(
                "INSERT INTO companies (id, name, created_at, updated_at) VALUES (?1, ?2, 't', 't')");
            insert.bind_all(crypto::uuid_v4(), name);
            insert.run();
            // Both hooks are registered before `fault` runs, so a write that fails there still
            // notes its rollback.
            tx.after_commit([this, name] { note("committed " + name); });
            tx.on_rollback([this, name] { note("rolled back " + name); });
            note("ran " + name);
            if (fault) fault(tx);
            return Created(json{{"name", name}});
        };
    }

    // The write of `name` under the key `name`, on a thread of its own; its outcome lands in
    // `out`. `body_bytes` is the size its body was received with, its text let go once parsed.
    std::thread write(const std::string& name, WriteWork work, std::string& out, std::size_t body_bytes = 0) {
        // `out` is held by reference: it must live until the thread is joined and may be read only
        // after that. The work is moved in, so the thread owns it.
        return std::thread([this, name, work = std::move(work), &out, body_bytes] {
            auto req = request(name, json{{"name", name}});
            req.body_bytes = body_bytes;
            out = outcome([&] { idempotent_json_write(req, kScope, Scope::post, work); });
        });
    }

    std::set<std::string> stored_names() {
        // A set, because the order in which queued writers get their turns is not what these tests
        // compare.
        std::set<std::string> names;
        auto rows = db.conn->prepare("SELECT name FROM companies");
        while (rows.step()) names.insert(rows.column_text(0));
        return names;
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(SharedCommit, AFailedWriteRollsBackAloneTheOthersCommitTogetherAndItsKeyStaysFree) {
    // In this order: first, last, failing, each turn ending while the next waits. The failing
    // write is the group's last turn: a turn that brings no member may end a group that has
    // waited long enough, and the test must not depend on how long a turn takes.
    std::atomic<bool> inside{false}, last_inside{false};
    std::string first_out, failing_out, last_out;
    // Holds the turn until another writer has queued. Without the wait the first write could
    // commit alone, and the test would show nothing about sharing.
    std::thread first = write("first", company("first", [&] {
        inside = true;
        EXPECT_TRUE(writers_wait(1));
    }), first_out);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread last = write("last", company("last", [&] {
        last_inside = true;
        EXPECT_TRUE(writers_wait(1));
    }), last_out);
    while (!last_inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started only once `last` is inside its work, so this writer is the one that `last` waits for
    // and its turn comes after both others.
    std::thread failing = write("failing", company("failing", {}, [](Tx&) {
        throw ApiError::bad_request("SOMETHING_WRONG", "refused after writing");
    }), failing_out);
    for (std::thread* t : {&first, &failing, &last}) t->join();

    EXPECT_EQ(first_out, "ok");
    EXPECT_EQ(last_out, "ok");
    EXPECT_EQ(failing_out, "400 SOMETHING_WRONG: refused after writing");
    EXPECT_EQ(stored_names(), (std::set<std::string>{"first", "last"}));
    EXPECT_EQ(records(), 2);
    // Had the first write committed alone, its commit would have been noted before the second work
    // ran. The opposite order shows one transaction for both.
    EXPECT_LT(when("ran last"), when("committed first")) << "the first write was answered before the others joined";
    EXPECT_LT(when("rolled back failing"), static_cast<std::ptrdiff_t>(events.size()));
    // A position equal to the size means that no such event was noted: the failing write ran its
    // rollback hook and never its commit hook.
    EXPECT_EQ(when("committed failing"), static_cast<std::ptrdiff_t>(events.size()));

    // The failed write's key runs its work again.
    std::string retried;
    write("failing", company("failing"), retried).join();
    EXPECT_EQ(retried, "ok");
    EXPECT_EQ(stored_names(), (std::set<std::string>{"first", "failing", "last"}));
}

// The first write of a group runs with no savepoint: its failure must take its rows with it
// and leave the writers queued behind it a transaction of their own.
TEST_F(SharedCommit, AFailedFirstWriteLeavesNothingForTheWritersQueuedBehindIt) {
    struct Case {
        std::function<void(Tx&)> fault;
        std::string expected;
    };
    const Case cases[] = {
        {[](Tx&) { throw ApiError::bad_request("SOMETHING_WRONG", "refused after writing"); },
         "400 SOMETHING_WRONG: refused after writing"},
        {[](Tx&) { throw std::runtime_error("boom"); }, "500 INTERNAL_ERROR: boom"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Both rounds use the same database, and a name also serves as the key. Without the
        // number, the second round would replay the first round's answers.
        const std::string suffix = std::to_string(++round);
        const std::string failing_name = "failing" + suffix, second_name = "second" + suffix,
                          third_name = "third" + suffix;
        // Records pile up over the rounds: the first ends with three (second, third and the
        // retried one), so the second starts at 3 and must reach 5 before its own retry.
        const std::int64_t records_before = records();
        std::atomic<bool> inside{false};
        std::string failing_out, second_out, third_out;
        std::thread failing = write(failing_name, company(failing_name, [&] {
            inside = true;
            // Both others must be queued before the first write fails, so that they depend on what
            // it leaves behind: an open or half-undone transaction would spoil their turns.
            EXPECT_TRUE(writers_wait(2));
        }, c.fault), failing_out);
        while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread second = write(second_name, company(second_name), second_out);
        std::thread third = write(third_name, company(third_name), third_out);
        for (std::thread* t : {&failing, &second, &third}) t->join();

        EXPECT_EQ(failing_out, c.expected);
        EXPECT_EQ(second_out, "ok");
        EXPECT_EQ(third_out, "ok");
        EXPECT_FALSE(stored_names().contains(failing_name)) << c.expected;
        EXPECT_TRUE(stored_names().contains(second_name) && stored_names().contains(third_name)) << c.expected;
        EXPECT_EQ(records(), records_before + 2) << "the failed write's record was kept";
        EXPECT_LT(when("rolled back " + failing_name), static_cast<std::ptrdiff_t>(events.size()));

        std::string retried;
        write(failing_name, company(failing_name), retried).join();
        EXPECT_EQ(retried, "ok") << c.expected;
        EXPECT_TRUE(stored_names().contains(failing_name)) << c.expected;
    }
}

TEST_F(SharedCommit, AFailureThatEndsTheWholeTransactionFailsEveryMemberNotYetAnswered) {
    std::atomic<bool> inside{false};
    std::string first_out, breaking_out;
    std::thread first = write("first", company("first", [&] {
        inside = true;
        EXPECT_TRUE(writers_wait(1));
    }), first_out);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // As SQLite does on a full disk: the whole transaction is rolled back under the work.
    std::thread breaking = write("breaking", company("breaking", {}, [](Tx& tx) {
        // Ends the transaction that also holds the first write's rows, so there is nothing left to
        // commit for either of them, although the first work had already returned its result.
        tx.conn().exec("ROLLBACK");
        throw db::DbError(13, "database or disk is full");
    }), breaking_out);
    first.join();
    breaking.join();

    EXPECT_EQ(breaking_out, "500 INTERNAL_ERROR: database error: database or disk is full");
    EXPECT_EQ(first_out, breaking_out) << "a member whose work was lost was answered";
    EXPECT_TRUE(stored_names().empty());
    EXPECT_EQ(records(), 0);
    // The first write's rollback hook must run even though its own work succeeded, since its rows
    // are gone with the group.
    EXPECT_LT(when("rolled back first"), static_cast<std::ptrdiff_t>(events.size()));
    EXPECT_EQ(when("committed first"), static_cast<std::ptrdiff_t>(events.size()));

    // Neither record survived, so both keys are free. A retry must run the work and store the
    // company, not replay a lost success.
    for (const std::string name : {"first", "breaking"}) {
        std::string again;
        write(name, company(name), again).join();
        EXPECT_EQ(again, "ok") << name;
    }
    EXPECT_EQ(stored_names(), (std::set<std::string>{"first", "breaking"}));
}

TEST_F(SharedCommit, ARepeatedKeyOfAnUncommittedGroupIsAnsweredOnlyOnceTheGroupCommits) {
    std::atomic<bool> inside{false};
    std::atomic<int> runs = 0;
    std::string first_out, later_out;
    std::thread first = write("first", company("first", [&] {
        ++runs;
        inside = true;
        // Waits for both the repeat and the later write, so that both are queued before the group
        // can commit.
        EXPECT_TRUE(writers_wait(2));
    }), first_out);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The repeat sees the first write's record inside the group; a later member holds the group
    // open a while after it.
    std::int64_t records_at_replay = -1;
    std::thread repeat([&] {
        auto req = request("first", json{{"name", "first"}});
        // This work would insert a company named "again" and answer with that name; the body
        // checked below shows that the stored answer was used instead.
        const HttpResponse replay = idempotent_json_write(req, kScope, Scope::post, company("again"));
        EXPECT_EQ(replay.status, 201);
        EXPECT_EQ(replay.body, R"({"name":"first"})");
        // Counted from another connection as soon as the answer is there. A replay answered from
        // the still open transaction would find 0 records here.
        records_at_replay = db.count("SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key = 'first'");
    });
    // The sleep keeps the group uncommitted for 200 ms, which gives a replay that is answered too
    // early ample time to be caught.
    std::thread later = write("later", company("later", [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }),
                              later_out);
    for (std::thread* t : {&first, &repeat, &later}) t->join();
    EXPECT_EQ(first_out, "ok");
    EXPECT_EQ(later_out, "ok");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(records_at_replay, 1) << "the replay was answered before its record was committed";
}

TEST_F(SharedCommit, AnotherHolderOfTheWriterLockFindsTheOpenGroupCommitted) {
    std::atomic<bool> inside{false};
    std::string first_out;
    std::thread first = write("first", company("first", [&] {
        inside = true;
        EXPECT_TRUE(writers_wait(1));
    }), first_out);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        // This thread takes the lock directly, not through a write, and its wait is what the first
        // work's writers_wait(1) sees. Once it has the lock, the group must already be in the
        // database, as this thread will not commit it.
        std::unique_lock held(db.state->writer_lock);
        EXPECT_EQ(stored_names(), (std::set<std::string>{"first"}));
        // Joined while the lock is held: the first write must be able to finish its answer without
        // taking the lock again, or this would never return.
        first.join();
    }
    EXPECT_EQ(first_out, "ok");
    // Two events in all: "ran first" at position 0 and "committed first" at 1.
    EXPECT_EQ(when("committed first"), 1);
}

// A small write that asks for the lock between two large ones (bodies received at the size
// that runs alone) is committed before the later one's work begins: it neither shares that
// write's transaction nor waits for its turn, though it passed the lock on to it.
TEST_F(SharedCommit, ASmallWriteBetweenTwoLargeOnesIsCommittedBeforeTheLaterOnesTurn) {
    std::atomic<bool> inside{false};
    // Starts at -1, so that a count never taken can be told from a count of 0, the small write not
    // yet committed.
    std::int64_t small_committed = -1;
    std::string earlier_out, small_out, later_out;
    std::thread earlier = write("earlier", company("earlier", [&] {
        inside = true;
        EXPECT_TRUE(writers_wait(2));
    }), earlier_out, kAloneFromBodyBytes);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread small = write("small", company("small"), small_out);
    // Makes sure the small write is in the queue before the later large one starts, which fixes
    // the order of turns as earlier, small, later.
    ASSERT_TRUE(writers_wait(1));
    // Runs at the start of the later write's turn, before its own insert, so the count shows the
    // state that write found.
    std::thread later = write("later", company("later", [&] {
        // What another connection sees is what was committed.
        small_committed = db.count("SELECT COUNT(*) FROM companies WHERE name = 'small'");
    }), later_out, kAloneFromBodyBytes + 1);
    for (std::thread* t : {&earlier, &small, &later}) t->join();

    EXPECT_EQ(small_committed, 1) << "the small write was not committed when the large write after it ran";
    EXPECT_EQ(earlier_out, "ok");
    EXPECT_EQ(small_out, "ok");
    EXPECT_EQ(later_out, "ok");
    EXPECT_EQ(stored_names(), (std::set<std::string>{"earlier", "small", "later"}));
}

// Writers that never stop coming and are all turned away (work refused, replays of a committed
// key, a caller without the scope) neither hold a member's answer nor commit anything: each
// member is in the first commit after its turn, within the group's turns, while they still come.
TEST_F(SharedCommit, MembersAreInTheFirstCommitAfterTheirTurnWhileRefusedWritersNeverStop) {
    WriterLock& lock = db.state->writer_lock;
    std::atomic<int> runs = 0;
    auto committed = request("committed");
    ASSERT_EQ(idempotent_json_write(committed, kScope, Scope::post, insert_company(runs)).status, 201);
    // Taken after the write that seeds the replayed key, so that its commit is not mixed up with
    // those of the six good writes.
    const std::uint64_t commits_before = lock.commits();

    struct Settled {
        std::size_t turns = 0;
        std::uint64_t commit_number = 0;
    };
    std::map<std::string, Settled> settled;  // by scope and key, as the group holds them
    // The observer notes, for each key of a settled group, how many turns the group took and which
    // commit it was. It can be called from the writers' threads, hence the mutex around the map.
    lock.observe_settled([&](const CommitGroup& group) {
        std::lock_guard guard(mutex);
        for (const std::string& key : group.keys) settled[key] = {group.turns, group.commit_number};
    });

    // A cap on the flood keeps a group that never commits from hanging the test.
    constexpr int kFloodCap = 200000;
    std::atomic<bool> stop{false};
    std::atomic<int> flood_turns{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 16; ++t)
        flood.emplace_back([&, t] {
            // The turn counter is shared by all sixteen threads, so the cap limits the flood as a
            // whole and not each thread.
            for (int i = 0; !stop && flood_turns < kFloodCap; ++i, ++flood_turns) {
                const std::string key = "refused-" + std::to_string(t) + "-" + std::to_string(i);
                std::string got;
                // Each thread cycles through the three kinds: turn 0 inserts a row and then fails,
                // turn 1 replays the committed key, turn 2 is refused at the caller check. The
                // first kind makes the group undo real work.
                switch (i % 3) {
                    case 0: {
                        auto req = request(key, json{{"name", key}});
                        got = outcome([&] {
                            idempotent_json_write(req, kScope, Scope::post, company(key, {}, [](Tx&) {
                                throw ApiError::bad_request("ENTRY_NOT_BALANCED_SOURCE", "debits and credits differ");
                            }));
                        });
                        if (got != "400 ENTRY_NOT_BALANCED_SOURCE: debits and credits differ") ++unexpected;
                        break;
                    }
                    case 1: {
                        auto req = request("committed");
                        if (idempotent_json_write(req, kScope, Scope::post, insert_company(runs)).status != 201)
                            ++unexpected;
                        break;
                    }
                    default: {
                        auto req = request(key, json{{"name", key}}, "reader-secret");
                        got = outcome([&] { idempotent_json_write(req, kScope, Scope::post, company(key)); });
                        if (got != "400 FORBIDDEN: post scope is required") ++unexpected;
                    }
                }
            }
        });

    std::map<std::string, std::uint64_t> commits_at_turn;
    std::vector<int> flood_turns_at_answer;
    for (int n = 0; n < 6; ++n) {
        // No ASSERT while the flood's threads run.
        if (!writers_wait(2)) {
            ADD_FAILURE() << "the flood stopped before good-" << n;
            break;
        }
        const std::string name = "good-" + std::to_string(n);
        std::string out;
        write(name, company(name, [&, name] {
            std::lock_guard guard(mutex);
            // Read inside the work, before the group can commit, as the base for the commit number
            // expected below.
            commits_at_turn[name] = lock.commits();
        }), out).join();
        // Taken right after the answer. A value at the cap would mean that the write got through
        // only because the flood had run out.
        flood_turns_at_answer.push_back(flood_turns);
        EXPECT_EQ(out, "ok") << name;
    }
    stop = true;
    for (auto& writer : flood) writer.join();
    // The observer refers to locals of this test, while the lock belongs to the fixture and
    // outlives them. It is removed once all writers are joined.
    lock.observe_settled({});

    EXPECT_EQ(unexpected, 0);
    ASSERT_EQ(flood_turns_at_answer.size(), 6u);
    for (int n = 0; n < 6; ++n) {
        const std::string name = "good-" + std::to_string(n);
        EXPECT_LT(flood_turns_at_answer[n], kFloodCap) << name << " was answered only once the flood stopped";
        // The group names its members as scope, newline, key, so the lookup has to build the same
        // text.
        const Settled& group = settled[std::string(kScope) + '\n' + name];
        // If five commits were done when the work ran, its group must be number six; seven would
        // mean that a commit passed without it.
        EXPECT_EQ(group.commit_number, commits_at_turn[name] + 1) << name << " waited for a later commit";
        EXPECT_GE(group.turns, 1u) << name;
        EXPECT_LE(group.turns, WriterLock::kMaxGroupTurns) << name;
    }
    EXPECT_EQ(lock.commits(), commits_before + 6) << "a refused write or a replay committed a group of its own";
    EXPECT_EQ(stored_names(), (std::set<std::string>{"Acme", "good-0", "good-1", "good-2", "good-3", "good-4", "good-5"}));
    // One record from the seeding write and six from the good ones. Refused writes and replays add
    // none.
    EXPECT_EQ(records(), 7);
}

// The identity check after a commit fails. A check that could not be made (the path leads
// nowhere) leaves the write its own answer, but the next write is refused and /health says
// 503; a file found gone holds nothing of the write, and no success is answered.
TEST(WriteFrameAfterTheCommit, AnIdentityCheckThatCannotBeMadeLeavesTheWriteItsAnswerAndRefusesTheNext) {
    struct Case {
        const char* name;
        bool proven;
        std::string expected_reason;
    };
    const Case cases[] = {
        {"a path that leads nowhere", false, "cannot be inspected: Too many levels of symbolic links"},
        {"a file removed", true, "was removed"},
    };
    for (const Case& c : cases) {
        // A database for each case, because a problem once found stays with it and would spoil the
        // next case.
        testing::FrameDatabase db;
        db.insert_token("writer", kWriterSecret, "read,post,admin");
        const std::filesystem::path folder = db.dir.path();
        const std::filesystem::path aside = folder.string() + ".aside";
        const std::filesystem::path file = db.db_path;
        // The failure put in place right after the commit, and taken away again before the test
        // looks at what followed: once found, the problem stays.
        bool injected = false;
        const auto inject = [&] {
            if (c.proven) {
                std::filesystem::rename(file, file.string() + ".aside");
            } else {
                std::filesystem::rename(folder, aside);
                // The link has the folder's own name as its target and so points to itself.
                // Resolving any path through it ends in the "too many levels" error, which says
                // nothing about whether the file still exists.
                std::filesystem::create_symlink(folder.filename(), folder);
            }
            injected = true;
        };
        const auto take_away = [&] {
            // Makes a second call harmless: the test calls this itself, and the guard calls it
            // again at the end of the round.
            if (!injected) return;
            injected = false;
            if (c.proven) {
                std::filesystem::rename(file.string() + ".aside", file);
            } else {
                // std::filesystem::remove deletes the link itself, not what it points to, and so
                // clears the name for the real folder to return to.
                std::filesystem::remove(folder);
                std::filesystem::rename(aside, folder);
            }
        };
        // Restores the path even if an exception leaves the round early. Declared after the
        // database, it is destroyed first, so the file is back in its place when the database is
        // taken down.
        struct TakeAway {
            std::function<void()> fn;
            ~TakeAway() { fn(); }
        } guard{take_away};

        Request req;
        req.method = "POST";
        req.state = db.state.get();
        req.headers = {{"Authorization", std::string("Bearer ") + kWriterSecret}, {"Idempotency-Key", "k1"}};
        req.json_body = json{{"name", "Acme"}};
        std::string first;
        try {
            const HttpResponse answer = idempotent_json_write(req, kScope, Scope::post, [&](Tx& tx) -> WriteResult {
                tx.ensure_caller();
                tx.conn().exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'A', 't', 't')");
                // As an after-commit hook this falls between the commit and the identity check:
                // the write is already durable when the path goes bad.
                tx.after_commit(inject);
                return Created(json{{"id", "c1"}});
            });
            // Status and body are kept together, since the uncertain case must return its own 201
            // and not just avoid an error.
            first = std::to_string(answer.status) + " " + answer.body;
        } catch (const ApiError& e) {
            first = std::to_string(e.status()) + " " + e.text();
        }
        take_away();
        if (c.proven)
            EXPECT_TRUE(first.starts_with("500 INTERNAL_ERROR: failed to check the database file: ") &&
                        first.find(c.expected_reason) != std::string::npos)
                << c.name << ": " << first;
        else
            EXPECT_EQ(first, R"(201 {"id":"c1"})") << c.name;
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM companies"), 1) << c.name << ": the commit stands either way";

        // The key is the last of the two headers set above. It is changed because k1 has a record,
        // and this has to be a new write rather than a replay.
        req.headers.back().second = "k2";
        // The path is in order again by now, yet the write must be refused for the same reason as
        // was found after the first commit.
        const std::string next = outcome([&] {
            idempotent_json_write(req, kScope, Scope::post, [](Tx& tx) -> WriteResult {
                tx.ensure_caller();
                return Ok(json::object());
            });
        });
        EXPECT_TRUE(next.starts_with("500 INTERNAL_ERROR: failed to check the database file: ") &&
                    next.find(c.expected_reason) != std::string::npos)
            << c.name << ": " << next;
        Request probe;
        probe.method = "GET";
        probe.state = db.state.get();
        EXPECT_EQ(health(probe).status, 503) << c.name;
    }
}

}  // namespace
}  // namespace corvane
