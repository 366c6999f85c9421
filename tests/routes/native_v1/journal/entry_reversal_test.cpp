/*
 * Tests how an entry is reversed, from the pure mirroring of its lines to the posted result in the
 * database. The first test feeds JSON straight to build_reversal_lines. The others use the
 * ReverseEntry fixture, whose reverse() passes the approval gate and then calls reverse_entry in
 * one request, while read() fetches an entry back for comparison. Together they cover the new
 * entry, the marks left on the original, the order of refusals, the release of matched bank
 * statement lines and the audit trail.
 */
#include "routes/native_v1/journal/entry_reversal.h"

#include <gtest/gtest.h>

#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::PostingBook;

// The first line is full and the second sparse, to show both what is dropped and what is filled
// in. The line's own id and its "dimensions" array are not carried over, while dimension_json is.
TEST(ReversalLines, DebitAndCreditTradePlacesAndOnlyTheMirroredKeysAreCarried) {
    const JournalEntry entry = {
        {"lines",
         {{{"id", "l-1"},
           {"line_no", 3},
           {"account_id", "cash"},
           {"description", "Till"},
           {"source_currency", "EUR"},
           {"exchange_rate", "1.25"},
           {"debit_source", "100.00"},
           {"credit_source", "0.00"},
           {"debit_functional", "125.00"},
           {"credit_functional", "0.00"},
           {"tax_code_id", "vat"},
           {"tax_amount_override", "20.00"},
           {"tax_override_reason", "rounding"},
           {"tax_claimable_ratio", "1.0000"},
           {"tax_detail", {{"tax_code_id", "vat"}}},
           {"dimension_json", "[{\"dimension_id\":\"d\"}]"},
           {"dimensions", json::array()}},
          {{"line_no", 4}, {"account_id", "equity"}, {"credit_source", "100.00"}}}},
    };
    // A mirrored key missing from the source comes out as null, so the second line's absent
    // debit_source gives a null credit_source. The exception is tax_claimable_ratio, which is left
    // out altogether when the source line lacks it.
    const json expected = json::parse(R"([
        {"line_no": 3, "account_id": "cash", "description": "Till", "source_currency": "EUR", "exchange_rate": "1.25",
         "debit_source": "0.00", "credit_source": "100.00", "debit_functional": "0.00", "credit_functional": "125.00",
         "tax_code_id": "vat", "tax_amount_override": "20.00", "tax_override_reason": "rounding",
         "tax_claimable_ratio": "1.0000", "tax_detail": {"tax_code_id": "vat"},
         "dimension_json": "[{\"dimension_id\":\"d\"}]"},
        {"line_no": 4, "account_id": "equity", "description": null, "source_currency": null, "exchange_rate": null,
         "debit_source": "100.00", "credit_source": null, "debit_functional": null, "credit_functional": null,
         "tax_code_id": null, "tax_amount_override": null, "tax_override_reason": null, "tax_detail": null,
         "dimension_json": null}
    ])");
    EXPECT_EQ(build_reversal_lines(entry), expected);
    // Lines that are not an array are refused as an internal error, since no client input reaches
    // this function directly in that shape.
    EXPECT_EQ(error_of([] { build_reversal_lines(json{{"lines", "x"}}); }).text(), "INTERNAL_ERROR: entry lines missing");
}

// GoogleTest builds a new fixture for each test, so each one starts with its own book and its own
// document numbers. The approval level is set in the constructor because reverse() hands the gate
// std::nullopt and relies on being let through.
class ReverseEntry : public ::testing::Test {
protected:
    ReverseEntry() { book.set_approval_level("light"); }

    // The reversal as a workflow calls it: the approval gate first, in the same request.
    JournalEntry reverse(const std::string& id, const json& payload) {
        return book.in_request([&](const HeaderList& headers) {
            consume_or_auto_approval(book.conn(), headers, "b1", std::nullopt, "entry.reverse", id, json::object());
            return reverse_entry(book.conn(), "b1", id, payload, headers);
        });
    }
    JournalEntry read(const std::string& id) {
        return book.in_request([&](const HeaderList&) { return get_entry_from_conn(book.conn(), "b1", id); });
    }

    PostingBook book;
};

TEST_F(ReverseEntry, PostsTheMirrorNumbersItAndMarksTheOriginal) {
    json payload = testing::balanced_entry("100");
    payload["source_ref"] = "manual:42";
    payload["attachment_ids"] = {"att-1"};
    payload["lines"][0]["description"] = "Till";
    const std::string id = book.create_posted(payload);
    // Taken before the reversal, because the original is changed by it and the later checks need
    // its earlier state.
    const JournalEntry original = read(id);

    // The reversal date equals the original posting date, the earliest one accepted. The spaces
    // around the reason are there to be trimmed.
    JournalEntry reversal = reverse(id, {{"reversal_date", "2024-01-15"}, {"reason", "  Wrong amount  "}});
    EXPECT_EQ(reversal["status"], "posted");
    EXPECT_EQ(reversal["source_type"], "reversal");
    EXPECT_EQ(reversal["source_ref"], "reversal:manual:42");
    EXPECT_EQ(reversal["reverses_entry_id"], id);
    // The original took the first number of the sequence, so the reversal gets the next one rather
    // than sharing it.
    EXPECT_EQ(reversal["document_number"], "JVN-0002");
    EXPECT_EQ(reversal["description"], "Wrong amount");
    EXPECT_EQ(reversal["posting_date"], "2024-01-15");
    EXPECT_EQ(reversal["transaction_date"], "2024-01-15");
    // The attachment stays with the original entry, as checked further down, and is not copied to
    // the reversal.
    EXPECT_EQ(reversal["attachment_ids"], json::array());
    ASSERT_EQ(reversal["lines"].size(), 2u);
    // Amounts are compared crosswise: the 100 debited on the first line must come back as a credit
    // on the same account and line number, in both source and functional currency.
    for (size_t i = 0; i < 2; ++i) {
        const json& was = original["lines"][i];
        const json& now = reversal["lines"][i];
        EXPECT_EQ(now["debit_source"], was["credit_source"]);
        EXPECT_EQ(now["credit_source"], was["debit_source"]);
        EXPECT_EQ(now["debit_functional"], was["credit_functional"]);
        EXPECT_EQ(now["credit_functional"], was["debit_functional"]);
        for (const char* same : {"line_no", "account_id", "description", "source_currency", "exchange_rate"})
            EXPECT_EQ(now[same], was[same]) << same;
    }

    JournalEntry after = read(id);
    EXPECT_EQ(after["status"], "reversed");
    EXPECT_EQ(after["reversed_by_entry_id"], reversal["id"]);
    EXPECT_EQ(after["attachment_ids"], json::array({"att-1"}));
    // With the two fields that must change removed from both copies, comparing the rest whole
    // proves that the reversal altered nothing else that a read returns.
    after.erase("status");
    after.erase("reversed_by_entry_id");
    JournalEntry before = original;
    before.erase("status");
    before.erase("reversed_by_entry_id");
    EXPECT_EQ(after, before);
}

// Each payload is refused for one expected reason, and the counts afterwards show that a refused
// attempt leaves no entry and no audit row behind, including anything written before the error was
// thrown.
TEST_F(ReverseEntry, RefusalsComeInTheirOrderAndWriteNothing) {
    const std::string posted = book.create_posted();
    const std::string draft = book.create_draft();
    const std::string reversed = book.create_posted();
    // This entry is reversed once here, so that the attempt in the table is a second one.
    reverse(reversed, {{"reversal_date", "2024-01-20"}});
    struct Case {
        std::string id;
        json payload;
        std::string expected;
    };
    // The draft row has no date at all and is still refused for its state, which pins the state
    // check ahead of the date check. 2024-01-14 is one day before the original posting date. The
    // last three dates fall in a closed period, in a soft-closed one and outside all periods.
    const Case cases[] = {
        // The target row is looked up before the date is read.
        {draft, json::object(), "REVERSAL_NOT_ALLOWED: only posted, unreversed entries may be reversed"},
        {reversed, {{"reversal_date", "2024-01-20"}}, "REVERSAL_NOT_ALLOWED: only posted, unreversed entries may be reversed"},
        {"missing", {{"reversal_date", "2024-01-20"}}, "REVERSAL_NOT_ALLOWED: only posted, unreversed entries may be reversed"},
        {posted, json::object(), "VALIDATION_FAILED: reversal_date is required"},
        {posted, {{"reversal_date", "  "}}, "VALIDATION_FAILED: reversal_date is required"},
        {posted, {{"reversal_date", "2024-1-5"}}, "VALIDATION_FAILED: invalid date"},
        {posted, {{"reversal_date", "2024-01-14"}},
         "REVERSAL_DATE_INVALID: reversal_date cannot be earlier than original posting date 2024-01-15"},
        {posted, {{"reversal_date", "2024-03-10"}}, "PERIOD_CLOSED: posting is blocked in a closed period"},
        {posted, {{"reversal_date", "2024-02-10"}}, "PERIOD_SOFT_CLOSED: posting is blocked in a soft-closed period"},
        {posted, {{"reversal_date", "2024-04-30"}}, "VALIDATION_FAILED: posting date is outside all periods"},
    };
    // Counted after the setup, which has already written entries and a successful reversal of its
    // own.
    const int64_t entries = book.count("SELECT COUNT(*) FROM journal_entries");
    const int64_t audits = book.count("SELECT COUNT(*) FROM audit_log");
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { reverse(c.id, c.payload); }).text(), c.expected) << c.payload.dump();
    }
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM journal_entries"), entries);
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM audit_log"), audits);
    EXPECT_EQ(read(posted)["status"], "posted");
}

TEST_F(ReverseEntry, TheDescriptionFallsBackWhenTheReasonIsNoText) {
    // A blank string, a number and null all count as no reason. An entry can be reversed only
    // once, so each pass posts a new one.
    for (const json& reason : {json("   "), json(42), json(nullptr)}) {
        const std::string id = book.create_posted();
        JournalEntry reversal = reverse(id, {{"reversal_date", "2024-01-28"}, {"reason", reason}});
        EXPECT_EQ(reversal["description"], "Reversal of " + id) << reason.dump();
    }
}

TEST_F(ReverseEntry, AnEntryWhoseAccountWasDeactivatedCanStillBeReversed) {
    const std::string id = book.create_posted();
    // The account is deactivated after posting, so only the reversal meets the inactive status. An
    // entry must stay correctable even when one of its accounts is no longer in use.
    book.conn().exec("UPDATE accounts SET status = 'inactive' WHERE id = 'equity'");
    EXPECT_EQ(reverse(id, {{"reversal_date", "2024-04-01"}})["lines"][1]["account_id"], "equity");
}

TEST_F(ReverseEntry, ReleasesTheStatementLinesMatchedToTheTargetOnlyAndAuditsInOrder) {
    const std::string target = book.create_posted();
    const std::string other = book.create_posted();
    // Two statement lines are alike except for the entry they are matched to. Releasing by
    // account, date or amount instead of by matched entry would free both of them and fail the
    // test.
    book.conn().exec(
        "INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description, "
        "source, status, matched_entry_id, matched_at, created_at, updated_at) VALUES "
        "('line-t', 'b1', 'cash', '2024-01-15', '100.00', 'USD', 'x', 'manual', 'matched', '" + target +
        "', 'm', 't', 't'), "
        "('line-o', 'b1', 'cash', '2024-01-15', '100.00', 'USD', 'y', 'manual', 'matched', '" + other +
        "', 'm', 't', 't');");
    const JournalEntry reversal = reverse(target, {{"reversal_date", "2024-01-16"}});

    // In SQL, joining text with NULL gives NULL, so COALESCE keeps the status readable and shows
    // the cleared match as '-'.
    EXPECT_EQ(book.text("SELECT status || '/' || COALESCE(matched_entry_id, '-') FROM bank_statement_lines "
                        "WHERE id = 'line-t'"),
              "unmatched/-");
    EXPECT_EQ(book.text("SELECT status || '/' || matched_entry_id FROM bank_statement_lines WHERE id = 'line-o'"),
              "matched/" + other);
    // Ordering by rowid gives the order in which the rows were written. The filter leaves out
    // audit rows from other actions, such as creating the two entries.
    auto rows = book.conn().prepare(
        "SELECT action, entity_id FROM audit_log WHERE action IN ('unmatch', 'reverse_source', 'reverse_created') "
        "ORDER BY rowid");
    std::vector<std::string> trail;
    while (rows.step()) trail.push_back(rows.column_text(0) + ":" + rows.column_text(1));
    // The statement line is released first, then the original is recorded as reversed, then the
    // new entry as created. The line matched to the other entry must not appear.
    EXPECT_EQ(trail, (std::vector<std::string>{"unmatch:line-t", "reverse_source:" + target,
                                               "reverse_created:" + reversal["id"].get<std::string>()}));
}

TEST_F(ReverseEntry, TheReversalItselfCanBeReversed) {
    const std::string id = book.create_posted();
    const JournalEntry first = reverse(id, {{"reversal_date", "2024-01-15"}});
    const JournalEntry second = reverse(first["id"].get<std::string>(), {{"reversal_date", "2024-01-15"}});
    // Each reversal puts its own prefix before the reference of the entry it reverses, so
    // "manual:1" becomes "reversal:manual:1" and then this. Mirroring twice brings the 100.00 back
    // to the debit side of the first line.
    EXPECT_EQ(second["source_ref"], "reversal:reversal:manual:1");
    EXPECT_EQ(second["lines"][0]["debit_source"], "100.00");
}

}  // namespace
}  // namespace corvane
