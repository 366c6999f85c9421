#pragma once

// The kept tables of a new book that derive from its journal alone (account day balances,
// ledger day counts, cash-flow and dimension totals), worked out by their own new-book fills
// on a thread of their own, in a private working copy of the book's accounts, entries and
// lines (a file behind a page cache of fixed size), while a large import writes its rows; the rows they give are then copied into the
// import's transaction. The same statements over the same rows give the same kept rows, and
// the import's one writing connection is spared the reading of a million lines.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/sqlite.h"

namespace corvane {

// The CREATE statements of `tables` (and of their indexes) in `conn`.
struct TableDefinitions {
    std::vector<std::string> tables, indexes;
};
TableDefinitions table_definitions(db::Connection& conn, const std::vector<std::string_view>& tables);

// A working copy of some of the file's tables: a new file `file` (0600), written without a
// journal or syncs and without foreign keys, behind a page cache of fixed size.
std::unique_ptr<db::Connection> open_working_copy(const std::filesystem::path& file);

class JournalSideFills {
public:
    // Inserts the new book's rows of `table` (one of the journal's source tables) into `copy`;
    // returns early once `stop` is set.
    using RowSource = std::function<void(db::Connection& copy, std::string_view table, const std::atomic<bool>& stop)>;

    // Reads the tables' definitions from `conn` (on the caller's thread), then starts, with its
    // copy in the working file `copy_file` (created 0600; the caller removes its folder).
    JournalSideFills(db::Connection& conn, std::string book_id, const std::filesystem::path& copy_file, RowSource rows);
    ~JournalSideFills();
    JournalSideFills(const JournalSideFills&) = delete;
    JournalSideFills& operator=(const JournalSideFills&) = delete;

    // Whether the kept table of this check is filled here.
    bool fills(std::string_view check_table) const;
    // Waits for the figures; false when their work failed (the caller then fills the kept
    // tables itself). What the work took, for the log.
    bool wait();
    const std::string& timings() const { return timings_; }
    // Writes the kept rows of the check's tables into `conn`, after a successful wait.
    void copy_into(db::Connection& conn, std::string_view check_table);

private:
    void work();

    std::string book_id_;
    RowSource rows_;
    std::vector<std::string> tables_sql_, indexes_sql_;
    std::unique_ptr<db::Connection> copy_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::exception_ptr error_;
    std::string timings_;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace corvane
