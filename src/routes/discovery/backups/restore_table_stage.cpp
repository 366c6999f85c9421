#include "routes/discovery/backups/restore_table_stage.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "crypto/crypto.h"
#include "routes/discovery/backups/backup_inventory.h"
#include "routes/discovery/backups/restore_apply.h"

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

// The throwaway tables a range of rows is checked in: a private temporary database.
constexpr const char* kCheckSchema = "restore_check";

std::string stage_schema(std::size_t worker) { return fmt::format("restore_stage_{}", worker); }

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
    // Taken from the back: the largest first, each of them before the others in the order
    // given, the ranges to check right after the copy they belong to.
    std::vector<Job> order;
    std::vector<std::string> named;
    for (std::string_view table : kLargestFirst)
        if (definitions.contains(std::string(table))) named.emplace_back(table);
    for (const StagedTableCopy& copy : tables)
        if (std::ranges::find(named, copy.table) == named.end()) named.push_back(copy.table);
    for (const std::string& table : named) {
        if (table != kCheckedApart || !line_rowids) {
            order.push_back({Job::Kind::whole, table});
            continue;
        }
        order.push_back({Job::Kind::unchecked, table});
        const auto [first, last] = *line_rowids;
        const int64_t step = (last - first) / kCheckRanges + 1;
        for (int64_t from = first; from <= last; from += step)
            order.push_back({Job::Kind::checked_range, table, from, std::min(last, from + step - 1)});
    }
    std::ranges::reverse(order);

    std::unique_ptr<RestoreTableStage> stage(new RestoreTableStage(backup_database, std::move(definitions), std::move(order)));
    std::string name = crypto::uuid_v4();
    std::erase(name, '-');
    for (std::size_t i = 0; i < std::min(kStageThreads, tables.size()); ++i) {
        auto worker = std::make_unique<Worker>();
        worker->file = fs::path(live_file).parent_path() / fmt::format(".corvane-restore-stage-{}-{}.db", name, i);
        stage->workers_.push_back(std::move(worker));
    }
    for (const auto& worker : stage->workers_)
        worker->thread = std::thread([raw = stage.get(), w = worker.get()] { raw->copy(*w); });
    return stage;
}

RestoreTableStage::RestoreTableStage(fs::path backup, std::map<std::string, Definition> definitions, std::vector<Job> order)
    : backup_(std::move(backup)), definitions_(std::move(definitions)), queue_(std::move(order)) {}

RestoreTableStage::~RestoreTableStage() {
    cancel();
    for (const auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
        std::error_code ignored;
        fs::remove(worker->file, ignored);
        fs::remove(fs::path(worker->file.string() + "-journal"), ignored);
    }
}

void RestoreTableStage::cancel() noexcept {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& worker : workers_)
        if (worker->open) sqlite3_interrupt(worker->open);
}

// One thread's tables, one after another, each with its indexes built once its rows are in.
// The backup is attached as the restore attaches it; the file is ours alone and thrown away
// on any failure, so it keeps no journal and is never synced.
void RestoreTableStage::copy(Worker& worker) noexcept {
    const auto started = std::chrono::steady_clock::now();
    try {
        db::Connection stage(worker.file.string());
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) throw db::DbError(SQLITE_INTERRUPT, "interrupted");
            worker.open = stage.raw();
        }
        struct Close {
            RestoreTableStage& stage;
            Worker& worker;
            ~Close() {
                std::lock_guard lock(stage.mutex_);
                worker.open = nullptr;
            }
        } close{*this, worker};
        open_restore_working_file(stage, backup_, 131072);
        stage.exec("PRAGMA foreign_keys = OFF");
        stage.exec(std::string("ATTACH DATABASE '' AS ") + kCheckSchema);
        stage.exec("BEGIN");
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) throw db::DbError(SQLITE_INTERRUPT, "interrupted");
                if (queue_.empty()) break;
                job = std::move(queue_.back());
                queue_.pop_back();
            }
            run(stage, worker, job);
        }
        stage.exec("COMMIT");
    } catch (const db::DbError& e) {
        std::lock_guard lock(mutex_);
        worker.error_code = e.code();
        worker.error = e.what();
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        worker.error_code = SQLITE_ERROR;
        worker.error = e.what();
    }
    {
        std::lock_guard lock(mutex_);
        worker.done = true;
        worker.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    finished_.notify_all();
}

void RestoreTableStage::run(db::Connection& stage, Worker& worker, const Job& job) {
    const auto started = std::chrono::steady_clock::now();
    struct Timed {
        Worker& worker;
        const Job& job;
        std::chrono::steady_clock::time_point started;
        ~Timed() {
            // The large ones by name; the many small tables together.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (std::ranges::find(kLargestFirst, job.table) == kLargestFirst.end()) {
                worker.others_seconds += seconds;
                return;
            }
            worker.jobs += fmt::format("{}{}{} {:.2f} s", worker.jobs.empty() ? "" : ", ", job.table,
                                       job.kind == Job::Kind::checked_range ? " checked" : "", seconds);
        }
    } timed{worker, job, started};
    const Definition& definition = definitions_.at(job.table);
    const std::string source = std::string(" FROM ") + kRestoreSourceSchema + "." + job.table;
    if (job.kind == Job::Kind::checked_range) {
        // The rows refused here are the rows the live table would refuse: the same definition.
        stage.exec(create_in_schema(definition.table, kCheckSchema));
        auto insert = stage.prepare(std::string("INSERT INTO ") + kCheckSchema + "." + job.table + " (" +
                                    definition.columns + ") SELECT " + definition.columns + source +
                                    " WHERE rowid BETWEEN ?1 AND ?2");
        insert.bind_all(job.first, job.last);
        insert.run();
        stage.exec(std::string("DROP TABLE ") + kCheckSchema + "." + job.table);
        return;
    }
    stage.exec(definition.table);
    if (job.kind == Job::Kind::unchecked) stage.exec("PRAGMA ignore_check_constraints = ON");
    stage.exec("INSERT INTO main." + job.table + " (" + definition.columns + ") SELECT " + definition.columns + source);
    if (job.kind == Job::Kind::unchecked) stage.exec("PRAGMA ignore_check_constraints = OFF");
    for (const std::string& index : definition.indexes) stage.exec(index);
    worker.tables.push_back(job.table);
}

std::map<std::string, int64_t> RestoreTableStage::take_all(db::Connection& conn, const std::function<bool()>& meanwhile) {
    bool meanwhile_done = !meanwhile;
    std::map<std::string, int64_t> rows;
    std::string account;
    for (std::size_t taken = 0; taken < workers_.size(); ++taken) {
        Worker* next = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            const auto found = [&] {
                for (std::size_t i = 0; i < workers_.size(); ++i)
                    if (workers_[i]->done && !workers_[i]->taken) {
                        next = workers_[i].get();
                        index = i;
                        return true;
                    }
                return false;
            };
            // The caller's work goes first whenever it can, whether or not a table is ready.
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
        // Read whole after its thread closed it; attached for the rest of the transaction.
        const std::string schema = stage_schema(index);
        auto attach = conn.prepare("ATTACH DATABASE ?1 AS " + schema);
        attach.bind(1, next->file.string());
        attach.run();
        const auto taking = std::chrono::steady_clock::now();
        for (const std::string& table : next->tables) {
            conn.exec("INSERT INTO main." + table + " SELECT * FROM " + schema + "." + table);
            rows[table] = sqlite3_changes64(conn.raw());
        }
        account += fmt::format("{}{} tables ({}{}{:.2f} s for the others) made in {:.2f} s, taken in {:.2f} s",
                               account.empty() ? "" : "; ", next->tables.size(), next->jobs,
                               next->jobs.empty() ? "" : ", ", next->others_seconds, next->seconds,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - taking).count());
    }
    spdlog::info("restore stage: {}", account);
    return rows;
}

}  // namespace corvane
