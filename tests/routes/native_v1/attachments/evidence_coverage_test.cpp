/*
 * Checks the evidence report, which sorts posted documents and entries into attached,
 * statement_only and missing. Rows are written directly into the tables, the summary is built and
 * turned into JSON, and the tests compare items, order and totals. An item with its own attachment
 * is attached, one backed only by a matched bank line is statement_only, and both count as
 * covered. An entry that belongs to a reported document appears under that document and not a
 * second time as a journal entry.
 */
#include "routes/native_v1/attachments/evidence_coverage.h"

#include <gtest/gtest.h>

#include <map>

#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/request_frame/canonical_json.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::JournalBook;

// Source rows written straight into the tables; the report reads stored columns only.
class EvidenceCoverage : public ::testing::Test {
protected:
    // With foreign keys off, rows may name records that do not exist, such as the account 'bank',
    // and invoices may be inserted before their entries.
    EvidenceCoverage() { book.conn().exec("PRAGMA foreign_keys = OFF"); }

    // The date fills both date columns. An empty number becomes NULL through NULLIF, which makes
    // the report fall back to a label built from the id. The binding order follows ?1 to ?5 and
    // differs from the parameter order: date comes before source_type.
    void entry(const std::string& id, const std::string& status, const std::string& source_type,
               const std::string& date, const std::string& number = "") {
        auto insert = book.conn().prepare(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                source_type, document_number, description, created_at, updated_at)
            VALUES (?1, 'b1', NULL, ?2, ?3, ?3, 'ref:' || ?1, ?4, NULLIF(?5, ''), '', 't', 't'))");
        insert.bind_all(id, status, date, source_type, number);
        insert.run();
    }
    // The row id joins entry and attachment id, so a given pair should be linked once per test.
    void link(const std::string& entry_id, const std::string& attachment_id) {
        auto insert = book.conn().prepare(R"(
            INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at)
            VALUES (?1 || ?2, 'b1', ?1, ?2, 'ref', 't'))");
        insert.bind_all(entry_id, attachment_id);
        insert.run();
    }
    // Folds each item into one line of status, label and count, so a mismatch is easy to read. The
    // map sorts by id and so says nothing about report order, which needs a check of its own.
    std::map<std::string, std::string> by_id(const json& report) {
        std::map<std::string, std::string> out;
        for (const json& item : report["items"])
            out[item["id"]] = item["status"].get<std::string>() + " | " + item["label"].get<std::string>() + " | " +
                              std::to_string(item["attachmentCount"].get<int>());
        return out;
    }
    json report() {
        return evidence_coverage_summary_to_json(build_attachment_evidence_coverage_summary(book.conn(), "b1"));
    }

    JournalBook book;
};

TEST_F(EvidenceCoverage, StatusesClaimsAndLabels) {
    // The rows mix plain and awkward values. An invoice number of one blank gives the label
    // "Invoice inv-blan", from the first eight characters of the id. inv-none has a blank entry id
    // and is left out. In the payroll JSON the blank is skipped but the repeated "a" counts twice,
    // giving 2, while an object instead of an array gives 0. A run without an employee code is
    // labelled by name.
    book.conn().exec(R"(
        INSERT INTO customers (id, book_id, code, name, created_at, updated_at)
        VALUES ('cust', 'b1', 'C1', ' Client ', 't', 't');
        INSERT INTO vendors (id, book_id, code, name, created_at, updated_at) VALUES ('vend', 'b1', 'V1', '', 't', 't');
        INSERT INTO invoices (id, book_id, customer_id, invoice_number, issue_date, due_date, currency, amount_total,
            amount_due, status, journal_entry_id, created_at, updated_at)
        VALUES ('inv-1', 'b1', 'cust', 'INV-0007', '2024-05-01', 'd', 'USD', '100.00', '0', 'open', 'j-inv', 't', 't'),
               ('inv-blank', 'b1', 'cust', ' ', '2024-05-01', 'd', 'USD', ' 90.00 ', '0', 'void', 'j-inv2', 't', 't'),
               ('inv-none', 'b1', 'cust', 'INV-0009', '2024-05-01', 'd', 'USD', '1', '0', 'draft', ' ', 't', 't');
        INSERT INTO bills (id, book_id, vendor_id, bill_number, issue_date, due_date, currency, amount_total,
            amount_due, status, journal_entry_id, created_at, updated_at)
        VALUES ('bill-1', 'b1', 'vend', 'BILL-1', '2024-04-01', 'd', 'USD', '5', '5', 'open', 'j-bill', 't', 't');
        INSERT INTO payroll_runs (id, book_id, journal_entry_id, employee_name, employee_code, pay_period_start,
            pay_period_end, pay_date, gross_pay, withholding_tax, employer_tax, net_pay, attachment_ids_json, status,
            created_at, updated_at)
        VALUES ('pay-run-1', 'b1', 'j-pay', 'Ann', ' E7 ', 's', 'e', '2024-03-31', '3000', '0', '0', '0',
                '["a", " ", "a"]', 'posted', 't', 't'),
               ('pay-run-2', 'b1', 'j-pay2', 'Bob', NULL, 's', 'e', '2024-03-31', '2000', '0', '0', '0',
                '{"a": 1}', 'posted', 't', 't'),
               ('pay-run-3', 'b1', 'j-pay3', 'Cy', NULL, 's', 'e', '2024-03-31', '1', '0', '0', '0', '["a"]',
                'draft', 't', 't');
        INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
            source, status, matched_entry_id, created_at, updated_at)
        VALUES ('line-1', 'b1', 'bank', 'd', '1', 'USD', 'x', 'csv', 'matched', 'j-inv', 't', 't'),
               ('line-2', 'b1', 'bank', 'd', '1', 'USD', 'x', 'csv', 'matched', 'j-bill', 't', 't'),
               ('line-3', 'b1', 'bank', 'd', '1', 'USD', 'x', 'csv', 'unmatched', 'j-man2', 't', 't');
        INSERT INTO bank_line_matches (id, book_id, bank_line_id, entry_id, created_at, updated_at)
        VALUES ('m-1', 'b1', 'line-2', 'j-rev', 't', 't');)");
    // Bank line line-1 is matched to this entry and nothing is attached, so its invoice ends as
    // statement_only.
    entry("j-inv", "posted", "invoice", "2024-05-01");
    entry("j-inv2", "posted", "invoice", "2024-05-01");
    // line-2 names this entry in matched_entry_id but also has a match row for j-rev. The match
    // row wins: j-rev becomes statement_only and the bill stays missing.
    entry("j-bill", "posted", "bill", "2024-04-01");
    entry("j-pay", "posted", "payroll", "2024-03-31");
    entry("j-pay2", "posted", "payroll", "2024-03-31");
    entry("j-pay3", "posted", "payroll", "2024-03-31");
    entry("j-ob", "posted", "opening_balance", "2024-01-01");
    entry("j-man", "posted", "manual", "2024-02-01", "JE-0001");
    // A reversed entry is still reported. The bank line naming it is unmatched, so it gives no
    // evidence and the entry is missing.
    entry("j-man2", "reversed", "manual", "2024-02-01");
    entry("j-rev", "posted", "manual", "2024-02-02");
    // Drafts do not appear in the report at all.
    entry("j-draft", "draft", "manual", "2024-02-01");
    link("j-inv2", "att-1");
    // A blank attachment id does not count: this invoice must show 1, not 2.
    link("j-inv2", " ");
    link("j-pay", "att-2");  // a run's entry links are not its evidence
    link("j-man", "att-2");

    const json summary = report();
    EXPECT_EQ(by_id(summary), (std::map<std::string, std::string>{
                                  {"invoices:inv-1", "statement_only | Invoice INV-0007 | 0"},
                                  {"invoices:inv-blank", "attached | Invoice inv-blan | 1"},
                                  {"bills:bill-1", "missing | Bill BILL-1 | 0"},
                                  {"payroll:pay-run-1", "attached | Payroll E7 | 2"},
                                  {"payroll:pay-run-2", "missing | Payroll Bob | 0"},
                                  {"opening_balances:j-ob", "missing | Opening j-ob | 0"},
                                  {"journal_entries:j-man", "attached | JE-0001 | 1"},
                                  {"journal_entries:j-man2", "missing | Entry j-man2 | 0"},
                                  {"journal_entries:j-rev", "statement_only | Entry j-rev | 0"},
                                  // The entry of a draft run is nobody's: it stands for itself.
                                  {"journal_entries:j-pay3", "missing | Entry j-pay3 | 0"},
                              }));
    // Newest posting date first, from May down to January. Several items share a date, and the
    // list fixes their order too.
    std::vector<std::string> order;
    for (const json& item : summary["items"]) order.push_back(item["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"invoices:inv-blank", "invoices:inv-1", "bills:bill-1",
                                               "payroll:pay-run-1", "payroll:pay-run-2", "journal_entries:j-pay3",
                                               "journal_entries:j-rev", "journal_entries:j-man2",
                                               "journal_entries:j-man", "opening_balances:j-ob"}));
    // Comparing the whole object also catches extra fields. The customer name and the amount lose
    // their surrounding blanks, and the amount stays text.
    const json& first = summary["items"][0];
    EXPECT_EQ(first, (json{{"id", "invoices:inv-blank"}, {"pageId", "invoices"}, {"rowId", "inv-blank"},
                           {"label", "Invoice inv-blan"}, {"subtitle", "Client"}, {"postingDate", "2024-05-01"},
                           {"amount", "90.00"}, {"journalEntryId", "j-inv2"}, {"attachmentCount", 1},
                           {"status", "attached"}}));
    // The vendor's name is empty, so a fixed subtitle takes its place.
    EXPECT_EQ(summary["items"][2]["subtitle"], "Vendor bill");
    // The last item is the opening balance, which has no amount and gets null.
    EXPECT_EQ(summary["items"][9]["amount"], nullptr);
    // The totals follow from the map above: 3 attached, 2 statement_only and 5 missing make 10.
    // Covered is 3 + 2 = 5, and 5 / 10 gives 0.5.
    EXPECT_EQ(summary["total"], 10);
    EXPECT_EQ(summary["attached"], 3);
    EXPECT_EQ(summary["statementOnly"], 2);
    EXPECT_EQ(summary["missing"], 5);
    EXPECT_EQ(summary["covered"], 5);
    EXPECT_EQ(write_json_text(summary["coverageRate"]), "0.5");
    EXPECT_EQ(summary["missingItems"].size(), 5u);
    EXPECT_EQ(summary["statementOnlyItems"][0]["id"], "invoices:inv-1");
}

TEST_F(EvidenceCoverage, AnEmptyBookAndABadColumn) {
    // With no items the rate is 0.0 rather than the result of dividing by zero, and the lists are
    // empty arrays instead of null.
    const json empty = report();
    EXPECT_EQ(write_json_text(empty), R"({"attached":0,"covered":0,"coverageRate":0.0,"items":[],"missing":0,)"
                                      R"("missingItems":[],"statementOnly":0,"statementOnlyItems":[],"total":0})");
    entry("j-1", "posted", "manual", "2024-01-01");
    book.conn().exec("UPDATE journal_entries SET description = 5 WHERE id = 'j-1'");
    // Expects a number stored in the text column to fail the report. The 35 characters compared
    // are exactly the fixed prefix; the database's own wording after it is left open.
    EXPECT_EQ(testing::outcome([&] { report(); }).substr(0, 35), "500 INTERNAL_ERROR: database error:");
}

TEST_F(EvidenceCoverage, FortyThousandEntriesAreCounted) {
    // Half the entries get a link, those with an even rowid, so 20000 of 40000 are attached. The
    // number exceeds what SQLite binds in one statement by default.
    book.conn().exec(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        SELECT 'e' || i, 'b1', 'posted', '2024-01-01', '2024-01-01', 'r', 'manual', 'd', 't', 't' FROM n;
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at)
        SELECT 'l' || id, 'b1', id, 'att-1', 'r', 't' FROM journal_entries WHERE rowid % 2 = 0;)");
    const json summary = report();
    EXPECT_EQ(summary["total"], 40000);
    EXPECT_EQ(summary["attached"], 20000);
    EXPECT_EQ(write_json_text(summary["coverageRate"]), "0.5");
}

}  // namespace
}  // namespace corvane
