#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "state/writer_lock.h"

// The check that follows every start: each kept table is compared with the tables it is
// kept from, and whatever disagrees is rebuilt from them, a small batch per write
// transaction: each batch is read from the sources first, and the writer lock is held only
// to write it, so that no writer waits long. A kept table is one entry of
// derived_table_checks(): how to find the parts of it that disagree, and how to rebuild
// such parts. A new kept table adds its objects as a DerivedTables ensured at start (see
// derived_tables.h), one entry to the table in derived_table_check.cpp, and asks
// derived_table_trusted before its readers rely on it.

namespace corvane {

class AppState;

// One part of a kept table that is checked and rebuilt whole (a book and day, a table and
// book, an entry), as the texts of its key columns.
using DerivedKey = std::vector<std::string>;

// The writes that put some parts of a kept table right, read from the sources beforehand.
using DerivedRebuild = std::function<void(db::Connection& conn)>;

// A stretch of posting dates, from `from` up to but not including `to`; an open end is none.
// Stretches cut at dates cover every row once: posting dates are never null and, with text
// affinity, text or (written by hand) a blob, which sorts after every text.
struct DayRange {
    std::optional<std::string> from;
    std::optional<std::string> to;
};

// SQL that holds when the posting date `column` lies in the stretch bound to :day_from and
// :day_to (both unbound: every row); see prepare_for_day_range.
std::string in_day_range(std::string_view column);
// `sql` prepared for `range`, its bounds bound. With an upper bound, each in_day_range
// condition compares with it alone, so that an index on the date stops there instead of
// reading every later day. Throws db::DbError.
db::Statement prepare_for_day_range(db::Connection& conn, std::string_view sql, const DayRange& range);
// The journal entries as a FROM source named `e`, walked book by book, so that a stretch of
// days is found through the index on book, status and date.
std::string entries_book_by_book(std::string_view e);

struct DerivedTableCheck {
    std::string_view table;
    // The parts whose kept rows disagree with the sources, read within one snapshot.
    std::vector<DerivedKey> (*disagreements)(db::Connection& conn);
    // Reads what those parts should hold within the caller's snapshot, outside the writer
    // lock; the writes run in a write transaction that starts before anything else commits.
    DerivedRebuild (*prepare_rebuild)(db::Connection& conn, std::span<const DerivedKey> keys);
    std::size_t keys_per_batch;
    // Writes the kept rows of a book that has none yet from its sources, in the caller's
    // transaction (after a bulk write of a new book past the triggers); none where checking
    // and rebuilding the whole table costs little.
    void (*fill_new_book)(db::Connection& conn, const std::string& book_id) = nullptr;
    // The parts of one stretch of days that disagree, for a table kept by day, so that the
    // check can share such a table among several connections; none for other tables.
    std::vector<DerivedKey> (*disagreements_in)(db::Connection& conn, const DayRange& range) = nullptr;
};

std::span<const DerivedTableCheck> derived_table_checks();

// The rows of a check query that lists what disagrees as (table, key) texts, as keys, with
// the query's stretch of days bound to `range`.
std::vector<DerivedKey> derived_check_rows(db::Connection& conn, const std::string& check_sql,
                                           const DayRange& range = {});

struct DerivedTableRepair {
    std::string_view table;
    std::size_t rebuilt_keys;
    double seconds;       // the check and the rebuild of the table
    bool filled = false;  // made afresh at start and filled whole, not compared
};

// Opens another connection to the checked file, for a worker of the check.
using DerivedCheckConnections = std::function<std::unique_ptr<db::Connection>()>;

// Checks every kept table on `conn` and rebuilds what disagrees, each batch written in its
// own write transaction while holding `writer_lock`, and only if nothing else committed
// since the batch was read (else read again; after a few tries read under the lock); each
// table is trusted once it is right. With more than one worker, the others on connections
// `open` gives, the tables are checked side by side and those kept by day a stretch of
// days at a time. With digests recorded (record_derived_table_digests), the tables kept by
// day are checked only on the days whose digests differ.
// Returns what was done for each table. Throws db::DbError.
std::vector<DerivedTableRepair> check_derived_tables(db::Connection& conn, WriterLock& writer_lock,
                                                     unsigned workers = 1, const DerivedCheckConnections& open = {});

// Records the digests of the kept tables kept by day (see kept_day_digests.h) when every
// kept table is trusted, in one snapshot on `conn` alone: one pass reads the file once,
// where stretches would read again the pages that hold lines of several of them, and the
// other cores stay free for requests. True when it recorded. Throws db::DbError.
bool record_derived_table_digests(db::Connection& conn, WriterLock& writer_lock);

struct DerivedTables;

// Every kept table's objects, one set each; the set that holds a kept table.
std::span<const DerivedTables* const> kept_table_sets();
const DerivedTables& kept_table_set_of(std::string_view table);

// Fills a set's tables, which a start made afresh and left empty, from their sources: the
// fill is worked out in a snapshot into temporary tables of their names, outside the writer
// lock, and under it copied in place of what the triggers kept since, when nothing
// committed in between (else worked out again; after a few busy tries, rebuilt whole under
// the lock). Throws db::DbError.
void fill_derived_tables(db::Connection& conn, WriterLock& writer_lock, const DerivedTables& set);

// Rebuilds `keys` of one kept table as check_derived_tables does each batch.
void rebuild_derived_batch(db::Connection& conn, WriterLock& writer_lock, const DerivedTableCheck& check,
                           std::span<const DerivedKey> keys);

// Whether this process trusts every kept table of the connection's file.
bool every_derived_table_trusted(const db::Connection& conn);

// Waits, at most `limit`, until every kept table of the file is trusted; none when a table
// awaits its fill, which takes longer. True when every one is trusted.
bool wait_for_derived_table_trust(const db::Connection& conn, std::chrono::milliseconds limit);

// The one line for what a check did: a warning naming the tables rebuilt, or none.
std::string derived_table_repair_line(const std::vector<DerivedTableRepair>& repairs);
bool derived_tables_rebuilt(const std::vector<DerivedTableRepair>& repairs);

// Runs check_derived_tables in a thread of its own on a connection of its own, and logs
// what it rebuilt (or why it failed, leaving the readers on the source tables); when the
// start already trusts every kept table (see clean_stop.h), only logs so. Then records the
// digests that let the check after a kill read only the days changed since (a minute after
// a start that trusted them), and again every ten minutes when anything wrote the file
// meanwhile.
void start_derived_table_check(std::shared_ptr<AppState> state);

}  // namespace corvane
