/*
 * Runs raw SQL against a seeded ledger to check that the database schema itself refuses forbidden
 * accounting writes. The fixture loads kLedger for a test, and kGuardCases pairs statements with
 * the exact refusal they must draw; one loop executes them and undoes their effects. Two further
 * tests let their writes stand: one reads back a posted and a reversed entry, the other probes
 * which number formats a journal line accepts. The expectations rest on the ids, dates and request
 * ids in kLedger, so the seed and the cases have to change together.
 */
#include <gtest/gtest.h>

#include "state/database_fixture.h"

namespace corvane {
namespace {

using testing::DatabaseTest;
using testing::exec_error;

// One book with open, closed and soft-closed periods, entries in every state and the
// approvals that some of them were posted or reversed under; a second book without
// periods; and one row in each append-only table.
constexpr const char* kLedger = R"(
    INSERT INTO companies (id, name, created_at, updated_at) VALUES
        ('c1', 'Acme', 't', 't'), ('c-empty', 'No Books', 't', 't');
    INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES
        ('b1', 'c1', 'B1', 'Main', 'active', 't', 't'),
        ('b2', 'c1', 'B2', 'No periods', 'active', 't', 't');
    INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at) VALUES
        ('cash', 'b1', '1000', 'Cash', 'asset', 'debit', 'cash', 't', 't'),
        ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 't', 't'),
        ('cash2', 'b2', '1000', 'Cash', 'asset', 'debit', 'cash', 't', 't'),
        ('sales2', 'b2', '4000', 'Sales', 'revenue', 'credit', 'revenue', 't', 't');
    INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at)
    VALUES ('fy', 'b1', '2024-01-01', '2024-12-31', 't');
    INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at) VALUES
        ('p-jan', 'b1', 'fy', 1, '2024-01-01', '2024-01-31', 'open', 't'),
        ('p-feb', 'b1', 'fy', 2, '2024-02-01', '2024-02-29', 'closed', 't'),
        ('p-mar', 'b1', 'fy', 3, '2024-03-01', '2024-03-31', 'soft_closed', 't');

    -- Drafts: (id, book, posting date, request id).
    INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                 description, request_id, created_at, updated_at) VALUES
        ('d-one-line', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-one-line', 't', 't'),
        ('d-func', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-func', 't', 't'),
        ('d-source', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-source', 't', 't'),
        ('d-ok', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-ok', 't', 't'),
        ('d-no-approval', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-none', 't', 't'),
        ('d-feb', 'b1', 'draft', '2024-02-10', '2024-02-10', 'm', 'manual', 'd', 'r-feb', 't', 't'),
        ('d-mar', 'b1', 'draft', '2024-03-10', '2024-03-10', 'm', 'manual', 'd', 'r-mar', 't', 't'),
        ('d-2025', 'b1', 'draft', '2025-06-10', '2025-06-10', 'm', 'manual', 'd', 'r-2025', 't', 't'),
        ('d-no-periods', 'b2', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-b2', 't', 't'),
        ('ent-a', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-batch', 't', 't'),
        ('ent-ab', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-batch', 't', 't'),
        ('ent-b', 'b1', 'draft', '2024-01-10', '2024-01-10', 'm', 'manual', 'd', 'r-batch', 't', 't');
    -- Entries inserted as final; inserting is never guarded.
    INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                 description, request_id, created_at, updated_at) VALUES
        ('posted-manual', 'b1', 'posted', '2024-01-05', '2024-01-05', 'm', 'manual', 'p', 'r-p', 't', 't'),
        ('posted-approved', 'b1', 'posted', '2024-01-05', '2024-01-05', 'm', 'manual', 'p', 'r-p2', 't', 't'),
        ('posted-invoice', 'b1', 'posted', '2024-01-05', '2024-01-05', 'inv', 'invoice', 'p', 'r-p3', 't', 't'),
        ('reversed', 'b1', 'reversed', '2024-01-05', '2024-01-05', 'm', 'manual', 'r', 'r-p4', 't', 't'),
        ('rev-unapproved', 'b1', 'posted', '2024-01-06', '2024-01-06', 'm', 'reversal', 'x', 'r-rev1', 't', 't'),
        ('rev-approved', 'b1', 'posted', '2024-01-06', '2024-01-06', 'm', 'reversal', 'x', 'r-rev2', 't', 't');

    INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                               debit_source, credit_source, debit_functional, credit_functional) VALUES
        ('one-1', 'd-one-line', 1, 'cash', 'USD', '1', '10', '0', '10', '0'),
        ('func-1', 'd-func', 1, 'cash', 'USD', '1', '10', '0', '10.000001', '0'),
        ('func-2', 'd-func', 2, 'sales', 'USD', '1', '0', '10', '0', '10'),
        ('src-1', 'd-source', 1, 'cash', 'EUR', '1.1', '90', '0', '99', '0'),
        ('src-2', 'd-source', 2, 'sales', 'EUR', '1.2375', '0', '80', '0', '99'),
        ('ok-1', 'd-ok', 1, 'cash', 'USD', '1', '10', '0', '10', '0'),
        ('ok-2', 'd-ok', 2, 'sales', 'USD', '1', '0', '10', '0', '10');
    INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                               debit_source, credit_source, debit_functional, credit_functional)
    SELECT e.id || '-' || n.line_no, e.id, n.line_no, CASE WHEN e.book_id = 'b2' THEN n.account || '2' ELSE n.account END,
           'USD', '1', n.debit, n.credit, n.debit, n.credit
    FROM journal_entries e
    CROSS JOIN (SELECT 1 AS line_no, 'cash' AS account, '10' AS debit, '0' AS credit
                UNION ALL SELECT 2, 'sales', '0', '10') n
    WHERE e.id NOT IN ('d-one-line', 'd-func', 'd-source', 'd-ok');

    -- Approvals: request (id, action, target, consumed request id) and its consumption.
    INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                   requested_by_principal_id, requested_by_agent_id, requested_at, expires_at,
                                   consumed_request_id) VALUES
        ('ap-one-line', 'b1', 'entry.post', 'd-one-line', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-one-line'),
        ('ap-func', 'b1', 'entry.post', 'd-func', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-func'),
        ('ap-source', 'b1', 'entry.post', 'd-source', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-source'),
        ('ap-ok', 'b1', 'entry.post', 'd-ok', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-ok'),
        ('ap-feb', 'b1', 'entry.post', 'd-feb', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-feb'),
        ('ap-mar', 'b1', 'entry.post', 'd-mar', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-mar'),
        ('ap-batch', 'b1', 'entry.batch_post', 'ent-a,ent-ab', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-batch'),
        ('ap-reverse', 'b1', 'entry.reverse', 'posted-approved', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-rev2'),
        ('ap-close', 'b1', 'period.close', 'p-jan', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-close'),
        ('ap-soft', 'b1', 'period.soft_close', 'p-jan', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-soft'),
        ('ap-reopen', 'b1', 'period.reopen', 'p-feb', 's', 'h', 'consumed', 'p', 'a', 't', 't', 'r-reopen');
    INSERT INTO approval_consumptions (id, approval_id, book_id, action, target_id, request_id, consumed_at) VALUES
        ('co-one-line', 'ap-one-line', 'b1', 'entry.post', 'd-one-line', 'r-one-line', 't'),
        ('co-func', 'ap-func', 'b1', 'entry.post', 'd-func', 'r-func', 't'),
        ('co-source', 'ap-source', 'b1', 'entry.post', 'd-source', 'r-source', 't'),
        ('co-ok', 'ap-ok', 'b1', 'entry.post', 'd-ok', 'r-ok', 't'),
        ('co-feb', 'ap-feb', 'b1', 'entry.post', 'd-feb', 'r-feb', 't'),
        ('co-mar', 'ap-mar', 'b1', 'entry.post', 'd-mar', 'r-mar', 't'),
        ('co-ab', 'ap-batch', 'b1', 'entry.post', 'ent-ab', 'r-batch', 't'),
        ('co-b', 'ap-batch', 'b1', 'entry.post', 'ent-b', 'r-batch', 't'),
        ('co-reverse', 'ap-reverse', 'b1', 'entry.reverse', 'posted-approved', 'r-rev2', 't'),
        ('co-close', 'ap-close', 'b1', 'period.close', 'p-jan', 'r-close', 't'),
        ('co-soft', 'ap-soft', 'b1', 'period.soft_close', 'p-jan', 'r-soft', 't'),
        ('co-reopen', 'ap-reopen', 'b1', 'period.reopen', 'p-feb', 'r-reopen', 't');
    INSERT INTO approval_events (id, approval_id, event_type, actor_principal_id, event_at)
    VALUES ('ev1', 'ap-ok', 'approved', 'p', 't');
    INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, performed_at)
    VALUES ('au1', 'b1', 'book', 'b1', 'create', 't');
)";

// The cases share one loop and one assertion, so name is what tells them apart when one fails. A
// statement may hold several SQL commands separated by semicolons: the draft deletion first
// removes the lines of d-ok and then the entry.
struct GuardCase {
    const char* name;
    const char* statement;
    // Compared for equality with the whole error text, not searched for in it. A guard's refusal
    // is therefore a bare code, while a failed constraint must be spelled out with its expression,
    // as in the case that moves the posting date of d-ok to 2024-01-01, before its transaction
    // date of 2024-01-10.
    const char* refused_with;  // "" when the write passes
};

// The posting cases pin down which error wins as well as what is refused. d-one-line has a single
// debit of 10, so it is unbalanced too, yet the line count is reported; d-no-periods and d-2025
// have no approval, yet the period error comes first. Amounts are compared exactly: d-func has
// 10.000001 against 10. d-source balances in functional currency, since 90 × 1.1 = 99 and 80 ×
// 1.2375 = 99, but its EUR sides are 90 and 80. A seed row that breaks two rules shows just one of
// them.
const GuardCase kGuardCases[] = {
    // Posting a draft.
    {"post with one line", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-one-line'", "ENTRY_LINES_INSUFFICIENT"},
    {"post one millionth off", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-func'", "ENTRY_NOT_BALANCED_FUNCTIONAL"},
    {"post unbalanced in EUR", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-source'", "ENTRY_NOT_BALANCED_SOURCE"},
    {"post in a book without periods", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-no-periods'", "PERIOD_NOT_CONFIGURED"},
    {"post outside every period", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-2025'", "POSTING_DATE_OUTSIDE_PERIOD"},
    {"post into a closed period", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-feb'", "PERIOD_CLOSED"},
    {"post into a soft-closed period", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-mar'", "PERIOD_SOFT_CLOSED"},
    {"post without a consumed approval", "UPDATE journal_entries SET status = 'posted' WHERE id = 'd-no-approval'", "APPROVAL_REQUIRED_FOR_POST"},
    {"post under another request id", "UPDATE journal_entries SET status = 'posted', request_id = 'r-other' WHERE id = 'd-ok'", "APPROVAL_REQUIRED_FOR_POST"},
    {"post a balanced approved draft", "UPDATE journal_entries SET status = 'posted', entry_no = 'JE-1' WHERE id = 'd-ok'", ""},
    {"batch approval names ent-ab", "UPDATE journal_entries SET status = 'posted' WHERE id = 'ent-ab'", ""},
    {"batch approval does not name ent-b", "UPDATE journal_entries SET status = 'posted' WHERE id = 'ent-b'", "APPROVAL_REQUIRED_FOR_POST"},
    {"post-date before transaction date", "UPDATE journal_entries SET posting_date = '2024-01-01' WHERE id = 'd-ok'", "CHECK constraint failed: posting_date >= transaction_date"},
    // Final entries.
    {"describe a posted entry anew", "UPDATE journal_entries SET description = 'x' WHERE id = 'posted-manual'", "JOURNAL_ENTRY_IMMUTABLE"},
    {"touch a reversed entry", "UPDATE journal_entries SET updated_at = 'later' WHERE id = 'reversed'", "JOURNAL_ENTRY_IMMUTABLE"},
    {"un-post an entry", "UPDATE journal_entries SET status = 'draft' WHERE id = 'posted-manual'", "JOURNAL_ENTRY_IMMUTABLE"},
    {"delete a posted entry", "DELETE FROM journal_entries WHERE id = 'posted-manual'", "JOURNAL_ENTRY_IMMUTABLE"},
    {"delete a reversed entry", "DELETE FROM journal_entries WHERE id = 'reversed'", "JOURNAL_ENTRY_IMMUTABLE"},
    {"delete a draft with no lines", "DELETE FROM journal_lines WHERE entry_id = 'd-ok'; DELETE FROM journal_entries WHERE id = 'd-ok'", ""},
    {"change an amount on a posted line", "UPDATE journal_lines SET debit_source = '11', debit_functional = '11' WHERE id = 'posted-manual-1'", "JOURNAL_LINE_IMMUTABLE"},
    {"change dimensions on a posted line", "UPDATE journal_lines SET dimension_json = '[]' WHERE id = 'posted-manual-1'", "JOURNAL_LINE_IMMUTABLE"},
    {"change the tax code of a posted line", "UPDATE journal_lines SET tax_code_id = 'vat', tax_detail_json = '{}' WHERE id = 'posted-manual-1'", ""},
    {"delete a posted line", "DELETE FROM journal_lines WHERE id = 'posted-manual-1'", "JOURNAL_LINE_IMMUTABLE"},
    {"change an amount on a draft line", "UPDATE journal_lines SET debit_source = '11', debit_functional = '11' WHERE id = 'ok-1'", ""},
    // Reversal.
    {"reverse a manual entry unapproved", "UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = 'rev-unapproved', updated_at = 'u' WHERE id = 'posted-manual'", "APPROVAL_REQUIRED_FOR_REVERSE"},
    {"reverse a manual entry approved", "UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = 'rev-approved', updated_at = 'u' WHERE id = 'posted-approved'", ""},
    {"reverse an invoice entry", "UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = 'rev-unapproved' WHERE id = 'posted-invoice'", ""},
    {"reverse while changing the description", "UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = 'rev-approved', description = 'x' WHERE id = 'posted-approved'", "JOURNAL_ENTRY_IMMUTABLE"},
    // Periods.
    {"close a period unapproved", "UPDATE periods SET status = 'closed', last_request_id = 'r-none' WHERE id = 'p-jan'", "APPROVAL_REQUIRED_FOR_PERIOD_GOVERNANCE"},
    {"close a period approved", "UPDATE periods SET status = 'closed', last_request_id = 'r-close' WHERE id = 'p-jan'", ""},
    {"soft-close under the close approval", "UPDATE periods SET status = 'soft_closed', last_request_id = 'r-close' WHERE id = 'p-jan'", "APPROVAL_REQUIRED_FOR_PERIOD_GOVERNANCE"},
    {"soft-close a period approved", "UPDATE periods SET status = 'soft_closed', last_request_id = 'r-soft' WHERE id = 'p-jan'", ""},
    {"reopen a closed period approved", "UPDATE periods SET status = 'open', last_request_id = 'r-reopen' WHERE id = 'p-feb'", ""},
    {"closed back to soft-closed", "UPDATE periods SET status = 'soft_closed', last_request_id = 'r-reopen' WHERE id = 'p-feb'", "APPROVAL_REQUIRED_FOR_PERIOD_GOVERNANCE"},
    {"rewrite the same period status", "UPDATE periods SET status = 'closed' WHERE id = 'p-feb'", ""},
    // Append-only tables.
    {"update an audit row", "UPDATE audit_log SET action = 'x'", "AUDIT_LOG_APPEND_ONLY"},
    {"delete an audit row", "DELETE FROM audit_log", "AUDIT_LOG_APPEND_ONLY"},
    {"update an approval event", "UPDATE approval_events SET event_type = 'x'", "APPROVAL_EVENTS_APPEND_ONLY"},
    {"delete an approval event", "DELETE FROM approval_events", "APPROVAL_EVENTS_APPEND_ONLY"},
    {"update a consumption", "UPDATE approval_consumptions SET consumed_at = 'x' WHERE id = 'co-ok'", "APPROVAL_CONSUMPTIONS_APPEND_ONLY"},
    {"delete a consumption", "DELETE FROM approval_consumptions WHERE id = 'co-ok'", "APPROVAL_CONSUMPTIONS_APPEND_ONLY"},
    {"change an approval request's status", "UPDATE approval_requests SET status = 'expired' WHERE id = 'ap-ok'", ""},
    // Books and companies.
    {"book without a company", "INSERT INTO books (id, code, name, status, created_at, updated_at) VALUES ('b9', 'B9', 'x', 'active', 't', 't')", "BOOK_COMPANY_REQUIRED"},
    {"book with a blank company", "INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES ('b9', '   ', 'B9', 'x', 'active', 't', 't')", "BOOK_COMPANY_REQUIRED"},
    {"book with a missing company", "INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES ('b9', 'c9', 'B9', 'x', 'active', 't', 't')", "BOOK_COMPANY_NOT_FOUND"},
    {"book with a padded company id", "INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES ('b9', ' c1', 'B9', 'x', 'active', 't', 't')", "BOOK_COMPANY_NOT_FOUND"},
    {"move a book to no company", "UPDATE books SET company_id = NULL WHERE id = 'b1'", "BOOK_COMPANY_REQUIRED"},
    {"move a book to a missing company", "UPDATE books SET company_id = 'c9' WHERE id = 'b1'", "BOOK_COMPANY_NOT_FOUND"},
    {"move a book to another company", "UPDATE books SET company_id = 'c-empty' WHERE id = 'b1'", ""},
    {"delete a company with books", "DELETE FROM companies WHERE id = 'c1'", "COMPANY_HAS_BOOKS"},
    {"rename a company with books", "UPDATE companies SET id = 'c1' WHERE id = 'c1'", "COMPANY_ID_IMMUTABLE_WHILE_BOOKS_EXIST"},
    {"rename a company without books", "UPDATE companies SET id = 'c-renamed' WHERE id = 'c-empty'", ""},
    {"delete a company without books", "DELETE FROM companies WHERE id = 'c-empty'", ""},
};

// GoogleTest builds a new fixture object for each test, so SetUp runs again and a test starts from
// the seeded ledger rather than from rows another test left in its connection. Cases within one
// test share that ledger, which is why the guard loop needs its own rollback.
class SchemaGuardsTest : public DatabaseTest {
protected:
    void SetUp() override {
        // The order matters: the connection is opened after start(), and kLedger inserts into
        // tables that nothing in this fixture creates, so the schema has to be in place before the
        // seed runs.
        start();
        conn = open();
        // Approvals are seeded as a request plus a consumption, and the batch cases need both.
        // ent-ab and ent-b each have a consumption under r-batch, but the request names
        // 'ent-a,ent-ab', so ent-ab posts and ent-b is refused. The request id on the written
        // entry counts too: d-ok posts under r-ok and is refused once the update sets r-other. For
        // a reversal the seed ties the approval to the reversing entry: the consumption holds
        // r-rev2, which is the id on rev-approved, not the r-p2 on posted-approved.
        conn->exec(kLedger);
    }
    // Owned by the fixture and declared in the derived class, so it is destroyed before the
    // DatabaseTest part of the object.
    std::unique_ptr<db::Connection> conn;
};

// Each case runs in its own transaction on the same ledger and is rolled back.
TEST_F(SchemaGuardsTest, EveryGuardRefusesItsForbiddenWriteWithItsCode) {
    // Neighbouring cases mark where a guard stops. A period change is matched to the approved
    // action: r-close allows closing p-jan but not soft-closing it, and r-reopen does not let
    // p-feb go from closed to soft-closed. Writing 'closed' over 'closed' needs no approval. The
    // company guard is stricter: setting c1's id to 'c1' is refused even though the value stays
    // the same. A company id of blanks counts as absent, while ' c1' is looked up as written and
    // not found.
    for (const auto& c : kGuardCases) {
        // Needed because cases reuse rows. One case posts d-ok and later ones delete it as a draft
        // or edit its line ok-1; without the transaction, those would meet a posted entry and be
        // refused as immutable.
        conn->exec("BEGIN");
        // The append-only cases depend on seeded rows. SQLite triggers fire per affected row, so
        // an UPDATE or DELETE on an empty audit_log would touch nothing and raise no error. That
        // is why the ledger puts a row in each of those tables, and why the audit statements can
        // do without a WHERE clause.
        std::string error = exec_error(*conn, c.statement);
        // Runs after a refusal as well as after a success. This relies on a refusal undoing its
        // own statement but leaving the transaction open; a guard that raised with ROLLBACK would
        // end the transaction itself, and this statement would then fail for lack of one.
        conn->exec("ROLLBACK");
        // Checked after the rollback and with EXPECT, so a wrong result is recorded and the loop
        // goes on to the next case with the ledger restored.
        EXPECT_EQ(error, c.refused_with) << c.name;
    }
}

// Unlike the guard loop, this test lets its writes stand, because it has to look at the stored
// rows afterwards and try a further write on top of them.
TEST_F(SchemaGuardsTest, PostedEntryKeepsItsLinesAndRecordsTheReversal) {
    // Both updates change other columns in the same statement as the status. entry_no and
    // posted_at are set while d-ok is still a draft, and reversed_by_entry_id and updated_at
    // accompany the change from posted to reversed. Splitting off the reversal columns would not
    // work, since a plain edit of a final entry is refused.
    conn->exec(R"(
        UPDATE journal_entries SET status = 'posted', entry_no = 'JE-9', posted_at = 'now' WHERE id = 'd-ok';
        UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = 'rev-approved', updated_at = 'u'
        WHERE id = 'posted-approved';)");
    EXPECT_EQ(conn->query_text("SELECT status || '|' || entry_no FROM journal_entries WHERE id = 'd-ok'"), "posted|JE-9");
    EXPECT_EQ(conn->query_text("SELECT status || '|' || reversed_by_entry_id FROM journal_entries WHERE id = 'posted-approved'"),
              "reversed|rev-approved");
    // The lines of d-ok could be deleted while it was a draft, as one of the guard cases does. The
    // same delete is refused here, so the guard goes by the entry's present status and not by its
    // status when the lines were inserted.
    EXPECT_EQ(exec_error(*conn, "DELETE FROM journal_lines WHERE entry_id = 'd-ok'"), "JOURNAL_LINE_IMMUTABLE");
}

// Values are kept as text so that the exact spelling reaches the database. '1.', '.5', ' 1' and
// '0.000000' would lose what they test if they were numbers.
struct LineCase {
    const char* rate;
    const char* debit;
    const char* credit;
    // True when the insert must succeed; false when it must fail a CHECK constraint.
    bool stored;
};

TEST_F(SchemaGuardsTest, JournalLineAmountsAreUnsignedDecimalsOnOneSide) {
    // The accepted and refused rows bracket the limits. An amount may have six decimals
    // (100.123456) but not seven (1.0000001); a rate may have twelve (0.000000000001) but not
    // thirteen. One side has to be zero and the other not, so 0 and 0 fails, as does 1 and 1, and
    // '0.000000' counts as zero. A zero rate is refused however it is written. Signs, exponents,
    // separators, blanks and a bare leading or trailing point are refused as well.
    const LineCase cases[] = {
        {"1", "100", "0", true},
        {"1", "100.123456", "0.000000", true},
        {"0.000000000001", "0", "0.5", true},
        {"1", "0", "0", false},
        {"1", "1", "1", false},
        {"1", "-1", "0", false},
        {"1", "", "0", false},
        {"1", " 1", "0", false},
        {"1", "1.", "0", false},
        {"1", ".5", "0", false},
        {"1", "1.0000001", "0", false},
        {"1", "1.2.3", "0", false},
        {"1", "1e3", "0", false},
        {"1", "1,000", "0", false},
        {"0", "1", "0", false},
        {"0.000", "1", "0", false},
        {"1.0000000000001", "1", "0", false},
    };
    // Starts well above 1 and 2, the line numbers d-ok already has, so the new rows do not clash
    // with the seeded ones.
    int line_no = 100;
    for (const auto& c : cases) {
        // ?4 and ?5 are used twice, giving the source and functional columns the same text. The
        // rate is therefore not applied to the amounts: the row with rate 0.000000000001 stores
        // 0.5 on both credit columns and must still be accepted, so these constraints do not tie
        // the two amounts together through the rate.
        auto insert = conn->prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                       debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, 'd-ok', ?2, 'cash', 'USD', ?3, ?4, ?5, ?4, ?5))");
        // Binds the five parameters in order. The line number also forms the id, so the first row
        // is 'line-100' with number 100.
        insert.bind_all("line-" + std::to_string(line_no), line_no, c.rate, c.debit, c.credit);
        // Advances for refused rows too. Accepted rows stay in the table, and a fresh id and
        // number each time keep a later case from failing as a duplicate instead of on its
        // amounts.
        ++line_no;
        bool stored = true;
        try {
            insert.run();
        } catch (const db::DbError& e) {
            stored = false;
            // Makes sure the row was refused for the intended reason. Without this, a duplicate
            // key or a mistake in the SQL would also count as a refusal and hide a constraint that
            // no longer works.
            EXPECT_NE(std::string(e.what()).find("CHECK constraint failed"), std::string::npos) << e.what();
        }
        // The amounts are quoted in the message because some cases differ just by being empty or
        // by a leading blank.
        EXPECT_EQ(stored, c.stored) << "rate " << c.rate << " debit '" << c.debit << "' credit '" << c.credit << "'";
    }
}

}  // namespace
}  // namespace corvane
