/*
 * Runs the statement line match helpers straight against a database connection and checks the JSON
 * they return as well as the rows they leave behind. The fixture's constructor seeds one bank
 * account with five lines and five links before each test, so a test may change or clear them
 * freely. A match can live in two places, the link rows and the line's own matched_entry_id
 * column, and the tests pin how reading, clearing and syncing bring the two together. Book ids are
 * varied throughout to show that a match is never seen or changed from another book.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"

#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// A bank account with posted entries and statement lines matched to them in the ways a
// line can be: by links, by the stored id alone, to several entries, or not at all.
class BankLineMatches : public ::testing::Test {
protected:
    // The accounts and entries go in first, then the lines, then the links that name both. Entry
    // e-z belongs to book b2 and serves as the entry that book b1 must not see.
    BankLineMatches() {
        conn().exec(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  statement_account_kind, created_at, updated_at)
            VALUES ('bank', 'b1', '1010', 'Checking', 'asset', 'debit', 'cash', 'bank_asset', 't', 't');
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                         description, created_at, updated_at)
            VALUES ('e-a', 'b1', 'posted', '2024-03-01', '2024-03-01', 'inv-1', 'invoice', 'a', 't', 't'),
                   ('e-b', 'b1', 'posted', '2024-03-02', '2024-03-02', 'rcpt-1', 'receipt', 'b', 't', 't'),
                   ('e-c', 'b1', 'posted', '2024-03-05', '2024-03-05', 'x', 'manual', 'c', 't', 't'),
                   ('e-z', 'b2', 'posted', '2024-03-01', '2024-03-01', 'z', 'manual', 'z', 't', 't');)");
        // Inserted out of date order to show the clear's order.
        line("l-late", "2024-03-09", "matched", std::nullopt, "kept note");
        // l-two has two links and no stored id, while l-stored has a stored id and no link, so the
        // two sources of a match are exercised apart from each other.
        line("l-two", "2024-03-01", "matched", std::nullopt);
        line("l-stored", "2024-03-05", "matched", "e-a");
        line("l-other", "2024-03-01", "matched", "e-c");
        // This line holds a stored id and a link to e-a but is not in status "matched", so it
        // shows that lookups by entry go by status as well as by links.
        line("l-ignored", "2024-03-01", "ignored", "e-a");
        link("k1", "l-late", "e-a", "2024-03-10T00:00:00.000Z");
        // k2 and k3 share created_at and name the entries in reverse id order. A result of e-b
        // before e-a can therefore not come from sorting by entry id or by posting date.
        link("k2", "l-two", "e-b", "2024-03-10T00:00:00.000Z");
        link("k3", "l-two", "e-a", "2024-03-10T00:00:00.000Z");
        link("k4", "l-other", "e-c", "2024-03-10T00:00:00.000Z");
        link("k5", "l-ignored", "e-a", "2024-03-10T00:00:00.000Z");
        // l-late now names e-a twice, by link and by stored id. It must still count as one matched
        // entry.
        conn().exec("UPDATE bank_statement_lines SET matched_entry_id = 'e-a' WHERE id = 'l-late'");
        // Fills the columns that a clear has to empty; without values here the null checks after
        // the clear would prove nothing for them.
        conn().exec(
            "UPDATE bank_statement_lines SET exception_kind = 'timing_difference', reviewed_at = 'r', matched_at = 'm' "
            "WHERE id = 'l-late'");
    }

    db::Connection& conn() { return book.conn(); }

    // Writes the row directly, so status and stored id may disagree with the links, which several
    // tests need. The timestamps are fixed so that a later change of updated_at can be seen.
    void line(const std::string& id, const std::string& date, const std::string& status,
              const std::optional<std::string>& matched_entry, const std::optional<std::string>& note = std::nullopt) {
        conn()
            .prepare(R"(
                INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                                  source, status, matched_entry_id, note, created_at, updated_at)
                VALUES (?1, 'b1', 'bank', ?2, '100.00', 'USD', 'deposit', 'manual', ?3, ?4, ?5,
                        '2024-03-10T00:00:00.000Z', '2024-03-10T00:00:00.000Z'))")
            .bind_all(id, date, status, matched_entry, note)
            .run();
    }

    // Adds just the link row and leaves the line's status and stored id alone. The one instant
    // serves as both created_at and updated_at.
    void link(const std::string& id, const std::string& line_id, const std::string& entry_id, const std::string& at) {
        conn()
            .prepare(R"(
                INSERT INTO bank_line_matches (id, book_id, bank_line_id, entry_id, created_at, updated_at)
                VALUES (?1, 'b1', ?2, ?3, ?4, ?4))")
            .bind_all(id, line_id, entry_id, at)
            .run();
    }

    // Joins five columns into one string per audit row, so a whole trail can be compared at once.
    // Ordering by rowid gives the order of writing. A NULL in one of the columns would make the
    // whole joined value NULL.
    std::vector<std::string> audit_rows(const std::string& where = "1 = 1") {
        std::vector<std::string> rows;
        auto stmt = conn().prepare(
            "SELECT book_id || ' ' || entity_type || ' ' || entity_id || ' ' || action || ' ' || request_id FROM audit_log "
            "WHERE " + where + " ORDER BY rowid");
        while (stmt.step()) rows.push_back(stmt.column_text(0));
        return rows;
    }

    TaxBook book;
    // The request id has to reappear in the audit rows written by a clear.
    HeaderList headers{{"X-Request-Id", "req-7"}};
};

TEST_F(BankLineMatches, LineObjectCarriesItsMatchedEntryView) {
    const json two = get_bank_line_from_conn(conn(), "b1", "l-two");
    EXPECT_EQ(two["match_count"], 2);
    EXPECT_TRUE(two["matched_entry_id"].is_null());
    // Links of one match share created_at, so they come by link id.
    EXPECT_EQ(two["matched_entry_ids"], json({"e-b", "e-a"}));
    EXPECT_EQ(two["matched_entries"][0], json({{"entry_id", "e-b"}, {"posting_date", "2024-03-02"}, {"source_type", "receipt"}}));
    // The line is dated 2024-03-01. e-a was posted that day and e-b a day later, so one entry on
    // another day is enough for a cross-day match.
    EXPECT_EQ(two["cross_day_match"], true);
    EXPECT_EQ(two["account_label"], "1010 \u00b7 Checking");
    EXPECT_TRUE(two["reference"].is_null());

    const json stored = get_bank_line_from_conn(conn(), "b1", "l-stored");
    EXPECT_EQ(stored["matched_entry_id"], "e-a");
    EXPECT_EQ(stored["matched_entry_ids"], json({"e-a"}));
    EXPECT_EQ(stored["cross_day_match"], true);

    // The column now points at an entry of book b2. Read through b1, the line must show no match
    // at all, although its stored id is still set.
    conn().exec("UPDATE bank_statement_lines SET matched_entry_id = 'e-z' WHERE id = 'l-stored'");
    const json foreign = get_bank_line_from_conn(conn(), "b1", "l-stored");
    EXPECT_EQ(foreign["match_count"], 0);
    EXPECT_TRUE(foreign["matched_entry_id"].is_null());

    EXPECT_EQ(failure([&] { get_bank_line_from_conn(conn(), "b2", "l-two"); }),
              "404 BANK_LINE_NOT_FOUND: bank statement line not found");
}

TEST_F(BankLineMatches, PageViewAgreesWithTheSingleRead) {
    std::vector<json> page;
    // The query adds the account's code and name under aliases, since the line table holds just
    // the account id. Both are needed for the objects below to equal the single read,
    // account_label included.
    auto rows = conn().prepare(R"(
        SELECT l.*, a.code AS account_code, a.name AS account_name
        FROM bank_statement_lines l JOIN accounts a ON a.id = l.account_id
        WHERE l.book_id = 'b1' ORDER BY l.id)");
    while (rows.step()) page.push_back(bank_line_to_json(rows));
    ASSERT_EQ(page.size(), 5u);
    // Works on the vector in place. The size check before it makes sure the loop below really
    // compares five lines and does not pass on an empty page.
    hydrate_bank_line_resolutions_batch(conn(), "b1", page);
    for (const auto& item : page)
        EXPECT_EQ(item, get_bank_line_from_conn(conn(), "b1", item["id"].get<std::string>())) << item["id"];

    std::vector<json> empty;
    hydrate_bank_line_resolutions_batch(conn(), "b1", empty);
    EXPECT_TRUE(empty.empty());
}

TEST_F(BankLineMatches, SnapshotsListMatchedLinesByStatementDate) {
    // Four lines name e-a, but l-ignored is not matched, which leaves three. By statement date
    // they run 03-01, 03-05, 03-09, although l-late was inserted first.
    const auto snapshots = matched_bank_line_snapshots_for_entry(conn(), "b1", "e-a");
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].bank_line_id, "l-two");
    // The snapshot carries the line's full set of entries, e-b too, and not just the entry that
    // was asked for.
    EXPECT_EQ(snapshots[0].matched_entry_ids, (std::vector<std::string>{"e-b", "e-a"}));
    EXPECT_EQ(snapshots[1].bank_line_id, "l-stored");
    EXPECT_EQ(snapshots[1].matched_entry_ids, (std::vector<std::string>{"e-a"}));
    EXPECT_EQ(snapshots[2].bank_line_id, "l-late");
    EXPECT_EQ(matched_bank_line_ids_for_entry(conn(), "b1", "e-a"),
              (std::vector<std::string>{"l-two", "l-stored", "l-late"}));
    EXPECT_TRUE(matched_bank_line_ids_for_entry(conn(), "b2", "e-a").empty());
}

TEST_F(BankLineMatches, ClearUnmatchesEveryLineOfTheEntryWithAuditRows) {
    clear_bank_line_matches_for_entry(conn(), "b1", "e-a", headers);

    for (const char* id : {"l-two", "l-stored", "l-late"}) {
        const json line = get_bank_line_from_conn(conn(), "b1", id);
        EXPECT_EQ(line["status"], "unmatched") << id;
        EXPECT_EQ(line["match_count"], 0) << id;
        for (const char* cleared : {"matched_entry_id", "exception_kind", "matched_at", "reviewed_at"})
            EXPECT_TRUE(line[cleared].is_null()) << id << " " << cleared;
        // The clear takes its time from the moment of the call, so the test can just check that
        // the seeded value is gone.
        EXPECT_NE(line["updated_at"], "2024-03-10T00:00:00.000Z") << id;
    }
    EXPECT_EQ(get_bank_line_from_conn(conn(), "b1", "l-late")["note"], "kept note");
    // All links of a cleared line go, also the one to an entry that was not reversed.
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_line_matches WHERE bank_line_id IN ('l-two','l-late')"), 0);
    // Lines of other entries and lines that are not "matched" stay as they were.
    EXPECT_EQ(get_bank_line_from_conn(conn(), "b1", "l-other")["matched_entry_id"], "e-c");
    EXPECT_EQ(get_bank_line_from_conn(conn(), "b1", "l-ignored")["status"], "ignored");
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_line_matches WHERE bank_line_id = 'l-ignored'"), 1);

    // One audit row per cleared line, written in statement date order and carrying the request id
    // from the headers.
    EXPECT_EQ(audit_rows(), (std::vector<std::string>{"b1 bank_line l-two unmatch req-7",
                                                      "b1 bank_line l-stored unmatch req-7",
                                                      "b1 bank_line l-late unmatch req-7"}));
    auto images = conn().prepare("SELECT before_json, after_json FROM audit_log WHERE entity_id = 'l-late'");
    ASSERT_TRUE(images.step());
    const json before = json::parse(images.column_text(0));
    const json after = json::parse(images.column_text(1));
    EXPECT_EQ(before["status"], "matched");
    // The link and the stored id both name e-a, and the image lists it once. It also shows that
    // the before image was taken while the link still existed.
    EXPECT_EQ(before["matched_entry_ids"], json({"e-a"}));
    EXPECT_EQ(before["exception_kind"], "timing_difference");
    // The after image equals a fresh read, so it has to be built once the links are gone and the
    // columns are emptied.
    EXPECT_EQ(after, get_bank_line_from_conn(conn(), "b1", "l-late"));

    // All cleared lines carry one timestamp.
    EXPECT_EQ(book.db.count("SELECT COUNT(DISTINCT updated_at) FROM bank_statement_lines "
                            "WHERE id IN ('l-two','l-stored','l-late')"),
              1);
}

TEST_F(BankLineMatches, ClearOfAnEntryWithoutMatchedLinesWritesNothing) {
    // The first call names an entry that does not exist, the second a real entry under the wrong
    // book. Neither may write an audit row, and the five seeded links k1 to k5 must remain.
    clear_bank_line_matches_for_entry(conn(), "b1", "e-b-unknown", headers);
    clear_bank_line_matches_for_entry(conn(), "b2", "e-a", headers);
    EXPECT_TRUE(audit_rows().empty());
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_line_matches"), 5);
}

TEST_F(BankLineMatches, SyncRewritesLinksAndMirrorsASoleEntry) {
    // The link to e-c is replaced, not added to. With one entry left, its id is also written to
    // matched_entry_id, and the line's updated_at takes the given time.
    sync_bank_line_match_links(conn(), "b1", "l-other", {"e-b"}, "2024-04-01T00:00:00.000Z");
    EXPECT_EQ(get_bank_line_from_conn(conn(), "b1", "l-other")["matched_entry_ids"], json({"e-b"}));
    EXPECT_EQ(get_bank_line_from_conn(conn(), "b1", "l-other")["matched_entry_id"], "e-b");
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_statement_lines WHERE id = 'l-other' AND matched_entry_id = 'e-b' "
                            "AND updated_at = '2024-04-01T00:00:00.000Z'"),
              1);

    // e-b was already linked by the call before, yet both links must carry the new created_at, so
    // the set is written afresh and not just topped up with e-c.
    sync_bank_line_match_links(conn(), "b1", "l-other", {"e-c", "e-b"}, "2024-04-02T00:00:00.000Z");
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_line_matches WHERE bank_line_id = 'l-other' "
                            "AND created_at = '2024-04-02T00:00:00.000Z' AND updated_at = created_at"),
              2);
    // With two entries there is no sole one to mirror, so the column has to go back to NULL and
    // must not keep e-b from the first sync.
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM bank_statement_lines WHERE id = 'l-other' AND matched_entry_id IS NULL"),
              1);
}

}  // namespace
}  // namespace corvane::testing
