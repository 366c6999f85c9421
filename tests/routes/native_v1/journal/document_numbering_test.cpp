/*
 * Checks how document numbers are drawn from a counter kept in document_sequences per book and
 * type, and how a draw steps past numbers already in use. A candidate found taken still uses up
 * its count. The tests set up collisions by writing entries and accounts directly, then read the
 * counter back to see what a draw, a refusal or a rollback left behind. The last test runs draws
 * in parallel through the write frame, where locking and idempotency keys come into play.
 */
#include "routes/native_v1/journal/document_numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "routes/native_v1/request_frame/frame_fixture.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;

class DocumentNumbering : public ::testing::Test {
protected:
    DocumentNumbering() {
        db.conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');)");
    }

    db::Connection& conn() { return *db.conn; }

    std::string advance(const std::string& doc_type = "journal", const std::string& prefix = "JVN",
                        const std::string& book = "b1") {
        return advance_sequence_number(conn(), book, doc_type, prefix);
    }

    // Reads without drawing. -1 means there is no row at all, which tells a sequence never used
    // from one with a count.
    int64_t counter(const std::string& doc_type, const std::string& book = "b1") {
        auto stmt = conn().prepare("SELECT current_no FROM document_sequences WHERE book_id = ?1 AND doc_type = ?2");
        stmt.bind_all(book, doc_type);
        return stmt.step() ? stmt.column_int64(0) : -1;
    }

    // Puts the number in as given, without moving the counter, which makes it a number assigned by
    // hand.
    void insert_entry(const std::string& id, const std::string& number, const std::string& book = "b1") {
        auto stmt = conn().prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                         document_number, description, created_at, updated_at)
            VALUES (?1, ?2, 'draft', '2024-01-01', '2024-01-01', 'manual', 'manual', ?3, 'e', 't', 't'))");
        stmt.bind_all(id, book, number);
        stmt.run();
    }

    void insert_account(const std::string& code) {
        auto stmt = conn().prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?2, 'asset', 'debit', 'current_asset', 't', 't'))");
        stmt.bind_all("acc-" + code, code);
        stmt.run();
    }

    testing::FrameDatabase db;
};

TEST_F(DocumentNumbering, FirstDrawCreatesTheSequenceRowAtOne) {
    EXPECT_EQ(advance("journal", "  jvn "), "JVN-0001");
    auto row = conn().prepare(
        "SELECT prefix, current_no, gap_detection_enabled, length(id) FROM document_sequences WHERE book_id = 'b1'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), "JVN");
    EXPECT_EQ(row.column_int64(1), 1);
    EXPECT_EQ(row.column_int64(2), 1);
    EXPECT_EQ(row.column_int64(3), 36);
    EXPECT_FALSE(row.step()) << "one row per book and type";
    EXPECT_EQ(advance(), "JVN-0002");
}

TEST_F(DocumentNumbering, PaddingGrowsBeyondFourDigitsWithoutWrapping) {
    advance();
    // Without a WHERE clause this sets every sequence; the draw before it has made the one row
    // there is.
    conn().exec("UPDATE document_sequences SET current_no = 9998");
    EXPECT_EQ(advance(), "JVN-9999");
    EXPECT_EQ(advance(), "JVN-10000");
    EXPECT_EQ(format_sequence_number("INV", 42), "INV-0042");
    EXPECT_EQ(format_sequence_number("X", 123456789012), "X-123456789012");
}

TEST_F(DocumentNumbering, EachBookAndTypeCountsOnItsOwn) {
    EXPECT_EQ(advance("journal", "JVN"), "JVN-0001");
    EXPECT_EQ(advance("journal", "JVN"), "JVN-0002");
    EXPECT_EQ(advance("invoice", "INV"), "INV-0001");
    EXPECT_EQ(advance("journal", "JVN", "b2"), "JVN-0001");
    // The whole type string is the key, including what follows the colon, while the prefix plays
    // no part: both draws start at 1 although they share DV.
    EXPECT_EQ(advance("dimension_value_code:d1", "DV"), "DV-0001");
    EXPECT_EQ(advance("dimension_value_code:d2", "DV"), "DV-0001");
    // The prefix given by the caller wins over the one stored before.
    EXPECT_EQ(advance("journal", "JE"), "JE-0003");
}

TEST_F(DocumentNumbering, BlankPrefixIsRefusedWithoutTouchingTheTable) {
    // The prefix is trimmed before the check, so blanks and a tab count as empty; the refusal
    // leaves no sequence row behind.
    EXPECT_EQ(outcome([&] { advance("journal", " \t "); }),
              "500 INTERNAL_ERROR: default prefix is empty for sequence type journal");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM document_sequences"), 0);
}

TEST_F(DocumentNumbering, JournalDrawSkipsNumbersAssignedByHandComparingExactly) {
    advance();
    insert_entry("e2", "JVN-0002");
    insert_entry("e5", "jvn-0005");
    // The counter stands at 1. Candidate 2 is held by e2, so the draw goes on to 3, and 2 is not
    // offered again.
    EXPECT_EQ(next_document_number(conn(), "b1"), "JVN-0003");
    EXPECT_EQ(counter("journal"), 3) << "the taken candidate stays consumed";
    EXPECT_EQ(next_document_number(conn(), "b1"), "JVN-0004");
    EXPECT_EQ(next_document_number(conn(), "b1"), "JVN-0005") << "jvn-0005 differs in case";
    insert_entry("other-book", "JVN-0006", "b2");
    EXPECT_EQ(next_document_number(conn(), "b1"), "JVN-0006") << "another book's numbers do not count";
}

TEST_F(DocumentNumbering, ExcludedEntryDoesNotHoldItsOwnNumber) {
    insert_entry("draft", "JVN-0001");
    // The entry being numbered may already hold the candidate. Leaving it out of the search keeps
    // JVN-0001 from colliding with itself.
    EXPECT_EQ(next_document_number(conn(), "b1", std::string_view("draft")), "JVN-0001");
    EXPECT_EQ(resolve_journal_resource_document_number(conn(), "b1", "transfer", "XFER"), "XFER-0001");

    EXPECT_TRUE(journal_document_number_exists(conn(), "b1", "JVN-0001"));
    EXPECT_FALSE(journal_document_number_exists(conn(), "b1", "JVN-0001", std::string_view("draft")));
    EXPECT_EQ(outcome([&] { ensure_document_number_available(conn(), "b1", "JVN-0001"); }),
              "409 DOCUMENT_SEQUENCE_CONFLICT: document number already exists");
    EXPECT_EQ(outcome([&] { ensure_document_number_available(conn(), "b1", "JVN-0001", std::string_view("draft")); }),
              "ok");
    EXPECT_EQ(outcome([&] { ensure_document_number_available(conn(), "b2", "JVN-0001"); }), "ok");
}

TEST_F(DocumentNumbering, EntityCodesCompareIgnoringCase) {
    insert_account("acc-0001");
    auto resolve = [&](std::optional<std::string> requested) {
        return resolve_book_scoped_entity_code(conn(), "accounts", "code", "b1", requested, "ACCOUNT_CODE_EXISTS",
                                               "account code already exists", "account_code", "ACC");
    };
    EXPECT_EQ(outcome([&] { resolve(std::string("Acc-0001")); }),
              "409 ACCOUNT_CODE_EXISTS: account code already exists");
    EXPECT_EQ(resolve(std::string("Cash-1")), "Cash-1") << "a free requested code is returned as given";
    EXPECT_EQ(counter("account_code"), -1) << "a requested code never touches the counter";
    // ACC-0001 is the first candidate, but acc-0001 equals it when case is ignored, so the draw
    // settles on 2.
    EXPECT_EQ(resolve(std::nullopt), "ACC-0002");
    EXPECT_EQ(counter("account_code"), 2);
    EXPECT_TRUE(book_scoped_text_value_exists_ci(conn(), "accounts", "code", "b1", "ACC-0001"));
    EXPECT_FALSE(book_scoped_text_value_exists_ci(conn(), "accounts", "code", "b2", "acc-0001"));
}

TEST_F(DocumentNumbering, TableAndColumnNamesMustBePlainIdentifiers) {
    // Table and column names cannot be bound as parameters and have to be part of the SQL text, so
    // they are checked first. The first 18 characters are the status and code, which leaves the
    // message wording free.
    EXPECT_EQ(outcome([&] { book_scoped_text_value_exists_ci(conn(), "accounts; DROP TABLE books", "code", "b1", "x"); })
                  .substr(0, 18),
              "500 INTERNAL_ERROR");
    EXPECT_EQ(outcome([&] { book_scoped_text_value_exists_ci(conn(), "accounts", "code)--", "b1", "x"); }).substr(0, 18),
              "500 INTERNAL_ERROR");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM books"), 2);
}

TEST_F(DocumentNumbering, GivesUpAfterTwoHundredFiftySixTakenCandidates) {
    int tries = 0;
    EXPECT_EQ(outcome([&] {
                  // Returning true marks the candidate as taken, so this draw can never succeed
                  // and must stop at the limit instead of looping for good.
                  draw_unused_sequence_number(conn(), "b1", "dimension_code", "DIM", [&](const std::string&) {
                      ++tries;
                      return true;
                  });
              }),
              "500 INTERNAL_ERROR: failed to allocate unique document number for dimension_code");
    EXPECT_EQ(tries, kMaxSequenceCandidates);
    EXPECT_EQ(counter("dimension_code"), kMaxSequenceCandidates);

    // The 256th candidate is still accepted when free.
    int seen = 0;
    // The callback says taken for calls 1 to 255 and free on call 256, as 256 < 256 is false.
    EXPECT_EQ(draw_unused_sequence_number(conn(), "b1", "journal", "JVN",
                                          [&](const std::string&) { return ++seen < kMaxSequenceCandidates; }),
              "JVN-0256");
}

TEST_F(DocumentNumbering, RolledBackRequestLeavesTheCounterWhereItWas) {
    advance();
    {
        // Leaving the block without a commit rolls back. The journal counter returns to 1, and the
        // invoice row, created inside, is gone, hence -1.
        db::Transaction tx(conn());
        EXPECT_EQ(advance(), "JVN-0002");
        EXPECT_EQ(advance("invoice", "INV"), "INV-0001");
    }
    EXPECT_EQ(counter("journal"), 1);
    EXPECT_EQ(counter("invoice"), -1);
    EXPECT_EQ(advance(), "JVN-0002");
}

// Parallel writes draw through the write frame; its writer lock keeps the read and the
// update of the counter together, so no number is handed out twice.
TEST_F(DocumentNumbering, ConcurrentWritesNeverShareANumber) {
    db.insert_token("writer", "writer-secret", "post");
    constexpr int kThreads = 4;
    constexpr int kDrawsPerThread = 10;
    // One list per thread, sized before the threads start, so no two threads write to the same
    // vector and no lock is needed.
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDrawsPerThread; ++i) {
                // The key must differ for each draw: a repeated one would replay the earlier
                // answer and hand back its number again.
                const HeaderList headers = {{"Authorization", "Bearer writer-secret"},
                                            {"Idempotency-Key", "k-" + std::to_string(t) + "-" + std::to_string(i)}};
                const json payload = json::object();
                WriteCall call{*db.state, headers, "POST /v1/books/b1/numbers", payload, "b1", scope_check(Scope::post)};
                HttpResponse response = run_idempotent_write(call, [&](Tx& tx) -> WriteResult {
                    tx.ensure_caller();
                    return Ok(json(next_document_number(tx, "b1")));
                });
                // A failed write is left out here and shows up later as a list shorter than ten.
                if (response.status == 200) drawn[t].push_back(json::parse(response.body).get<std::string>());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> all;
    for (const auto& numbers : drawn) {
        EXPECT_EQ(numbers.size(), static_cast<size_t>(kDrawsPerThread));
        all.insert(numbers.begin(), numbers.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kDrawsPerThread)) << "a number was handed out twice";
    // The set sorts as text, which matches number order while all have four digits. Forty distinct
    // numbers between 1 and 40 also mean no gaps.
    EXPECT_EQ(*all.begin(), "JVN-0001");
    EXPECT_EQ(*all.rbegin(), "JVN-0040");
    EXPECT_EQ(counter("journal"), kThreads * kDrawsPerThread);
}

}  // namespace
}  // namespace corvane
