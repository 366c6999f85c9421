#include "routes/backups/restore_table_stage.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/crypto.h"
#include "diagnostics/hold_point.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/restore_working_file.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStageThreads = 3;

// The ledger's own tables hold most of a book's rows, so they go first: the entries, whose
// many indexes make theirs the longest copy, then the lines, then the audit log.
constexpr std::array<std::string_view, 3> kLargestFirst = {"journal_entries", "journal_lines", "audit_log"};

// Most of the copy of the lines is their CHECK rules on amount texts: applied by several
// threads at once, each to a range of the rows.
constexpr std::string_view kCheckedApart = "journal_lines";
constexpr int64_t kCheckRanges = 3;

std::string stage_schema(std::size_t worker) { return fmt::format("restore_stage_{}", worker); }

// Each index is sorted in runs of the page cache, 8 MiB while the indexes are made: SQLite
// sorts what fits one run alone, on the connection's own thread; larger, up to four helper
// threads (half the machine's cores) sort the runs while it reads on, then merge them. Each
// holds a run at a time, so the memory of a sort is fixed too.
constexpr int kIndexSortCacheKiB = 8192;

std::string index_sort_settings() {
    const unsigned helpers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    return fmt::format("PRAGMA threads = {}; PRAGMA cache_size = -{}", helpers, kIndexSortCacheKiB);
}

}  // namespace

std::unique_ptr<RestoreTableStage> RestoreTableStage::start(db::Connection& conn, const fs::path& backup_database,
                                                            const std::vector<StagedTableCopy>& tables) {
    const std::string live_file = conn.file_name();
    if (live_file.empty() || tables.empty()) return nullptr;
    std::map<std::string, Definition> definitions;
    auto table_sql = conn.prepare("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
    auto index_sql = conn.prepare(
        "SELECT sql FROM main.sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL ORDER BY rowid");
    for (const StagedTableCopy& copy : tables) {
        Definition definition;
        table_sql.bind(1, copy.table);
        if (table_sql.step()) definition.table = table_sql.column_text(0);
        table_sql.reset();
        if (definition.table.empty()) return nullptr;
        index_sql.bind(1, copy.table);
        while (index_sql.step()) definition.indexes.push_back(index_sql.column_text(0));
        index_sql.reset();
        definition.columns = copy.columns;
        definitions.emplace(copy.table, std::move(definition));
    }
    // The backup's rowids of the lines, when it holds them in a table with rowids.
    std::optional<std::pair<int64_t, int64_t>> line_rowids;
    if (definitions.contains(std::string(kCheckedApart))) {
        try {
            auto range = conn.prepare("SELECT min(rowid), max(rowid) FROM " + std::string(kRestoreSourceSchema) + "." +
                                      std::string(kCheckedApart));
            if (range.step() && !range.is_null(0) && range.column_int64(1) > range.column_int64(0))
                line_rowids.emplace(range.column_int64(0), range.column_int64(1));
        } catch (const db::DbError&) {
        }
    }
    // The largest each in a piece of its own, first, so that the restore can take one while
    // the others are still being made; then the others together; then the lines' ranges,
    // whose ends the restore only waits for.
    std::vector<std::unique_ptr<Piece>> pieces;
    auto others = std::make_unique<Piece>();
    std::vector<std::unique_ptr<Piece>> ranges;
    for (std::string_view table : kLargestFirst)
        if (definitions.contains(std::string(table))) {
            auto piece = std::make_unique<Piece>();
            piece->tables.emplace_back(table);
            if (table == kCheckedApart && line_rowids) {
                piece->kind = Piece::Kind::unchecked;
                const auto [first, last] = *line_rowids;
                const int64_t step = (last - first) / kCheckRanges + 1;
                for (int64_t from = first; from <= last; from += step) {
                    auto range = std::make_unique<Piece>();
                    range->kind = Piece::Kind::checked_range;
                    range->tables.emplace_back(table);
                    range->first = from;
                    range->last = std::min(last, from + step - 1);
                    ranges.push_back(std::move(range));
                }
            }
            pieces.push_back(std::move(piece));
        }
    for (const StagedTableCopy& copy : tables)
        if (std::ranges::find(kLargestFirst, copy.table) == kLargestFirst.end()) others->tables.push_back(copy.table);
    if (!others->tables.empty()) pieces.push_back(std::move(others));
    std::ranges::move(ranges, std::back_inserter(pieces));

    std::string name = crypto::uuid_v4();
    std::erase(name, '-');
    for (std::size_t i = 0; i < pieces.size(); ++i)
        pieces[i]->file = std::make_unique<RestoreWorkingFile>(
            fs::path(live_file).parent_path(), fmt::format("{}stage-{}-{}.db", kRestoreWorkingFilePrefix, name, i));
    const std::size_t threads = std::min(kStageThreads, pieces.size());
    std::unique_ptr<RestoreTableStage> stage(new RestoreTableStage(backup_database, std::move(definitions), std::move(pieces)));
    for (std::size_t i = 0; i < threads; ++i) stage->threads_.emplace_back([raw = stage.get()] { raw->work(); });
    return stage;
}

RestoreTableStage::RestoreTableStage(fs::path backup, std::map<std::string, Definition> definitions,
                                     std::vector<std::unique_ptr<Piece>> pieces)
    : backup_(std::move(backup)), definitions_(std::move(definitions)), pieces_(std::move(pieces)) {}

RestoreTableStage::~RestoreTableStage() {
    cancel();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void RestoreTableStage::cancel() noexcept {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& piece : pieces_)
        if (piece->open) sqlite3_interrupt(piece->open);
}

// A thread's pieces, one after another, until none is left.
void RestoreTableStage::work() noexcept {
    for (;;) {
        Piece* piece = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (next_ == pieces_.size()) return;
            piece = pieces_[next_++].get();
        }
        make(*piece);
    }
}

// One piece, its tables each with its indexes built once its rows are in. The backup is
// attached as the restore attaches it; the file is ours alone and thrown away on any
// failure, so it keeps no journal and is never synced.
void RestoreTableStage::make(Piece& piece) noexcept {
    try {
        db::Connection stage(piece.file->name());
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) throw db::DbError(SQLITE_INTERRUPT, "interrupted");
            piece.open = stage.raw();
        }
        struct Close {
            RestoreTableStage& stage;
            Piece& piece;
            ~Close() {
                std::lock_guard lock(stage.mutex_);
                piece.open = nullptr;
            }
        } close{*this, piece};
        open_restore_working_file(stage, backup_);
        stage.exec("PRAGMA foreign_keys = OFF");
        stage.exec("BEGIN");
        run(stage, piece);
        // A range checked is thrown away unwritten.
        stage.exec(piece.kind == Piece::Kind::checked_range ? "ROLLBACK" : "COMMIT");
    } catch (const db::DbError& e) {
        std::lock_guard lock(mutex_);
        piece.error_code = e.code();
        piece.error = e.what();
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        piece.error_code = SQLITE_ERROR;
        piece.error = e.what();
    }
    if (piece.kind == Piece::Kind::checked_range) piece.file.reset();
    {
        std::lock_guard lock(mutex_);
        piece.done = true;
        piece.made_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    finished_.notify_all();
}

void RestoreTableStage::run(db::Connection& stage, const Piece& piece) {
    for (const std::string& table : piece.tables) {
        const Definition& definition = definitions_.at(table);
        const std::string source = std::string(" FROM ") + kRestoreSourceSchema + "." + table;
        stage.exec(definition.table);
        if (piece.kind == Piece::Kind::checked_range) {
            // The rows refused here are the rows the live table would refuse: the same definition.
            auto insert = stage.prepare("INSERT INTO main." + table + " (" + definition.columns + ") SELECT " +
                                        definition.columns + source + " WHERE rowid BETWEEN ?1 AND ?2");
            insert.bind_all(piece.first, piece.last);
            insert.run();
            continue;
        }
        if (piece.kind == Piece::Kind::unchecked) stage.exec("PRAGMA ignore_check_constraints = ON");
        stage.exec("INSERT INTO main." + table + " (" + definition.columns + ") SELECT " + definition.columns + source);
        if (piece.kind == Piece::Kind::unchecked) stage.exec("PRAGMA ignore_check_constraints = OFF");
        stage.exec(index_sort_settings());
        for (const std::string& index : definition.indexes) stage.exec(index);
        stage.exec(fmt::format("PRAGMA threads = 0; PRAGMA cache_size = -{}", kRestoreCacheKiB));
    }
}

std::map<std::string, int64_t> RestoreTableStage::take_all(db::Connection& conn, const std::function<bool()>& meanwhile) {
    bool meanwhile_done = !meanwhile;
    std::map<std::string, int64_t> rows;
    std::string account;
    for (std::size_t taken = 0; taken < pieces_.size(); ++taken) {
        Piece* next = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            const auto found = [&] {
                for (std::size_t i = 0; i < pieces_.size(); ++i)
                    if (pieces_[i]->done && !pieces_[i]->taken) {
                        next = pieces_[i].get();
                        index = i;
                        return true;
                    }
                return false;
            };
            // The caller's work goes first whenever it can, whether or not a piece is ready.
            for (;;) {
                if (!meanwhile_done) {
                    lock.unlock();
                    meanwhile_done = meanwhile();
                    lock.lock();
                }
                if (found()) break;
                if (meanwhile_done)
                    finished_.wait(lock);
                else
                    finished_.wait_for(lock, std::chrono::milliseconds(20));
            }
            next->taken = true;
        }
        if (next->error_code != 0) {
            cancel();
            throw db::DbError(next->error_code, next->error);
        }
        const std::string what = next->kind == Piece::Kind::checked_range
                                     ? fmt::format("{} rows {}-{} checked", next->tables.front(), next->first, next->last)
                                 : next->tables.size() == 1 ? next->tables.front()
                                                            : fmt::format("{} other tables", next->tables.size());
        if (next->kind == Piece::Kind::checked_range) {
            account += fmt::format("{}{} by {:.2f} s", account.empty() ? "" : "; ", what, next->made_at);
            continue;
        }
        // Read whole after its thread closed it; attached for the rest of the transaction.
        const std::string schema = stage_schema(index);
        auto attach = conn.prepare("ATTACH DATABASE ?1 AS " + schema);
        attach.bind(1, next->file->name());
        attach.run();
        const auto taking = std::chrono::steady_clock::now();
        for (const std::string& table : next->tables) {
            conn.exec(whole_table_copy("main." + table, schema + "." + table));
            rows[table] = sqlite3_changes64(conn.raw());
        }
        hold_point("restore-table-taken");
        account += fmt::format("{}{} made by {:.2f} s, taken in {:.2f} s", account.empty() ? "" : "; ", what,
                               next->made_at,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - taking).count());
    }
    spdlog::info("restore stage: {}", account);
    return rows;
}

}  // namespace corvane
