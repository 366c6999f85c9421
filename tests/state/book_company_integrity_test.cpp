/*
 * Feeds reconcile_book_company_integrity books whose company ids are NULL, blank, padded or name
 * no company, and compares the companies and books it leaves behind. SetUp takes down the triggers
 * and foreign keys that would refuse such rows; each test then inserts its rows, calls repair()
 * and reads the result back as text, one string for a company and one for the whole list of books.
 * The connection is shared by all these steps, and repair() ends with foreign keys on, so broken
 * rows have to go in before it.
 */
#include "state/book_company_integrity.h"

#include <gtest/gtest.h>

#include "state/database_fixture.h"

namespace corvane {
namespace {

using testing::DatabaseTest;

// Later than every timestamp in the rows, so a repaired row stamped with the current time would
// not match the expected text.
constexpr const char* kNow = "2030-01-01T00:00:00.000Z";

// Books as an older version left them: written with the integrity triggers and foreign
// keys out of the way.
class BookCompanyIntegrityTest : public DatabaseTest {
protected:
    void SetUp() override {
        start();
        conn = open();
        drop_book_company_integrity_triggers(*conn);
        conn->exec("PRAGMA foreign_keys = OFF;");
    }

    void repair() {
        conn->exec("BEGIN IMMEDIATE");
        reconcile_book_company_integrity(*conn, kNow);
        conn->exec("COMMIT");
        conn->exec("PRAGMA foreign_keys = ON;");
    }

    std::string company(const std::string& id) {
        // In SQL one NULL operand makes a whole || chain NULL, so the nullable legal name is
        // spelled out; an empty one leaves two bars side by side.
        auto stmt = conn->prepare(R"(
            SELECT name || '|' || COALESCE(legal_name, 'NULL') || '|' || status || '|' || created_at || '|' || updated_at
            FROM companies WHERE id = ?1)");
        stmt.bind(1, id);
        return stmt.step() ? stmt.column_text(0) : "(none)";
    }

    std::string book_companies() {
        // quote() shows a NULL id as NULL and keeps padding visible; a bare NULL would drop its
        // book from group_concat.
        return conn->query_text("SELECT group_concat(id || '=' || quote(company_id), ',') FROM "
                                "(SELECT id, company_id FROM books ORDER BY id)")
            .value_or("");
    }

    std::unique_ptr<db::Connection> conn;
};

TEST_F(BookCompanyIntegrityTest, NamedCompaniesAreCreatedFromTheirBooks) {
    conn->exec(R"(
        INSERT INTO books (id, company_id, code, name, legal_name, status, created_at, updated_at) VALUES
            ('b1', 'acme', 'B1', 'Zeta Books', NULL, 'archived', '2024-01-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z'),
            ('b2', 'acme', 'B2', 'Acme Books', '', 'Active', '2023-06-01T00:00:00.000Z', '2024-01-15T00:00:00.000Z'),
            ('b3', 'quiet', 'B3', '', NULL, 'archived', '2023-01-01T00:00:00.000Z', '2023-01-02T00:00:00.000Z');)");
    repair();

    // b1 has no legal name, so the empty one of b2 is taken; 'Active' counts as active in spite of
    // its case; the dates are the earliest creation (b2) and the latest update (b1).
    EXPECT_EQ(company("acme"), "Zeta Books||active|2023-06-01T00:00:00.000Z|2024-02-01T00:00:00.000Z");
    EXPECT_EQ(company("quiet"), "Unnamed Company|NULL|archived|2023-01-01T00:00:00.000Z|2023-01-02T00:00:00.000Z");
    EXPECT_EQ(company("legacy-default-company"), "(none)");
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM global_search_index WHERE id = 'company:acme'"), 1);
}

TEST_F(BookCompanyIntegrityTest, BooksWithoutACompanyJoinTheDefaultCompany) {
    conn->exec(R"(
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES
            ('b-null', NULL, 'B1', 'One', 'active', '2022-05-01T00:00:00.000Z', '2022-06-01T00:00:00.000Z'),
            ('b-empty', '', 'B2', 'Two', 'active', '2021-05-01T00:00:00.000Z', '2021-06-01T00:00:00.000Z'),
            ('b-blank', '   ', 'B3', 'Three', 'active', '2023-05-01T00:00:00.000Z', '2023-06-01T00:00:00.000Z');)");
    repair();

    // The dates span the three books: created with b-empty in May 2021, last updated with b-blank
    // in June 2023.
    EXPECT_EQ(company("legacy-default-company"),
              "Default Company|NULL|active|2021-05-01T00:00:00.000Z|2023-06-01T00:00:00.000Z");
    EXPECT_EQ(book_companies(),
              "b-blank='legacy-default-company',b-empty='legacy-default-company',b-null='legacy-default-company'");
    // Moving a book to the default company must not pass for an edit of the book.
    EXPECT_EQ(conn->query_text("SELECT group_concat(updated_at) FROM books WHERE id = 'b-null'"),
              "2022-06-01T00:00:00.000Z");
}

TEST_F(BookCompanyIntegrityTest, AnExistingDefaultCompanyIsKeptAsItIs) {
    conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at)
        VALUES ('legacy-default-company', 'Renamed Default', '2000-01-01T00:00:00.000Z', '2000-01-02T00:00:00.000Z');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b1', NULL, 'B1', 'One', 'active', '2022-05-01T00:00:00.000Z', '2022-06-01T00:00:00.000Z');)");
    repair();

    EXPECT_EQ(company("legacy-default-company"),
              "Renamed Default|NULL|active|2000-01-01T00:00:00.000Z|2000-01-02T00:00:00.000Z");
    EXPECT_EQ(book_companies(), "b1='legacy-default-company'");
}

// A padded id gets its company under the trimmed text; the book is moved onto it so that
// it does not go on naming a company that does not exist. A padded id that does name an
// existing company is a valid reference and stays.
TEST_F(BookCompanyIntegrityTest, PaddedCompanyIdsEndUpNamingAnExistingCompany) {
    conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES (' kept ', 'Kept', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES
            ('b-padded', '  acme ', 'B1', 'Acme Books', 'active', 't1', 't2'),
            ('b-kept', ' kept ', 'B2', 'Kept Books', 'active', 't1', 't2');)");
    repair();

    EXPECT_EQ(book_companies(), "b-kept=' kept ',b-padded='acme'");
    EXPECT_EQ(company("acme"), "Acme Books|NULL|active|t1|t2");
    // foreign_key_check yields a row per broken reference, so no value means none.
    EXPECT_EQ(conn->query_text("PRAGMA foreign_key_check"), std::nullopt);
}

TEST_F(BookCompanyIntegrityTest, SecondRunChangesNothing) {
    conn->exec(R"(
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) VALUES
            ('b1', NULL, 'B1', 'One', 'active', 't1', 't2'),
            ('b2', ' acme', 'B2', 'Two', 'active', 't1', 't2');)");
    repair();
    auto rows = testing::content_snapshot(*conn, {});
    // Triggers are left out of this text and counted by name below.
    auto schema = conn->query_text("SELECT group_concat(name || sql, ';') FROM sqlite_master WHERE type <> 'trigger'");

    repair();

    EXPECT_EQ(testing::content_snapshot(*conn, {}), rows);
    EXPECT_EQ(conn->query_text("SELECT group_concat(name || sql, ';') FROM sqlite_master WHERE type <> 'trigger'"), schema);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                                "(name LIKE 'trg_books_require_company_%' OR name LIKE 'trg_companies_block_%')"),
              4);
}

}  // namespace
}  // namespace corvane
