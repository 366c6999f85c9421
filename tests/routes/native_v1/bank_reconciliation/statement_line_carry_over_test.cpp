/*
 * Moves a bank statement line's match from a reversed entry to the entry that replaces it, and
 * checks when the line follows and when it stays unmatched. The fixture writes the line and the
 * reversed entry straight into the database; a test adds the replacement with entry() and then
 * calls carry(), which runs the remap and reads the line back. The replacement must exist before
 * carry() is called. Audit rows show whether a rematch was recorded.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"

#include "routes/native_v1/bank_reconciliation/statement_line_records.h"

#include <set>
#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace statement_line_carry_over_test {

using nlohmann::json;

// A checking account whose statement line of 100.00 was matched to entry "old" (and in
// one case also to "other"), as a replacement finds it after reversing "old": unmatched,
// without links.
class CarryOver : public ::testing::Test {
protected:
    // Leaves line l1 at 100.00 on 2024-03-05, the date and amount that the replacements below are
    // measured against. Its note is there to show that a rematch doesn't overwrite it.
    CarryOver() {
        conn().exec(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  statement_account_kind, created_at, updated_at)
            VALUES ('bank', 'b1', '1010', 'Checking', 'asset', 'debit', 'cash', 'bank_asset', 't', 't');
            INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                              source, status, note, created_at, updated_at)
            VALUES ('l1', 'b1', 'bank', '2024-03-05', '100.00', 'USD', 'deposit', 'manual', 'unmatched', 'kept',
                    't', 't');)");
        entry("old", "reversed", "2024-03-05", "100.00");
    }

    db::Connection& conn() { return book.conn(); }

    // An entry moving `amount` into the bank account against sales.
    void entry(const std::string& id, const std::string& status, const std::string& date, const std::string& amount) {
        conn()
            .prepare(R"(
                INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref,
                                             source_type, description, created_at, updated_at)
                VALUES (?1, 'b1', ?2, ?3, ?3, ?1, 'invoice', ?1, 't', 't'))")
            .bind_all(id, status, date)
            .run();
        // The bank is debited and sales credited with the same amount, so the entry balances and
        // moves exactly that amount into the bank. At rate 1 the source and functional figures are
        // equal.
        conn()
            .prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                           debit_source, credit_source, debit_functional, credit_functional)
                VALUES (?1 || '-1', ?1, 1, 'bank', 'USD', '1', ?2, '0.00', ?2, '0.00'),
                       (?1 || '-2', ?1, 2, 'sales', 'USD', '1', '0.00', ?2, '0.00', ?2))")
            .bind_all(id, amount)
            .run();
    }

    // The line has no links left by now, so matched_before is what tells the remap which entries
    // it belonged to.
    json carry(const std::vector<std::string>& matched_before, const std::string& replacement = "new") {
        remap_bank_line_matches_after_entry_replacement(conn(), "b1", {BankLineMatchSnapshot{"l1", matched_before}},
                                                        "old", replacement, headers);
        return get_bank_line_from_conn(conn(), "b1", "l1");
    }

    // Falls back to -1 when the query gives no value, so that a failed read can't pass for the 0
    // or 1 the tests expect.
    std::int64_t rematch_rows() {
        return conn()
            .query_int64("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'l1' AND action = 'rematch'")
            .value_or(-1);
    }

    TaxBook book;
    HeaderList headers{{"X-Request-Id", "req-9"}};
};

TEST_F(CarryOver, TheLineFollowsAReplacementThatStillFitsIt) {
    // 2024-03-19 is 14 days after the statement date and still fits; the next test shows that 15
    // days don't.
    entry("new", "posted", "2024-03-19", "100.00");
    const json line = carry({"old"});
    EXPECT_EQ(line["status"], "matched");
    EXPECT_EQ(line["matched_entry_id"], "new");
    EXPECT_EQ(line["matched_entry_ids"], json::array({"new"}));
    EXPECT_EQ(line["note"], "kept");
    EXPECT_EQ(rematch_rows(), 1);
}

TEST_F(CarryOver, AReplacementThatNoLongerFitsLeavesTheLineUnmatched) {
    struct Case {
        const char* why;
        const char* id;
        const char* date;
        const char* amount;
    };
    const Case cases[] = {
        {"another amount", "new-amount", "2024-03-05", "90.00"},
        {"15 days after the statement date", "new-late", "2024-03-20", "100.00"},
    };
    // Both cases share line l1, which works because a refused replacement leaves it unmatched for
    // the next one. The ids differ since the earlier entry stays in the table.
    for (const Case& c : cases) {
        entry(c.id, "posted", c.date, c.amount);
        const json line = carry({"old"}, c.id);
        EXPECT_EQ(line["status"], "unmatched") << c.why;
        EXPECT_EQ(line["matched_entry_ids"], json::array()) << c.why;
        EXPECT_EQ(rematch_rows(), 0) << c.why;
    }
}

TEST_F(CarryOver, ALineOfSeveralEntriesKeepsTheOthersBesideTheReplacement) {
    // The two entries fit the line together, 40.00 + 60.00 = 100.00, though neither does alone.
    entry("other", "posted", "2024-03-04", "40.00");
    entry("new", "posted", "2024-03-05", "60.00");
    const json line = carry({"other", "old"});
    EXPECT_EQ(line["status"], "matched");
    // With more than one match there is no single entry to name, so this field is null and the
    // list holds the ids. They are compared as a set, which leaves their order open.
    EXPECT_TRUE(line["matched_entry_id"].is_null());
    const std::vector<std::string> ids = line["matched_entry_ids"];
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"other", "new"}));
}

}  // namespace statement_line_carry_over_test
}  // namespace corvane::testing
