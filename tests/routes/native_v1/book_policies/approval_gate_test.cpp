/*
 * Drives the approval gate against a real test database and reads back what it leaves in the
 * approval, consumption and event tables. A gate call runs in its own transaction and comes back
 * as one string, either "ok" or "<status> <CODE>: <message>", so the exact wording of an error is
 * part of what is checked. The tests on the first fixture look at the gate alone; the second
 * fixture adds a period, accounts and draft entries, so plain SQL updates can show whether the
 * rows the gate wrote satisfy the guards in the schema. Steps inside a test share one database and
 * build on each other, so their order matters.
 */
#include "routes/native_v1/book_policies/approval_gate.h"

#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/native_v1/book_policies/approval_records.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;

// The gate as the posting and period code call it: inside one transaction of the
// request whose headers it gets.
class ApprovalGate : public testing::PolicyBookTest {
protected:
    // The request id given here is the key under which consumption rows are later looked up. The
    // default secret resolves to principal p-owner, and the agent id "poster" is the one the
    // auto-approval test expects as approver.
    HeaderList request_headers(const std::string& request, const std::string& secret = testing::kOwnerSecret) {
        return {{"Authorization", "Bearer " + secret}, {"X-Request-Id", request}, {"X-Agent-Id", "poster"}};
    }

    // Runs the gate once and reports the result as text. An empty approval_id takes the automatic
    // path, a filled one must name a stored approval. The default request id equals the default of
    // consumptions(), so a call to each without it concerns the same request.
    std::string gate(const std::string& book, const std::optional<std::string>& approval_id, const std::string& action,
                     const std::string& target, const json& payload, const std::string& request = "req-1") {
        // The commit is reached only when the gate does not throw. After a refusal the transaction
        // ends uncommitted, which is why the tests can expect a refused request to leave no rows.
        return outcome([&] {
            db::Transaction tx(*db.conn);
            consume_or_auto_approval(*db.conn, request_headers(request), book, approval_id, action, target, payload);
            tx.commit();
        });
    }

    // A request approved by someone else, ready to be consumed.
    std::string approved_request(const std::string& action, const std::string& target, const json& payload,
                                 const std::string& expires_at = "9999-12-31T23:59:59.999Z") {
        // The row goes straight into the table, so no events exist for it and nothing is recorded
        // about the entries it covers. Its requested_at is the placeholder 't', so tests that
        // depend on the request time overwrite that column afterwards.
        const std::string id = crypto::uuid_v4();
        auto insert = db.conn->prepare(R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at,
                                           approved_by_principal_id, approved_by_agent_id, approved_at)
            VALUES (?1, 'b1', ?2, ?3, ?4, ?5, 'approved', 'p-maker', 'maker-bot', 't', ?6, 'p-approver',
                    'approver-bot', 't'))");
        // The hash is taken over book, action, target and payload together. A caller must
        // therefore hand the gate the same action, target and payload as here, unless it wants a
        // mismatch.
        insert.bind_all(id, action, target, approval_scope("b1", action, target),
                        approval_payload_hash("b1", action, target, payload), expires_at);
        insert.run();
        return id;
    }

    std::vector<std::string> consumptions(const std::string& request = "req-1") {
        std::vector<std::string> rows;
        // Rowid order is insertion order, so the result also shows that a batch's own row comes
        // before the rows of its entries.
        auto query = db.conn->prepare(
            "SELECT action || '|' || target_id FROM approval_consumptions WHERE request_id = ?1 ORDER BY rowid");
        query.bind(1, request);
        while (query.step()) rows.push_back(query.column_text(0));
        return rows;
    }

    // An unknown id gives an empty string, which matches none of the statuses the tests expect, so
    // a missing row shows up as a failed comparison.
    std::string status_of(const std::string& id) {
        return db.conn->query_text("SELECT status FROM approval_requests WHERE id = '" + id + "'").value_or("");
    }
};

// Checks the level table twice per case, once through the plain predicate and once through the
// gate, so the two cannot drift apart unnoticed. The target "t1" matches no stored entry or
// period, which shows that automatic approval does not depend on the target existing.
TEST_F(ApprovalGate, TheBookLevelDecidesWhatIsApprovedWithoutARequest) {
    add_book("light", "light");
    add_book("strict", "strict");
    const std::string needs_id =
        "400 VALIDATION_FAILED: approval_id is required for this action under current approval_level";
    struct Case {
        const char* book;
        const char* action;
        bool auto_approved;
    };
    // In these cases light approves posting, reversing and closing but neither soft closing nor
    // reopening, standard (book b1) approves only the two kinds of posting, and strict approves
    // nothing.
    const Case cases[] = {
        {"light", "entry.post", true},        {"light", "entry.batch_post", true},
        {"light", "entry.reverse", true},     {"light", "period.close", true},
        {"light", "period.soft_close", false}, {"light", "period.reopen", false},
        {"b1", "entry.post", true},           {"b1", "entry.batch_post", true},
        {"b1", "entry.reverse", false},       {"b1", "period.close", false},
        {"strict", "entry.post", false},      {"strict", "period.close", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.book) + " " + c.action);
        // The books light and strict have their level as their id, while b1 has to be translated
        // to "standard". Wrapping one side in std::string makes this a comparison of text, not of
        // pointers.
        EXPECT_EQ(approval_level_allows_auto(c.book == std::string("b1") ? "standard" : c.book, c.action),
                  c.auto_approved);
        // A fresh request id per case, "req-1" for the first and "req-2" for the second, keeps
        // rows of earlier cases out of the emptiness check below.
        const std::string request = "req-" + std::to_string(++n);
        EXPECT_EQ(gate(c.book, std::nullopt, c.action, "t1", json::object(), request), c.auto_approved ? "ok" : needs_id);
        EXPECT_EQ(consumptions(request).empty(), !c.auto_approved);
    }
    // The book is looked up before its level can matter: an action that two of the three levels
    // approve still ends in a 404 here.
    EXPECT_EQ(gate("missing", std::nullopt, "entry.post", "t1", json::object()), "404 BOOK_NOT_FOUND: book not found");
}

// Without an approval_id the gate writes a complete approval itself, with the caller as both
// requester and approver, and consumes it in the same transaction.
TEST_F(ApprovalGate, AnAutoApprovalIsBornConsumedWithItsThreeEvents) {
    ASSERT_EQ(gate("b1", std::nullopt, "entry.post", "e1", json{{"memo", "m"}}), "ok");
    // No WHERE clause is needed, because the table should hold just this one row; the second
    // step() at the end of the block proves it.
    auto row = db.conn->prepare(R"(
        SELECT id, status, reason, requested_by_principal_id, approved_by_agent_id, consumed_request_id, scope,
               payload_hash, expires_at
        FROM approval_requests)");
    ASSERT_TRUE(row.step());
    const std::string id = row.column_text(0);
    EXPECT_EQ(row.column_text(1), "consumed");
    EXPECT_EQ(row.column_text(2), "auto-approved by approval_level=standard");
    EXPECT_EQ(row.column_text(3), "p-owner");
    EXPECT_EQ(row.column_text(4), "poster");
    EXPECT_EQ(row.column_text(5), "req-1");
    EXPECT_EQ(row.column_text(6), "book:b1:entry.post:e1");
    EXPECT_EQ(row.column_text(7), approval_payload_hash("b1", "entry.post", "e1", json{{"memo", "m"}}));
    EXPECT_EQ(row.column_text(8), "9999-12-31T23:59:59.999Z");
    EXPECT_FALSE(row.step());

    // The events are compared as JSON text, which is stable because nlohmann::json keeps object
    // keys sorted. Adding a key to the details therefore changes the expected strings, with the
    // new key in its alphabetical place.
    std::vector<std::string> events;
    auto query = db.conn->prepare(
        "SELECT event_type || ' ' || details_json FROM approval_events WHERE approval_id = ?1 ORDER BY rowid");
    query.bind(1, id);
    while (query.step()) events.push_back(query.column_text(0));
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(requested {"action":"entry.post","approval_level":"standard","auto":true,"target_id":"e1"})",
                          R"(approved {"approval_level":"standard","auto":true})",
                          R"(consumed {"action":"entry.post","approval_level":"standard","auto":true,"request_id":"req-1","target_id":"e1"})"}));
}

// One approval goes through three refusals, one successful use and two attempts after that. The
// order matters, since the refusals have to run while the approval is still unused.
TEST_F(ApprovalGate, AnApprovedRequestIsConsumedOnceForItsExactActionTargetAndPayload) {
    const json payload = {{"reversal_date", "2024-05-01"}, {"reason", "typo"}};
    const std::string id = approved_request("entry.reverse", "e1", payload);
    struct Case {
        const char* name;
        const char* action;
        const char* target;
        json payload;
        const char* outcome;
    };
    // Each case differs from the approval in one respect, the last by a single day in the date.
    // The payload hash takes action and target as input too, so the separate codes for those two
    // show that they are compared before the hash.
    const Case refusals[] = {
        {"other action", "entry.post", "e1", payload,
         "400 APPROVAL_ACTION_MISMATCH: approval action does not match this operation"},
        {"other target", "entry.reverse", "e2", payload,
         "400 APPROVAL_TARGET_MISMATCH: approval target does not match this operation"},
        {"other payload", "entry.reverse", "e1", json{{"reversal_date", "2024-05-02"}, {"reason", "typo"}},
         "400 APPROVAL_PAYLOAD_MISMATCH: approval payload hash does not match this request"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gate("b1", id, c.action, c.target, c.payload), c.outcome);
    }
    EXPECT_EQ(status_of(id), "approved") << "refusals leave the approval usable";

    // Key order of the body is irrelevant; the strict book honours an explicit approval.
    db.conn->exec("UPDATE books SET approval_level = 'strict'");
    EXPECT_EQ(gate("b1", id, "entry.reverse", "e1", json::parse(R"({"reason":"typo","reversal_date":"2024-05-01"})")),
              "ok");
    EXPECT_EQ(status_of(id), "consumed");
    EXPECT_EQ(consumptions(), std::vector<std::string>{"entry.reverse|e1"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 1) << "no auto request beside an explicit one";

    // A new request id is used so that the refusal comes from the approval's consumed status and
    // not from the consumption row left by the first request.
    EXPECT_EQ(gate("b1", id, "entry.reverse", "e1", payload, "req-2"),
              "400 APPROVAL_NOT_APPROVED: approval must be approved before use");
    // Approvals are looked up within their book: the same id presented for b2 is reported as not
    // found, not as consumed, although the row exists under b1.
    add_book("b2", "light");
    EXPECT_EQ(gate("b2", id, "entry.reverse", "e1", payload, "req-3"), "404 APPROVAL_NOT_FOUND: approval not found");
}

// Expiry is judged when the approval is used. The gate writes neither a new status nor an event
// for it, so the stored row still reads "approved" after the refusal.
TEST_F(ApprovalGate, AnExpiredApprovalIsRefusedAndLeftAsStored) {
    const std::string id = approved_request("entry.post", "e1", json::object(), "2020-01-01");
    EXPECT_EQ(gate("b1", id, "entry.post", "e1", json::object()), "400 APPROVAL_EXPIRED: approval is expired");
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_events"), 0);
    // Consumed and then past its expiry: the expiry is reported first.
    const std::string consumed = approved_request("entry.post", "e2", json::object(), "2020-01-01");
    db.conn->exec("UPDATE approval_requests SET status = 'consumed' WHERE id = '" + consumed + "'");
    EXPECT_EQ(gate("b1", consumed, "entry.post", "e2", json::object()), "400 APPROVAL_EXPIRED: approval is expired");
}

TEST_F(ApprovalGate, ABatchLeavesOnePostingRowPerNamedEntry) {
    // The target is split at commas, blanks around a name are trimmed and empty pieces are
    // dropped, so "e1, ,e2,,e3 " names e1, e2 and e3. The batch's own row keeps the target exactly
    // as it was passed in.
    ASSERT_EQ(gate("b1", std::nullopt, "entry.batch_post", "e1, ,e2,,e3 ", json::object()), "ok");
    EXPECT_EQ(consumptions(), (std::vector<std::string>{"entry.batch_post|e1, ,e2,,e3 ", "entry.post|e1",
                                                        "entry.post|e2", "entry.post|e3"}));
    // An entry named twice clashes with its own row; nothing of the request stays.
    const std::string result = gate("b1", std::nullopt, "entry.batch_post", "e4,e4", json::object(), "req-2");
    // rfind with position 0 tests for a prefix, which leaves the database's own wording after it
    // open.
    EXPECT_EQ(result.rfind("500 INTERNAL_ERROR: database error: ", 0), 0u) << result;
    EXPECT_TRUE(consumptions("req-2").empty());
    // The one approval left belongs to the first batch; the one begun for "e4,e4" was rolled back
    // together with its consumption rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 1);
}

// The schema's guards accept exactly what the gate leaves behind.
class ApprovalGuards : public ApprovalGate {
protected:
    // Provides the rows that draft entries and period updates refer to: a fiscal year with one
    // open period p1 covering January 2024, and a debit and a credit account.
    ApprovalGuards() {
        db.conn->exec(R"(
            INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at)
            VALUES ('fy', 'b1', '2024-01-01', '2024-12-31', 't');
            INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at)
            VALUES ('p1', 'b1', 'fy', 1, '2024-01-01', '2024-01-31', 'open', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at,
                                  updated_at)
            VALUES ('cash', 'b1', '1000', 'Cash', 'asset', 'debit', 'current_assets', 't', 't'),
                   ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 't', 't');)");
        // "v1" is the policy id that add_draft_entry writes into each entry.
        add_policy("v1", "b1", "2024-01-01", std::nullopt);
    }

    // Adds a balanced draft, 10 debited to cash and 10 credited to sales, dated inside period p1,
    // so that a refusal to post it points at the approval and not at the entry itself.
    void add_draft_entry(const std::string& id, const std::string& request) {
        auto entry = db.conn->prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, policy_id, source_ref,
                                         source_type, description, request_id, created_at, updated_at)
            VALUES (?1, 'b1', 'draft', '2024-01-10', '2024-01-10', 'v1', 'r', 'manual', 'd', ?2, 't', 't'))");
        entry.bind_all(id, request);
        entry.run();
        // The entry id is bound once and reused for both rows, so "e1" gets the lines "e1-1" and
        // "e1-2".
        auto lines = db.conn->prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                                       credit_source, debit_functional, credit_functional)
            VALUES (?1 || '-1', ?1, 1, 'cash', 'USD', '1', '10', '0', '10', '0'),
                   (?1 || '-2', ?1, 2, 'sales', 'USD', '1', '0', '10', '0', '10'))");
        lines.bind(1, id);
        lines.run();
    }

    // Turns a database error into its message, so the name a schema guard raises can be compared
    // directly. Exceptions of other types pass through and fail the test.
    std::string exec(const std::string& sql) {
        try {
            db.conn->exec(sql);
        } catch (const db::DbError& e) {
            return e.what();
        }
        return "ok";
    }
};

TEST_F(ApprovalGuards, ABatchApprovalLetsEachEntryOfTheBatchPost) {
    add_draft_entry("e1", "req-1");
    add_draft_entry("e2", "req-1");
    // This attempt before the gate has run shows that the guard is active; without it the final
    // "ok" would prove nothing about the approval.
    EXPECT_EQ(exec("UPDATE journal_entries SET status = 'posted' WHERE id = 'e1'"), "APPROVAL_REQUIRED_FOR_POST");
    ASSERT_EQ(gate("b1", std::nullopt, "entry.batch_post", "e1,e2", json::object()), "ok");
    EXPECT_EQ(exec("UPDATE journal_entries SET status = 'posted' WHERE id IN ('e1', 'e2')"), "ok");
}

// Requests opened before approvals recorded their entries: an entry updated after the
// request is no longer what was approved, one updated before still is.
TEST_F(ApprovalGuards, AnApprovalRecordedWithoutItsEntriesRefusesOnesUpdatedSinceTheRequest) {
    add_draft_entry("e1", "req-1");
    add_draft_entry("e2", "req-1");
    // The two entries lie one millisecond before and after the request time set below. The
    // timestamps share one fixed-width format, so comparing them as text gives their order in
    // time.
    db.conn->exec("UPDATE journal_entries SET updated_at = '2025-12-31T23:59:59.999Z' WHERE id = 'e1'");
    db.conn->exec("UPDATE journal_entries SET updated_at = '2026-01-01T00:00:00.001Z' WHERE id = 'e2'");
    // The placeholder request time has to be replaced, since the check compares it with the
    // entries' updated_at. With no requested event stored, that time is all there is to judge by.
    const auto requested = [&](const std::string& action, const std::string& target) {
        const std::string id = approved_request(action, target, json::object());
        db.conn->exec("UPDATE approval_requests SET requested_at = '2026-01-01T00:00:00.000Z' WHERE id = '" + id + "'");
        return id;
    };
    // One changed entry refuses the whole batch, and the message names e2 rather than the
    // unchanged e1, which is accepted on its own further down.
    EXPECT_EQ(gate("b1", requested("entry.batch_post", "e1,e2"), "entry.batch_post", "e1,e2", json::object()),
              "400 APPROVAL_PAYLOAD_MISMATCH: entry e2 changed since its approval was requested; a new approval must be "
              "requested");
    EXPECT_EQ(gate("b1", requested("entry.post", "e2"), "entry.post", "e2", json::object()),
              "400 APPROVAL_PAYLOAD_MISMATCH: entry e2 changed since its approval was requested; a new approval must be "
              "requested");
    EXPECT_EQ(gate("b1", requested("entry.post", "e1"), "entry.post", "e1", json::object()), "ok");
}

// The approver's check of a request to post against the entries as they are, for requests
// of this build (times and hashes recorded), of the build before (hashes only) and of
// earlier ones (nothing recorded), and how a refusal names a request the book brought along
// from the book it was imported from: only where an import made the book after the request.
TEST_F(ApprovalGuards, AnApprovalOfPostingIsGivenOnlyForItsEntriesAsRequested) {
    // The request time lies between the entries' common write time, 1 January, and the later
    // edits, 2 February. The book is dated June 2025, before even the oldest request, so at first
    // none of them predates it.
    const std::string at = "2026-02-01T00:00:00.000Z";
    db.conn->exec("UPDATE books SET created_at = '2025-06-01T00:00:00.000Z' WHERE id = 'b1'");
    for (const char* entry : {"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"}) add_draft_entry(entry, "req-1");
    db.conn->exec("UPDATE journal_entries SET updated_at = '2026-01-01T00:00:00.000Z'");
    // Pending, requested at `requested_at`; its requested event records what `recorded` holds
    // of the entry.
    const auto pending = [&](const std::string& entry, const std::string& requested_at, const json& recorded) {
        const std::string id = crypto::uuid_v4();
        auto insert = db.conn->prepare(R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at)
            VALUES (?1, 'b1', 'entry.post', ?2, ?3, ?4, 'pending', 'p-maker', 'maker-bot', ?5,
                    '9999-12-31T23:59:59.999Z'))");
        insert.bind_all(id, entry, approval_scope("b1", "entry.post", entry),
                        approval_payload_hash("b1", "entry.post", entry, json::object()), requested_at);
        insert.run();
        json details{{"action", "entry.post"}, {"reason", nullptr}, {"target_id", entry}};
        // Merges the recorded data over the basic details. An empty object adds nothing, which
        // leaves an event that tells nothing about the entries.
        details.update(recorded);
        write_approval_event(*db.conn, id, "requested", "p-maker", std::string("maker-bot"), details);
        return id;
    };
    // Both values describe the entry at the moment of the call, so the requests have to be created
    // before the updates further down; otherwise they would record the edited state and no change
    // would be found.
    const auto this_build = [&](const std::string& entry) {
        return json{{"entry_hashes", *approval_entry_hashes(*db.conn, "b1", "entry.post", entry)},
                    {"entry_writes", *approval_entry_writes(*db.conn, "b1", "entry.post", entry)}};
    };
    const auto hashes_only = [&](const std::string& entry) {
        return json{{"entry_hashes", *approval_entry_hashes(*db.conn, "b1", "entry.post", entry)}};
    };
    // Each name tells what happens to the entry afterwards. earlier_edited needs no edit: it was
    // requested on 1 December 2025 and e4 was written on 1 January 2026. other_ids records a hash
    // under "e-source", an id that is not its target e5.
    const std::string kept = pending("e1", at, this_build("e1")), edited = pending("e2", at, this_build("e2")),
                      written_back = pending("e6", at, this_build("e6")),
                      within_one_reading = pending("e7", at, this_build("e7")),
                      other_request = pending("e8", at, this_build("e8")),
                      hashed_kept = pending("e1", at, hashes_only("e1")),
                      hashed_written_back = pending("e6", at, hashes_only("e6")),
                      earlier_kept = pending("e3", at, json::object()),
                      earlier_edited = pending("e4", "2025-12-01T00:00:00.000Z", json::object()),
                      other_ids = pending("e5", at, json{{"entry_hashes", {{"e-source", "0"}}}});
    // The covered entries come from the requested event. Where only hashes were recorded, the id
    // is still known, but request id and write time are reported as null.
    EXPECT_EQ(get_approval_from_conn(*db.conn, "b1", kept)["covered_entries"],
              json::parse(R"([{"id":"e1","request_id":"req-1","updated_at":"2026-01-01T00:00:00.000Z"}])"));
    EXPECT_EQ(get_approval_from_conn(*db.conn, "b1", hashed_kept)["covered_entries"],
              json::parse(R"([{"id":"e1","request_id":null,"updated_at":null}])"));
    // Content and write time both change here, the plain case of an edit. The updates that follow
    // change one thing at a time, so that each kind of evidence is tested alone.
    db.conn->exec("UPDATE journal_entries SET description = 'other', updated_at = '2026-02-02T00:00:00.000Z' "
                  "WHERE id = 'e2'");
    // Written again as it was: only its time says it was written.
    db.conn->exec("UPDATE journal_entries SET updated_at = '2026-02-02T00:00:00.000Z' WHERE id = 'e6'");
    // Changed and written within one clock reading: only its content says so; written again
    // as it was within one reading: only its request id.
    db.conn->exec("UPDATE journal_entries SET description = 'other' WHERE id = 'e7'");
    // Neither content nor updated_at moves, so this case is found only if the request id is part
    // of what was recorded.
    db.conn->exec("UPDATE journal_entries SET request_id = 'req-2' WHERE id = 'e8'");
    // Approved, requested at `at`, for another body than the one presented.
    const std::string presented = approved_request("entry.post", "e1", json{{"memo", "x"}});
    // Approved for a batch target in another order than the one this book's batch builds.
    const std::string presented_batch = approved_request("entry.batch_post", "e3,e1", json::object());
    db.conn->exec("UPDATE approval_requests SET requested_at = '" + at + "' WHERE id IN ('" + presented + "', '" +
                  presented_batch + "')");

    // Loads the approval afresh for each check, so it sees the book and entry state left by the
    // preceding steps.
    const auto approving = [&](const std::string& id) {
        return outcome([&] { ensure_approval_can_be_given(*db.conn, "b1", get_approval_from_conn(*db.conn, "b1", id)); });
    };
    const auto changed = [](const std::string& entry) {
        return "400 APPROVAL_PAYLOAD_MISMATCH: entry " + entry +
               " changed since its approval was requested; a new approval must be requested";
    };
    const std::string carried =
        "400 APPROVAL_PAYLOAD_MISMATCH: approval was requested before this book was imported: approvals do not move "
        "with a book bundle, a new approval must be requested";
    const std::string other_body = "400 APPROVAL_PAYLOAD_MISMATCH: approval payload hash does not match this request";
    const std::string other_target = "400 APPROVAL_TARGET_MISMATCH: approval target does not match this operation";
    struct Case {
        const char* book;
        std::string request;
        std::string approval, use;  // the outcomes of approving it and of presenting it; empty: not tried
    };
    // The cases run from top to bottom against one book whose state is changed on the way and
    // never set back, so the three groups must stay in this order. The presented approvals change
    // their outcome only in the last group: there the import message replaces the payload
    // mismatch, {"memo":"x"} against an empty body, and the target mismatch, "e3,e1" against
    // "e1,e3".
    const Case cases[] = {
        {"made here", kept, "ok", ""},
        {"made here", edited, changed("e2"), ""},
        {"made here", written_back, changed("e6"), ""},
        {"made here", within_one_reading, changed("e7"), ""},
        {"made here", other_request, changed("e8"), ""},
        {"made here", hashed_kept, "ok", ""},
        {"made here", hashed_written_back, changed("e6"), ""},
        {"made here", earlier_kept, "ok", ""},
        {"made here", earlier_edited, changed("e4"), ""},
        {"made here", other_ids, changed("e5"), ""},
        {"made here", presented, "", other_body},
        {"made here", presented_batch, "", other_target},
        // A clock set back after the book was made is no import.
        {"created after the requests", other_ids, changed("e5"), ""},
        {"created after the requests", kept, "ok", ""},
        {"created after the requests", presented, "", other_body},
        // An import makes the book after every request it carries, of whichever build.
        {"imported after the requests", other_ids, carried, ""},
        {"imported after the requests", earlier_kept, carried, ""},
        {"imported after the requests", hashed_kept, carried, ""},
        {"imported after the requests", kept, carried, ""},
        {"imported after the requests", presented, "", carried},
        {"imported after the requests", presented_batch, "", carried},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.book) + " " + c.request);
        // Moves the book's creation to March, after the requests of February, but adds no import
        // record. The outcomes must stay as they were, because a late creation time alone does not
        // count as an import.
        if (c.book == std::string("created after the requests"))
            db.conn->exec("UPDATE books SET created_at = '2026-03-01T00:00:00.000Z' WHERE id = 'b1'");
        // The audit row is what marks the book as imported, one millisecond after its creation
        // time. OR IGNORE is needed because this runs for each of the six cases in the group with
        // the same id.
        if (c.book == std::string("imported after the requests"))
            db.conn->exec(R"(
                INSERT OR IGNORE INTO audit_log (id, book_id, entity_type, entity_id, action, performed_at)
                VALUES ('import', 'b1', 'book', 'b1', 'import', '2026-03-01T00:00:00.001Z'))");
        if (!c.approval.empty()) {
            EXPECT_EQ(approving(c.request), c.approval);
        }
        if (!c.use.empty()) {
            // The batch approval was stored for "e3,e1" and is presented as "e1,e3": the same
            // entries in another order count as a different target.
            const bool batch = c.request == presented_batch;
            EXPECT_EQ(gate("b1", c.request, batch ? "entry.batch_post" : "entry.post", batch ? "e1,e3" : "e1",
                           json::object()),
                      c.use);
        }
        // Neither checking an approval nor a refused attempt to use it may change its status,
        // which also lets the same request appear in several cases.
        EXPECT_EQ(status_of(c.request), c.request == presented || c.request == presented_batch ? "approved" : "pending");
    }
}

// A write retried with its key after its stored answer is gone runs again under the request
// id of its first run: the rows that run left stand for its own, so the write goes on to
// answer as the state says; a target that names one entry twice still clashes with itself.
TEST_F(ApprovalGate, AWriteRunAgainUnderItsRequestIdFindsTheRowsOfItsFirstRun) {
    db.conn->exec("UPDATE books SET approval_level = 'light'");
    const json reversal{{"reversal_date", "2024-05-01"}};
    struct Case {
        const char* name;
        const char* action;
        const char* target;
        std::vector<std::string> rows;  // the request's consumption rows after both runs; empty: refused
    };
    const Case cases[] = {
        {"an auto-approved post", "entry.post", "e1", {"entry.post|e1"}},
        {"an auto-approved batch", "entry.batch_post", "e2,e3",
         {"entry.batch_post|e2,e3", "entry.post|e2", "entry.post|e3"}},
        {"a batch naming an entry twice", "entry.batch_post", "e4,e4", {}},
        {"an approved reversal", "entry.reverse", "e5", {"entry.reverse|e5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from the target, for example "req-e2,e3", so both runs of a case share one request
        // id while different cases stay apart.
        const std::string request = std::string("req-") + c.target;
        // The reversal brings its own approval although the light level would approve it
        // automatically, so that the explicit path is run twice as well.
        const bool named = c.action == std::string("entry.reverse");
        // A named approval is created anew on each run, since one that has been consumed would be
        // refused as not approved.
        const auto run = [&] {
            return gate("b1", named ? std::optional(approved_request(c.action, c.target, reversal)) : std::nullopt,
                        c.action, c.target, named ? reversal : json::object(), request);
        };
        if (c.rows.empty()) {
            // The clash arises inside a single run, between the two rows for e4. The rollback
            // removes them, so the second attempt meets the same error and not leftovers of the
            // first.
            for (int attempt = 0; attempt < 2; ++attempt) {
                const std::string result = run();
                EXPECT_EQ(result.rfind("500 INTERNAL_ERROR: database error: UNIQUE constraint failed", 0), 0u) << result;
            }
            EXPECT_TRUE(consumptions(request).empty());
            continue;
        }
        ASSERT_EQ(run(), "ok");
        ASSERT_EQ(run(), "ok");
        // Two runs still leave a single set of rows: the second finds those of the first and adds
        // none.
        EXPECT_EQ(consumptions(request), c.rows);
        // Each run keeps its own approval, consumed by this request id.
        EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'consumed' AND consumed_request_id = '" +
                        request + "'"),
                  2);
    }
}

// Ties the gate to the period guard: the update names in last_request_id the same request id under
// which the approval was consumed.
TEST_F(ApprovalGuards, PeriodTransitionsPassWithTheirConsumedApproval) {
    db.conn->exec("UPDATE books SET approval_level = 'light'");
    ASSERT_EQ(gate("b1", std::nullopt, "period.close", "p1", json::object(), "req-close"), "ok");
    EXPECT_EQ(exec("UPDATE periods SET status = 'closed', last_request_id = 'req-close' WHERE id = 'p1'"), "ok");

    // Reopening is never automatic; an approved request does it.
    EXPECT_EQ(gate("b1", std::nullopt, "period.reopen", "p1", json::object(), "req-reopen"),
              "400 VALIDATION_FAILED: approval_id is required for this action under current approval_level");
    const std::string id = approved_request("period.reopen", "p1", json{{"reason", "fix"}});
    // Calls consume_approval directly instead of going through gate(), so it has to open and
    // commit its own transaction. The id req-reopen can be used again because the refused attempt
    // above committed nothing.
    std::string result = outcome([&] {
        db::Transaction tx(*db.conn);
        consume_approval(*db.conn, request_headers("req-reopen"), "b1", id, "period.reopen", "p1",
                         json{{"reason", "fix"}});
        tx.commit();
    });
    ASSERT_EQ(result, "ok");
    EXPECT_EQ(exec("UPDATE periods SET status = 'open', last_request_id = 'req-reopen' WHERE id = 'p1'"), "ok");
}

}  // namespace
}  // namespace corvane
