/*
 * Keeps a row per book and status that triggers raise and lower as entries are inserted, deleted
 * or moved. Moving one entry from a status counting 3 to one counting 5 leaves 2 and 6. At start
 * the objects are looked up by name, and one missing name rebuilds the whole set from the entries.
 */
#include "state/journal_entry_counts.h"

#include "state/startup_error.h"

namespace corvane {

namespace {

// These names must match those the rebuild script creates: a name it doesn't create would make
// every start rebuild.
constexpr const char* kCountObjects[] = {"journal_entry_counts", "trg_journal_entry_counts_ai",
                                         "trg_journal_entry_counts_ad", "trg_journal_entry_counts_au"};

// Dropped and made afresh together: a count whose triggers were missing for a while is wrong.
constexpr const char* kRebuildCounts = R"(
    DROP TRIGGER IF EXISTS trg_journal_entry_counts_ai;
    DROP TRIGGER IF EXISTS trg_journal_entry_counts_ad;
    DROP TRIGGER IF EXISTS trg_journal_entry_counts_au;
    DROP TABLE IF EXISTS journal_entry_counts;
    CREATE TABLE journal_entry_counts (
        book_id TEXT NOT NULL,
        status TEXT NOT NULL,
        entries INTEGER NOT NULL,
        PRIMARY KEY (book_id, status)
    ) WITHOUT ROWID;
    CREATE TRIGGER trg_journal_entry_counts_ai AFTER INSERT ON journal_entries
    BEGIN
        INSERT INTO journal_entry_counts (book_id, status, entries) VALUES (NEW.book_id, NEW.status, 1)
        ON CONFLICT (book_id, status) DO UPDATE SET entries = entries + 1;
    END;
    CREATE TRIGGER trg_journal_entry_counts_ad AFTER DELETE ON journal_entries
    BEGIN
        UPDATE journal_entry_counts SET entries = entries - 1 WHERE book_id = OLD.book_id AND status = OLD.status;
    END;
    CREATE TRIGGER trg_journal_entry_counts_au AFTER UPDATE OF book_id, status ON journal_entries
    WHEN NEW.book_id IS NOT OLD.book_id OR NEW.status IS NOT OLD.status
    BEGIN
        UPDATE journal_entry_counts SET entries = entries - 1 WHERE book_id = OLD.book_id AND status = OLD.status;
        INSERT INTO journal_entry_counts (book_id, status, entries) VALUES (NEW.book_id, NEW.status, 1)
        ON CONFLICT (book_id, status) DO UPDATE SET entries = entries + 1;
    END;
    INSERT INTO journal_entry_counts (book_id, status, entries)
    SELECT book_id, status, COUNT(*) FROM journal_entries GROUP BY book_id, status;)";

// Compares names only, so editing a trigger's body in the script doesn't by itself rebuild a file
// that has all four objects.
bool counts_complete(db::Connection& conn) {
    auto present = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4)");
    present.bind_all(kCountObjects[0], kCountObjects[1], kCountObjects[2], kCountObjects[3]);
    // COUNT(*) without grouping yields one row even when nothing matches, so the result of the
    // step needs no test.
    present.step();
    return present.column_int64(0) == std::size(kCountObjects);
}

}  // namespace

void ensure_journal_entry_counts(db::Connection& conn) {
    try {
        if (counts_complete(conn)) return;
        db::Transaction tx(conn);
        // Asked again inside the transaction, since another connection may have built the objects
        // after the first look.
        if (!counts_complete(conn)) conn.exec(kRebuildCounts);
        tx.commit();
    } catch (const std::exception& e) {
        throw StartupError("failed to set up journal entry counts", e);
    }
}

}  // namespace corvane
