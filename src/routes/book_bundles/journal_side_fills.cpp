/*
 * Works out a new book's derived tables on a second thread, in a working database holding copies
 * of its source rows, and then hands the results to the caller's connection. The constructor reads
 * the table definitions, opens the copy and starts the thread, which alone uses the copy's
 * statements until it is done. wait blocks until then, so it has to return true before copy_into
 * reads the copy. mutex_ covers the handover of done_, error_ and timings_, and stop_ asks the
 * thread to end early.
 */
#include "routes/book_bundles/journal_side_fills.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "db/sql_text.h"
#include "files/folder_walk.h"
#include "state/derived_table_check.h"

namespace corvane {

namespace {

constexpr std::array<std::string_view, 3> kSourceTables = {"accounts", "journal_entries", "journal_lines"};

// The checks whose new-book fill reads only the source tables, with the tables it writes.
struct SideFill {
    std::string_view check;
    std::vector<std::string_view> tables;
};

// The list is a static local, so the pointers that side_fill_of returns stay valid. A check may
// write several tables, and copy_into copies them in the order listed here.
const std::vector<SideFill>& side_fills() {
    static const std::vector<SideFill> fills = {
        {"account_day_balances", {"account_day_balances"}},
        {"ledger_day_line_counts", {"ledger_day_line_counts"}},
        {"cash_flow_day_totals", {"entry_cash_flow_parts", "cash_flow_day_totals"}},
        {"dimension_day_totals", {"entry_dimension_parts", "dimension_day_totals"}},
        {"link_set_day_totals", {"entry_link_set_parts", "link_set_day_totals"}},
    };
    return fills;
}

const SideFill* side_fill_of(std::string_view check) {
    for (const SideFill& fill : side_fills())
        if (fill.check == check) return &fill;
    return nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// The names are placed in the statement as quoted literals, so they must be plain names without
// quotes; two of them give IN ('accounts','journal_lines'). Indexes that SQLite makes itself for
// keys have no sql and are left out, since the CREATE TABLE statement brings them back.
TableDefinitions table_definitions(db::Connection& conn, const std::vector<std::string_view>& tables) {
    std::string names;
    for (std::string_view table : tables) names += (names.empty() ? "'" : ",'") + std::string(table) + "'";
    TableDefinitions definitions;
    auto listed = conn.prepare("SELECT type, sql FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL "
                               "AND tbl_name IN (" + names + ") ORDER BY type DESC");
    while (listed.step())
        (listed.column_text(0) == "table" ? definitions.tables : definitions.indexes).push_back(listed.column_text(1));
    return definitions;
}

// The file is created privately first and then opened as an existing one, so SQLite does not
// choose its mode. With the journal off a failed write cannot be rolled back, so the copy is only
// good for data that can be made again.
std::unique_ptr<db::Connection> open_working_copy(const std::filesystem::path& file) {
    const int fd = create_private_file(file);
    if (fd < 0) throw db::DbError(SQLITE_CANTOPEN, "failed to create working file " + file.string() + ": " + std::strerror(errno), errno);
    ::close(fd);
    auto copy = std::make_unique<db::Connection>(file.string(), db::Connection::Open::existing);
    // Pages used again once written rather than allocated for the whole copy; sorts in files.
    copy->exec("PRAGMA foreign_keys = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
               "PRAGMA temp_store = FILE; PRAGMA cache_size = -32768;");
    return copy;
}

// The caller's connection is read here, before the thread starts, and is not kept; the thread uses
// its own copy and whatever the row source reaches.
JournalSideFills::JournalSideFills(db::Connection& conn, std::string book_id, const std::filesystem::path& copy_file,
                                   RowSource rows)
    : book_id_(std::move(book_id)), rows_(std::move(rows)) {
    std::vector<std::string_view> tables(kSourceTables.begin(), kSourceTables.end());
    for (const SideFill& fill : side_fills()) tables.insert(tables.end(), fill.tables.begin(), fill.tables.end());
    // The copy's tables as the file defines them, so their columns, types and keys are the
    // same; the source tables' indexes too, so the fills read them as they would the file.
    TableDefinitions definitions = table_definitions(conn, tables);
    tables_sql_ = std::move(definitions.tables);
    indexes_sql_ = std::move(definitions.indexes);
    copy_ = open_working_copy(copy_file);
    thread_ = std::thread([this] { work(); });
}

// The flag is set before the interrupt: the interrupt ends a statement that is running now, and
// the flag stops the work at its next check if none was. The join must come before the members are
// destroyed, as the thread uses them until it returns.
JournalSideFills::~JournalSideFills() {
    stop_ = true;
    sqlite3_interrupt(copy_->raw());
    thread_.join();
}

bool JournalSideFills::fills(std::string_view check_table) const { return side_fill_of(check_table) != nullptr; }

// An exception leaving a thread's function would end the process, so whatever is thrown is kept
// and reported through wait.
void JournalSideFills::work() {
    std::exception_ptr error;
    std::string timings;
    try {
        db::Connection& copy = *copy_;
        // Only the book's own rows, checked by the file's writes: the copy keeps no keys to
        // other tables and no checks.
        copy.exec("PRAGMA ignore_check_constraints = ON");
        for (const std::string& sql : tables_sql_) copy.exec(sql);
        auto started = std::chrono::steady_clock::now();
        copy.exec("BEGIN");
        for (std::string_view table : kSourceTables) {
            rows_(copy, table, stop_);
            // A row source returns early on a stop without an error, so the flag is checked again
            // here; otherwise the fills would run over part of the rows.
            if (stop_) throw std::runtime_error("stopped");
        }
        // Building the indexes once over the finished rows costs less than keeping them up to date
        // through every insert, and the fills below still find them.
        for (const std::string& sql : indexes_sql_) copy.exec(sql);
        timings += fmt::format("rows {:.2f} s", seconds_since(started));
        for (const SideFill& fill : side_fills()) {
            if (stop_) throw std::runtime_error("stopped");
            started = std::chrono::steady_clock::now();
            // A check is matched by its table name, and one without a new-book fill is passed
            // over.
            for (const DerivedTableCheck& check : derived_table_checks())
                if (check.table == fill.check && check.fill_new_book) check.fill_new_book(copy, book_id_);
            timings += fmt::format(", {} {:.2f} s", fill.check, seconds_since(started));
        }
        copy.exec("COMMIT");
    } catch (...) {
        error = std::current_exception();
    }
    // Everything the waiter reads is set under the lock before it is woken. The thread does not
    // touch timings_ afterwards, so it can be read without the lock once wait has returned.
    std::lock_guard lock(mutex_);
    done_ = true;
    error_ = error;
    timings_ = std::move(timings);
    done_changed_.notify_all();
}

// Works whether the thread is already done or not, as the condition is tested before sleeping. A
// failure is added to the timings, as in "rows 1.20 s, failed: stopped".
bool JournalSideFills::wait() {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return done_; });
    if (error_) {
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception& e) {
            timings_ += std::string(timings_.empty() ? "" : ", ") + "failed: " + e.what();
        }
        return false;
    }
    return true;
}

// Does nothing for a check that is not filled here. The rows go in with plain inserts, so the
// target tables must not already hold the same keys, and they become part of whatever transaction
// conn has open.
void JournalSideFills::copy_into(db::Connection& conn, std::string_view check_table) {
    const SideFill* fill = side_fill_of(check_table);
    if (!fill) return;
    db::Connection& copy = *copy_;
    for (std::string_view table : fill->tables) {
        std::vector<std::string> columns;
        auto info = copy.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        info.bind(1, table);
        while (info.step()) columns.push_back(info.column_text(0));
        std::string names, values;
        for (size_t i = 0; i < columns.size(); ++i) {
            names += (i ? ", " : "") + sql_quoted_name(columns[i]);
            values += fmt::format("{}?{}", i ? ", " : "", i + 1);
        }
        auto read = copy.prepare("SELECT " + names + " FROM " + sql_quoted_name(table));
        auto write = conn.prepare("INSERT INTO " + sql_quoted_name(table) + " (" + names + ") VALUES (" + values + ")");
        // Each value as it is, type and all: an inexact sum stays a REAL or a NULL.
        while (read.step()) {
            write.reset();
            // Result columns count from 0 and parameters from 1, hence the i + 1.
            for (int i = 0; i < static_cast<int>(columns.size()); ++i)
                if (const int rc = sqlite3_bind_value(write.raw(), i + 1, sqlite3_column_value(read.raw(), i));
                    rc != SQLITE_OK)
                    throw db::DbError(rc, sqlite3_errstr(rc));
            write.run();
        }
    }
}

}  // namespace corvane
