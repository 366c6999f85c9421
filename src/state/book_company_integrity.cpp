/*
 * Brings the books and companies tables to the state where each book names an existing company,
 * then has SQLite triggers hold them there. The reconcile step repairs the rows first: companies
 * are made from the details their books carry, padded ids are trimmed, and books with a blank id
 * go to one default company. Indexes and triggers come last. The triggers can also be dropped and
 * installed on their own. Everything runs on the caller's connection and no transaction is opened
 * here, so atomicity is the caller's to arrange.
 */
#include "state/book_company_integrity.h"

#include <optional>

#include "state/startup_error.h"

namespace corvane {

namespace {

// Books whose ids differ only in outer spaces, such as 'c1' and ' c1 ', fall into one group and
// give one company 'c1'. MAX skips NULLs and picks the greatest text column by column, so the
// details may come from different books. One active book is enough to make the company active. OR
// IGNORE leaves a company already stored under that id as it is.
constexpr const char* kBackfillNamedCompanies = R"(
    INSERT OR IGNORE INTO companies (
        id, name, legal_name, tax_id, email, phone, address_line1, address_line2,
        city, region, postal_code, country, status, created_at, updated_at)
    SELECT
        trim(company_id),
        COALESCE(NULLIF(MAX(legal_name), ''), NULLIF(MAX(name), ''), 'Unnamed Company'),
        MAX(legal_name), MAX(tax_id), MAX(email), MAX(phone), MAX(address_line1), MAX(address_line2),
        MAX(city), MAX(region), MAX(postal_code), MAX(country),
        CASE WHEN SUM(CASE WHEN lower(status) = 'active' THEN 1 ELSE 0 END) > 0
             THEN 'active' ELSE 'archived' END,
        MIN(created_at),
        MAX(updated_at)
    FROM books
    WHERE company_id IS NOT NULL AND trim(company_id) <> ''
    GROUP BY trim(company_id))";

// The backfill creates a company under the trimmed id; a book that names the untrimmed
// text of no existing company is moved onto it, so that no book names a missing company.
constexpr const char* kTrimDanglingBookCompanyIds = R"(
    UPDATE books SET company_id = trim(company_id)
    WHERE company_id IS NOT NULL
      AND trim(company_id) <> ''
      AND company_id <> trim(company_id)
      AND NOT EXISTS (SELECT 1 FROM companies WHERE companies.id = books.company_id))";

// An aggregate without GROUP BY yields one row even when no book matches; both columns are then
// NULL.
constexpr const char* kOrphanedBookTimes = R"(
    SELECT MIN(created_at), MAX(updated_at) FROM books
    WHERE company_id IS NULL OR trim(company_id) = '')";

// OR IGNORE keeps a default company made by an earlier run, with its times.
constexpr const char* kInsertDefaultCompany = R"(
    INSERT OR IGNORE INTO companies (
        id, name, legal_name, tax_id, email, phone, address_line1, address_line2,
        city, region, postal_code, country, status, created_at, updated_at)
    VALUES (?1, 'Default Company', NULL, NULL, NULL, NULL, NULL, NULL,
            NULL, NULL, NULL, NULL, 'active', ?2, ?3))";

// The condition must stay the same as in kOrphanedBookTimes, which decides whether this runs.
constexpr const char* kAttachOrphanedBooks = R"(
    UPDATE books SET company_id = ?1
    WHERE company_id IS NULL OR trim(company_id) = '')";

constexpr const char* kCompanyIndexes = R"(
    CREATE INDEX IF NOT EXISTS idx_companies_created_at_id ON companies (created_at, id);
    CREATE INDEX IF NOT EXISTS idx_books_company_created_at_id ON books (company_id, created_at, id);)";

// Named in main: with a backup attached during a restore, an unqualified name that main
// no longer has would reach the backup's trigger of that name.
constexpr const char* kDropTriggers = R"(
    DROP TRIGGER IF EXISTS main.trg_books_require_company_insert;
    DROP TRIGGER IF EXISTS main.trg_books_require_company_update;
    DROP TRIGGER IF EXISTS main.trg_companies_block_delete_with_books;
    DROP TRIGGER IF EXISTS main.trg_companies_block_id_update_with_books;)";

// Each SELECT raises only when its WHERE holds, and ABORT undoes the whole statement. Ids are
// compared untrimmed: with only 'c1' stored, a book naming ' c1' is refused as not found.
constexpr const char* kCreateTriggers = R"(
    CREATE TRIGGER IF NOT EXISTS trg_books_require_company_insert
    BEFORE INSERT ON books
    BEGIN
        SELECT RAISE(ABORT, 'BOOK_COMPANY_REQUIRED')
        WHERE NEW.company_id IS NULL OR trim(NEW.company_id) = '';
        SELECT RAISE(ABORT, 'BOOK_COMPANY_NOT_FOUND')
        WHERE NOT EXISTS (SELECT 1 FROM companies WHERE id = NEW.company_id);
    END;

    CREATE TRIGGER IF NOT EXISTS trg_books_require_company_update
    BEFORE UPDATE OF company_id ON books
    BEGIN
        SELECT RAISE(ABORT, 'BOOK_COMPANY_REQUIRED')
        WHERE NEW.company_id IS NULL OR trim(NEW.company_id) = '';
        SELECT RAISE(ABORT, 'BOOK_COMPANY_NOT_FOUND')
        WHERE NOT EXISTS (SELECT 1 FROM companies WHERE id = NEW.company_id);
    END;

    CREATE TRIGGER IF NOT EXISTS trg_companies_block_delete_with_books
    BEFORE DELETE ON companies
    BEGIN
        SELECT RAISE(ABORT, 'COMPANY_HAS_BOOKS')
        WHERE EXISTS (SELECT 1 FROM books WHERE company_id = OLD.id);
    END;

    CREATE TRIGGER IF NOT EXISTS trg_companies_block_id_update_with_books
    BEFORE UPDATE OF id ON companies
    BEGIN
        SELECT RAISE(ABORT, 'COMPANY_ID_IMMUTABLE_WHILE_BOOKS_EXIST')
        WHERE EXISTS (SELECT 1 FROM books WHERE company_id = OLD.id);
    END;)";

}  // namespace

std::string company_index_script() { return kCompanyIndexes; }

// A trigger already present under one of these names keeps its old body, so a changed definition
// takes effect only after a drop.
void install_book_company_integrity_triggers(db::Connection& conn) {
    run_step("failed to install company-book integrity triggers", [&] { conn.exec(kCreateTriggers); });
}

void drop_book_company_integrity_triggers(db::Connection& conn) {
    run_step("failed to drop company-book integrity triggers", [&] { conn.exec(kDropTriggers); });
}

void reconcile_book_company_integrity(db::Connection& conn, const std::string& now) {
    run_step("failed to backfill companies from named book company ids", [&] {
        conn.exec(kBackfillNamedCompanies);
        conn.exec(kTrimDanglingBookCompanyIds);
    });

    std::optional<std::string> earliest;
    std::optional<std::string> latest;
    run_step("failed to inspect orphaned book timestamps", [&] {
        auto stmt = conn.prepare(kOrphanedBookTimes);
        stmt.step();
        earliest = stmt.column_optional_text(0);
        latest = stmt.column_optional_text(1);
    });

    // No earliest time means no orphaned book to attach, and no default company is made.
    if (earliest) {
        run_step("failed to create default company for legacy books", [&] {
            auto stmt = conn.prepare(kInsertDefaultCompany);
            stmt.bind_all(kLegacyDefaultCompanyId, *earliest, latest.value_or(now));
            stmt.run();
        });
        // Comes after the insert because an update trigger left by an earlier run refuses a
        // company id that does not exist yet.
        run_step("failed to attach legacy books to default company", [&] {
            auto stmt = conn.prepare(kAttachOrphanedBooks);
            stmt.bind(1, kLegacyDefaultCompanyId);
            stmt.run();
        });
    }

    run_step("failed to initialize company indexes", [&] { conn.exec(kCompanyIndexes); });
    drop_book_company_integrity_triggers(conn);
    install_book_company_integrity_triggers(conn);
}

}  // namespace corvane
