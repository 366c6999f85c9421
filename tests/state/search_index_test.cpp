/*
 * Checks that the search index stays in step with the business tables it is built from. Writes to
 * source tables reach global_search_index and, through it, the full-text table that queries match
 * against; the tests change source rows with plain SQL and read both. They also run the full
 * rebuild and require it to produce the same rows as the triggers, read the status record, and
 * install the schema a second time. The fixture seeds one company and one book, so an otherwise
 * empty index holds two documents.
 */
#include "state/search_index.h"

#include <gtest/gtest.h>

#include "state/database_fixture.h"

namespace corvane {
namespace {

using testing::DatabaseTest;

class SearchIndexTest : public DatabaseTest {
protected:
    void SetUp() override {
        start();
        conn = open();
        // These two inserts already pass through the index triggers, so the schema must be
        // installed by the time start() and open() return. The words 'Acme' in the company and the
        // count of two documents turn up in later expectations.
        conn->exec(R"(
            INSERT INTO companies (id, name, legal_name, email, created_at, updated_at)
            VALUES ('c1', 'Acme Group', 'Acme Group plc', 'hq@acme.test', '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'MAIN', 'Main Ledger', 'active', '2024-01-01T00:00:00.000Z', '2024-01-03T00:00:00.000Z');)");
    }

    // Index row keys whose title or keywords match the full-text query.
    std::string matches(const std::string& query) {
        // A full-text hit is turned into a key by joining on rowid, so a row must have the same
        // rowid in both tables. The inner query sorts by id first, which gives the comma-separated
        // result an order the tests can compare. A hit whose index row is gone drops out of the
        // join.
        auto stmt = conn->prepare(R"(
            SELECT group_concat(id, ',') FROM (
                SELECT g.id FROM global_search_index_fts f
                JOIN global_search_index g ON g.rowid = f.rowid
                WHERE global_search_index_fts MATCH ?1
                ORDER BY g.id))");
        stmt.bind(1, query);
        stmt.step();
        // An aggregate without GROUP BY yields one row even when nothing matches, with NULL in it.
        // The tests expect that case to read as an empty string.
        return stmt.column_text(0);
    }

    // Flattens one index row into a string so that a single comparison covers all its fields. In
    // SQL, joining NULL with || makes the whole result NULL, so the nullable book_id and
    // sort_timestamp are replaced with the word 'NULL'. An absent row gives "(none)", which cannot
    // be confused with a row of empty fields.
    std::string index_row(const std::string& id) {
        auto stmt = conn->prepare(R"(
            SELECT scope_type || '|' || COALESCE(book_id, 'NULL') || '|' || entity_type || '|' || entity_id || '|' ||
                   title || '|' || keywords || '|' || COALESCE(sort_timestamp, 'NULL') || '|' || updated_at
            FROM global_search_index WHERE id = ?1)");
        stmt.bind(1, id);
        return stmt.step() ? stmt.column_text(0) : "(none)";
    }

    std::unique_ptr<db::Connection> conn;
};

TEST_F(SearchIndexTest, RowsFollowInsertsUpdatesAndDeletesOfTheirSource) {
    conn->exec(R"(
        INSERT INTO customers (id, book_id, code, name, email, created_at, updated_at)
        VALUES ('cu1', 'b1', 'C-001', 'Acme', NULL, '2024-02-01T00:00:00.000Z', '2024-02-02T00:00:00.000Z'))");
    // The double space in the keywords is the place of the NULL email: a missing value becomes an
    // empty string and keeps its separator. The final 'active' comes from the column default, as
    // the insert sets no status.
    EXPECT_EQ(index_row("customer:cu1"),
              "book|b1|customer|cu1|C-001 · Acme|C-001 Acme  active|2024-02-02T00:00:00.000Z|2024-02-02T00:00:00.000Z");
    EXPECT_EQ(matches("acme"), "company:c1,customer:cu1");
    // Remembered so that the update below can be shown to keep it. The full-text table is joined
    // by rowid, so a changed one would cut the row off from its indexed words.
    auto rowid = conn->query_int64("SELECT rowid FROM global_search_index WHERE id = 'customer:cu1'");

    conn->exec("UPDATE customers SET name = 'Brightwater' WHERE id = 'cu1'");
    // The old name must be gone from the full-text table as well as the new one present; the
    // company still matches because its own name contains the word.
    EXPECT_EQ(matches("acme"), "company:c1");
    EXPECT_EQ(matches("brightwater"), "customer:cu1");
    EXPECT_EQ(conn->query_int64("SELECT rowid FROM global_search_index WHERE id = 'customer:cu1'"), rowid);

    conn->exec("DELETE FROM customers WHERE id = 'cu1'");
    EXPECT_EQ(index_row("customer:cu1"), "(none)");
    EXPECT_EQ(matches("brightwater"), "");
    // FTS5 command written as an insert into the table's own name column. It adds no document; it
    // checks the index structure and raises an error if that is inconsistent, which would fail the
    // test here.
    conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('integrity-check')");
}

TEST_F(SearchIndexTest, EachSourceBuildsItsOwnKeyTypeAndTitle) {
    // The rows are chosen to exercise fallbacks. je1 has an empty entry number and document
    // number, and at1 has a name of blanks. 't1' and 't2' differ, so an expected 't2' shows that
    // updated_at was taken and not created_at. The customer and vendor are there for the invoice,
    // bill, receipt and payment that refer to them.
    conn->exec(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                                     source_type, document_number, description, created_at, updated_at) VALUES
            ('je1', 'b1', '', 'draft', '2024-01-05', '2024-01-06', 'ob', 'OPENING_BALANCE', '', 'Opening',
             '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z'),
            ('je2', 'b1', 'JE-2', 'draft', '2024-01-05', '2024-01-05', 'm', 'manual', NULL, 'Rent',
             '2024-01-05T00:00:00.000Z', '2024-01-05T00:00:00.000Z');
        INSERT INTO attachments (id, book_id, name, uri, sha256, created_at)
        VALUES ('at1', 'b1', '  ', 'evidence/at1.pdf', 'abc', '2024-01-07T00:00:00.000Z');
        INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at)
        VALUES ('d1', 'b1', 'PRJ', 'Project', 't1', 't2');
        INSERT INTO dimension_values (id, book_id, dimension_id, code, name, created_at, updated_at)
        VALUES ('dv1', 'b1', 'd1', 'P1', 'Pilot', 't1', 't2');
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, created_at, updated_at)
        VALUES ('ii1', 'b1', 'SKU1', 'Bolt', 'each', '1', '1', '1', 't1', 't2');
        INSERT INTO tax_codes (id, book_id, code, name, rate, direction, status, created_at, updated_at)
        VALUES ('tc1', 'b1', 'VAT20', 'Standard', '0.20', 'both', 'active', 't1', 't2');
        INSERT INTO fixed_assets (id, book_id, code, name, acquisition_date, in_service_date, cost, residual_value,
                                  useful_life_months, depreciation_method, accumulated_depreciation, status,
                                  created_at, updated_at)
        VALUES ('fa1', 'b1', 'FA1', 'Van', '2024-01-01', '2024-02-01', '100', '0', 12, 'straight_line', '0',
                'active', 't1', 't2');
        INSERT INTO customers (id, book_id, code, name, created_at, updated_at) VALUES ('cu1', 'b1', 'C1', 'Cu', 't1', 't2');
        INSERT INTO vendors (id, book_id, code, name, created_at, updated_at) VALUES ('v1', 'b1', 'V1', 'Ve', 't1', 't2');
        INSERT INTO invoices (id, book_id, customer_id, invoice_number, issue_date, due_date, currency, amount_total,
                              amount_due, status, created_at, updated_at)
        VALUES ('in1', 'b1', 'cu1', 'INV-1', '2024-01-01', '2024-02-01', 'USD', '10', '4', 'partial', 't1', 't2');
        INSERT INTO bills (id, book_id, vendor_id, bill_number, issue_date, due_date, currency, amount_total,
                           amount_due, status, created_at, updated_at)
        VALUES ('bi1', 'b1', 'v1', 'BILL-1', '2024-01-01', '2024-03-01', 'USD', '10', '10', 'open', 't1', 't2');
        INSERT INTO receipts (id, book_id, customer_id, receipt_number, receipt_date, currency, amount_total,
                              unapplied_amount, status, deposit_account, created_at, updated_at)
        VALUES ('rc1', 'b1', 'cu1', 'RC-1', '2024-01-03', 'USD', '6', '0', 'applied', '1000', 't1', 't2');
        INSERT INTO payments (id, book_id, vendor_id, payment_number, payment_date, currency, amount_total,
                              unapplied_amount, status, created_at, updated_at)
        VALUES ('py1', 'b1', 'v1', 'PY-1', '2024-01-04', 'USD', '5', '5', 'unapplied', 't1', 't2');
        INSERT INTO employees (id, book_id, code, display_name, notes, created_at, updated_at)
        VALUES ('em1', 'b1', 'E1', 'Pat', 'part-time', 't1', 't2');)");

    EXPECT_EQ(index_row("company:c1"),
              "workspace|NULL|company|c1|Acme Group|Acme Group Acme Group plc  hq@acme.test  active|"
              "2024-01-02T00:00:00.000Z|2024-01-02T00:00:00.000Z");
    // A book is in the workspace scope like a company, but it carries its own id as book_id where
    // the company has NULL.
    EXPECT_EQ(index_row("book:b1"),
              "workspace|b1|book|b1|MAIN · Main Ledger|MAIN Main Ledger  active|"
              "2024-01-03T00:00:00.000Z|2024-01-03T00:00:00.000Z");
    // With both numbers empty, the title falls back to the entry id. The type comes from the
    // source type in lower case, and the sort value is the posting date, 2024-01-06, not the
    // transaction date or updated_at.
    EXPECT_EQ(index_row("entry:je1"),
              "book|b1|opening_balance|je1|je1|Opening ob OPENING_BALANCE draft 2024-01-05 2024-01-06|"
              "2024-01-06|2024-01-05T00:00:00.000Z");
    EXPECT_EQ(index_row("entry:je2"),
              "book|b1|journal_entry|je2|JE-2|JE-2 Rent m manual draft 2024-01-05 2024-01-05|2024-01-05|"
              "2024-01-05T00:00:00.000Z");
    // The blank name gives way to the uri as title. Attachments are inserted with created_at
    // alone, and it fills both time fields.
    EXPECT_EQ(index_row("attachment:at1"),
              "book|b1|attachment|at1|evidence/at1.pdf|evidence/at1.pdf   abc active|"
              "2024-01-07T00:00:00.000Z|2024-01-07T00:00:00.000Z");
    EXPECT_EQ(index_row("dimension-value:dv1"), "book|b1|dimension_value|dv1|P1 · Pilot|P1 Pilot active|t2|t2");
    EXPECT_EQ(index_row("inventory-item:ii1"), "book|b1|inventory_item|ii1|SKU1 · Bolt|SKU1 Bolt each active|t2|t2");
    EXPECT_EQ(index_row("tax-code:tc1"), "book|b1|tax_code|tc1|VAT20 · Standard|VAT20 Standard 0.20 both active|t2|t2");
    EXPECT_EQ(index_row("fixed-asset:fa1"),
              "book|b1|fixed_asset|fa1|FA1 · Van|FA1 Van active 2024-02-01 2024-01-01|t2|t2");

    // Documents sort by a business date instead of updated_at: the due date for invoices and
    // bills, the document's own date for receipts and payments.
    EXPECT_EQ(index_row("invoice:in1"),
              "book|b1|invoice|in1|INV-1|INV-1  partial 2024-01-01 2024-02-01 USD 10 4|2024-02-01|t2");
    EXPECT_EQ(index_row("bill:bi1"), "book|b1|bill|bi1|BILL-1|BILL-1  open 2024-01-01 2024-03-01 USD 10 10|2024-03-01|t2");
    EXPECT_EQ(index_row("receipt:rc1"), "book|b1|receipt|rc1|RC-1|RC-1  applied 2024-01-03 USD 6 0 1000|2024-01-03|t2");
    EXPECT_EQ(index_row("payment:py1"), "book|b1|payment|py1|PY-1|PY-1  unapplied 2024-01-04 USD 5 5|2024-01-04|t2");
    EXPECT_EQ(index_row("vendor:v1"), "book|b1|vendor|v1|V1 · Ve|V1 Ve  active|t2|t2");
    EXPECT_EQ(index_row("employee:em1"), "book|b1|employee|em1|E1 · Pat|E1 Pat active part-time|t2|t2");

    // Changing the source type moves the entry between the two types.
    conn->exec("UPDATE journal_entries SET source_type = 'manual' WHERE id = 'je1'");
    // The key stays entry:je1, so the existing row is updated and no second one appears under the
    // other type.
    EXPECT_EQ(conn->query_text("SELECT entity_type FROM global_search_index WHERE id = 'entry:je1'"), "journal_entry");
}

TEST_F(SearchIndexTest, RebuildRestoresTheIndexAfterAWipeAndDropsStaleKeys) {
    conn->exec(R"(
        INSERT INTO customers (id, book_id, code, name, created_at, updated_at) VALUES ('cu1', 'b1', 'C1', 'Acme', 't', 't');
        INSERT INTO vendors (id, book_id, code, name, created_at, updated_at) VALUES ('v1', 'b1', 'V1', 'Supplies', 't', 't');
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('a1', 'b1', '1000', 'Cash', 'asset', 'debit', 'cash', 't', 't');
        INSERT INTO employees (id, book_id, code, display_name, created_at, updated_at)
        VALUES ('e1', 'b1', 'E1', 'Pat', 't', 't');
        UPDATE customers SET id = 'cu1-renamed' WHERE id = 'cu1';)");
    // The listed tables are left out of the comparison, which leaves the index to compare.
    // schema_metadata has to be among them because it holds the rebuild stamp, and that differs
    // between the two rebuilds below.
    auto snapshot = [&] {
        return testing::content_snapshot(*conn, {"schema_metadata", "schema_migrations", "companies", "books",
                                                 "customers", "vendors", "accounts", "employees", "api_tokens"});
    };
    // The stale key survives the id change until a rebuild.
    EXPECT_NE(index_row("customer:cu1"), "(none)");

    // Deleting from the index table must empty the full-text table too, which the next search
    // confirms for the seeded company.
    conn->exec("DELETE FROM global_search_index");
    EXPECT_EQ(matches("acme"), "");

    // Returns the number of documents written: one each for the company, book, customer, vendor,
    // account and employee, so 6. The renamed customer counts once, under its new id.
    EXPECT_EQ(rebuild_global_search_index(*conn, "2024-05-05T05:05:05.005Z"), 6u);
    auto rebuilt = snapshot();
    EXPECT_EQ(index_row("customer:cu1"), "(none)");
    EXPECT_EQ(matches("acme"), "company:c1,customer:cu1-renamed");
    conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('integrity-check')");

    auto status = load_search_index_status(*conn);
    EXPECT_EQ(status.provider, "sqlite-fts5");
    EXPECT_EQ(status.document_count, 6u);
    EXPECT_EQ(status.last_rebuilt_at, "2024-05-05T05:05:05.005Z");
    EXPECT_EQ(status.indexed_resources.front(), "companies");
    EXPECT_EQ(status.indexed_resources.back(), "attachments");

    // Rows written by the triggers and rows written by the rebuild are the same rows.
    conn->exec("UPDATE customers SET name = name; UPDATE vendors SET name = name; UPDATE accounts SET name = name; "
               "UPDATE employees SET code = code; UPDATE companies SET name = name; UPDATE books SET name = name;");
    EXPECT_EQ(snapshot(), rebuilt);
    // A second rebuild, this time over a filled index, must neither add duplicates nor alter rows.
    EXPECT_EQ(rebuild_global_search_index(*conn, "2024-06-06T06:06:06.006Z"), 6u);
    EXPECT_EQ(snapshot(), rebuilt);
}

// The rebuild fills the full-text table in one pass with its triggers held back, and puts
// them back as they were: later writes keep the full-text table in step again.
TEST_F(SearchIndexTest, RebuildLeavesTheFullTextTriggersInPlace) {
    // Sorted by name because a trigger that is dropped and created again may take a different
    // place in sqlite_master. Entries without SQL text, such as automatic indexes, become NULL and
    // are skipped by group_concat.
    auto schema = [&] { return conn->query_text("SELECT group_concat(name || sql, ';') FROM "
                                                "(SELECT name, sql FROM sqlite_master ORDER BY name)"); };
    const auto before = schema();
    EXPECT_EQ(rebuild_global_search_index(*conn, "2024-05-05T05:05:05.005Z"), 2u);
    EXPECT_EQ(schema(), before);
    // Comparing the schema text shows that the triggers exist; this insert and the update after it
    // show that they work, adding new words and removing old ones.
    conn->exec("INSERT INTO customers (id, book_id, code, name, created_at, updated_at) "
               "VALUES ('cu1', 'b1', 'C1', 'Granite Works', 't', 't')");
    EXPECT_EQ(matches("granite"), "customer:cu1");
    conn->exec("UPDATE customers SET name = 'Willow Works' WHERE id = 'cu1'");
    EXPECT_EQ(matches("granite"), "");
    EXPECT_EQ(matches("willow"), "customer:cu1");
    conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('integrity-check')");
}

TEST_F(SearchIndexTest, StatusOfAnIndexNeverRebuiltHasNoStamp) {
    // The stamp is a row in schema_metadata. Removing it gives an empty optional but does not
    // affect the document count, which stays at the two seeded rows.
    conn->exec("DELETE FROM schema_metadata WHERE key = 'search_index_last_rebuilt_at'");
    auto status = load_search_index_status(*conn);
    EXPECT_EQ(status.last_rebuilt_at, std::nullopt);
    EXPECT_EQ(status.document_count, 2u);
    EXPECT_EQ(status.indexed_resources.size(), 17u);
}

TEST_F(SearchIndexTest, InstallingAgainChangesNothing) {
    auto before = conn->query_text("SELECT group_concat(name || sql, ';') FROM sqlite_master");
    // The schema is already installed at this point, since the inserts in SetUp were indexed, so
    // this is a repeat call and must leave the definitions as they are.
    install_global_search_index_schema(*conn);
    EXPECT_EQ(conn->query_text("SELECT group_concat(name || sql, ';') FROM sqlite_master"), before);
}

}  // namespace
}  // namespace corvane
