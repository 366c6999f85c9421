#include "state/derived_table_check.h"

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <stdexcept>
#include <tuple>
#include <thread>

#include "diagnostics/hold_point.h"
#include "state/account_day_balances.h"
#include "routes/native_v1/tax_postings/tax_usage.h"
#include "state/app_state.h"
#include "state/cash_flow_totals.h"
#include "state/derived_tables.h"
#include "state/derived_trust.h"
#include "state/dimension_day_totals.h"
#include "state/document_search_texts.h"
#include "state/entry_search_texts.h"
#include "state/freed_memory.h"
#include "state/journal_resource_list_counts.h"
#include "state/kept_day_digests.h"
#include "state/ledger_day_counts.h"
#include "state/link_set_day_totals.h"
#include "state/list_row_counts.h"
#include "state/tax_usage_days.h"

namespace corvane {

namespace derived_table_check {

constexpr std::size_t kWholeTable = 1'000'000'000;

// Cheapest first, so that each table's readers leave the source tables as soon as they
// can. A batch is a few days of a book, a table and book's counts, or a few hundred texts.
constexpr DerivedTableCheck kChecks[] = {
    {"kept_row_counts", kept_row_count_disagreements, prepare_kept_row_count_rebuild, 1,
     fill_kept_row_counts_of_new_book},
    {"account_day_balances", account_day_balance_disagreements, prepare_account_day_balance_rebuild, 8,
     fill_account_day_balances_of_new_book, account_day_balance_disagreements_in},
    {"journal_entry_search_texts", entry_search_text_disagreements, prepare_entry_search_text_forgetting, 500},
    {"document_search_texts", document_search_text_disagreements, prepare_document_search_text_forgetting, 500},
    // Rebuilt whole, in one batch: a wrong part means something bypassed the triggers.
    {"ledger_day_line_counts", ledger_day_count_disagreements, prepare_ledger_day_count_rebuild, kWholeTable,
     fill_ledger_day_counts_of_new_book, ledger_day_count_disagreements_in},
    {"cash_flow_day_totals", cash_flow_total_disagreements, prepare_cash_flow_total_rebuild, kWholeTable,
     fill_cash_flow_totals_of_new_book, cash_flow_total_disagreements_in},
    // Worked out by the tax engine, so checked against the lines day by day.
    {"tax_usage_day_totals", tax_usage_day_disagreements, prepare_tax_usage_day_rebuild, 8, nullptr,
     tax_usage_day_disagreements_in},
    {"journal_resource_list_counts", journal_resource_list_count_disagreements,
     prepare_journal_resource_list_count_rebuild, kWholeTable, fill_journal_resource_list_counts_of_new_book},
    // Works every tagged line's links out again: the dearest, so last.
    {"dimension_day_totals", dimension_day_total_disagreements, prepare_dimension_day_total_rebuild, kWholeTable,
     fill_dimension_day_totals_of_new_book, dimension_day_total_disagreements_in},
    // The same for every line, the untagged ones too.
    {"link_set_day_totals", link_set_day_total_disagreements, prepare_link_set_day_total_rebuild, kWholeTable,
     fill_link_set_day_totals_of_new_book, link_set_day_total_disagreements_in},
};

std::vector<DerivedKey> disagreements_in_one_snapshot(db::Connection& conn, const DerivedTableCheck& check,
                                                     const std::optional<DayRange>& range) {
    db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
    // read only: the snapshot is rolled back
    return range ? check.disagreements_in(conn, *range) : check.disagreements(conn);
}

// The file's version as this connection sees it; another connection's commit changes it.
std::int64_t data_version(db::Connection& conn) { return conn.query_int64("PRAGMA data_version").value_or(-1); }

// About `count` stretches of the file's posting dates, each with about as many entries.
std::vector<DayRange> day_ranges(db::Connection& conn, std::size_t count) {
    std::vector<std::pair<std::string, std::int64_t>> days;
    std::int64_t entries = 0;
    {
        db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
        auto select = conn.prepare(
            "SELECT posting_date, count(*) FROM journal_entries WHERE typeof(posting_date) = 'text' "
            "GROUP BY posting_date ORDER BY posting_date");
        while (select.step()) {
            days.emplace_back(select.column_text(0), select.column_int64(1));
            entries += days.back().second;
        }
    }
    std::vector<DayRange> ranges(1);
    const std::int64_t per_range = std::max<std::int64_t>(1, entries / static_cast<std::int64_t>(count));
    std::int64_t in_range = 0;
    for (const auto& [day, day_entries] : days) {
        if (in_range >= per_range) {
            ranges.back().to = day;
            ranges.push_back({day, std::nullopt});
            in_range = 0;
        }
        in_range += day_entries;
    }
    return ranges;
}

// One table's check, shared by the workers that take its stretches of days.
struct TableRun {
    const DerivedTableCheck* check = nullptr;
    bool by_stretch = false;  // else the whole table at once
    bool fill = false;        // made afresh at start and left empty: built whole, not compared
    bool filled = false;      // filled, then compared: something committed while it was worked out
    std::vector<DayRange> ranges;  // its own stretches, when not those of the check
    std::size_t tasks_left = 0;
    std::vector<DerivedKey> keys;
};

// A task: one stretch of one table's check, or (table kDigestTask) the digests of one
// share of the file.
struct Task {
    std::size_t table = 0;
    std::size_t range = 0;
};
constexpr std::size_t kDigestTask = static_cast<std::size_t>(-1);

bool in_range(const std::string& day, const DayRange& range) {
    return (!range.from || *range.from <= day) && (!range.to || day < *range.to);
}

// The stretches that hold the days whose digests differ from the recorded ones: a stretch of
// its own for each run of such days when there are few, else those of `stretches` that hold
// one; every day when the basis differs or a date is not text.
std::vector<DayRange> changed_stretches(const RecordedDigests& recorded, const std::vector<DigestedStretch>& now,
                                        const std::vector<DayRange>& stretches, std::size_t most) {
    const std::vector<DayRange> every_day = stretches.empty() ? std::vector<DayRange>(1) : stretches;
    DayDigests current;
    for (const DigestedStretch& stretch : now) {
        if (stretch.odd_dates || stretch.basis != recorded.basis) return every_day;
        add_digests(current, stretch.days);
    }
    std::map<std::string, bool> days;  // each posting date of any book, and whether one of its books changed
    for (const auto& [day, digest] : current) {
        const auto was = recorded.days.find(day);
        days[day.second] |= was == recorded.days.end() || was->second != digest;
    }
    for (const auto& [day, digest] : recorded.days)
        if (!current.contains(day)) days[day.second] = true;
    std::vector<DayRange> runs;
    bool in_run = false;
    for (const auto& [day, changed] : days) {
        if (changed && !in_run) runs.push_back({day, std::nullopt});
        if (!changed && in_run) runs.back().to = day;
        in_run = changed;
    }
    if (runs.size() <= most) return runs;
    std::vector<DayRange> holding;
    for (const DayRange& stretch : every_day)
        if (std::ranges::any_of(days, [&](const auto& day) { return day.second && in_range(day.first, stretch); }))
            holding.push_back(stretch);
    return holding;
}

// Tables of the set's names and definitions in the database `schema` (temporary ones, which
// its fill script then writes into: SQLite finds a name among the temporary tables first).
void make_tables_like(db::Connection& conn, const DerivedTables& set, std::string_view schema) {
    for (const std::string& name : derived_table_names(set)) {
        auto select = conn.prepare("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
        select.bind(1, name);
        if (!select.step()) throw std::runtime_error("the kept table " + name + " is missing");
        const std::string sql = select.column_text(0);
        constexpr std::string_view kCreate = "CREATE TABLE ";
        if (!sql.starts_with(kCreate)) throw std::runtime_error("the kept table " + name + " has an odd definition");
        conn.exec(fmt::format("DROP TABLE IF EXISTS {0}.{1}; CREATE TABLE {0}.{2}", schema, name, sql.substr(kCreate.size())));
    }
}

void make_temporary_tables(db::Connection& conn, const DerivedTables& set) { make_tables_like(conn, set, "temp"); }

void drop_temporary_tables(db::Connection& conn, const DerivedTables& set) {
    for (const std::string& name : derived_table_names(set)) conn.exec("DROP TABLE IF EXISTS temp." + name);
}

// Keeps the connection's temporary tables in a file while alive: a fill of a million lines
// would hold hundreds of megabytes in memory. Set while the connection has none.
class TemporaryTablesInFile {
public:
    explicit TemporaryTablesInFile(db::Connection& conn)
        : conn_(conn), old_(conn.query_int64("PRAGMA temp_store").value_or(0)) {
        conn_.exec("PRAGMA temp_store = FILE");
    }
    ~TemporaryTablesInFile() {
        try {
            conn_.exec("PRAGMA temp_store = " + std::to_string(old_));
        } catch (...) {
            // The connection keeps them in a file then, which costs only speed.
        }
    }
    TemporaryTablesInFile(const TemporaryTablesInFile&) = delete;
    TemporaryTablesInFile& operator=(const TemporaryTablesInFile&) = delete;

private:
    db::Connection& conn_;
    std::int64_t old_;
};


// The tables' checks as (table, stretch) tasks for `workers` connections; each table is
// rebuilt and trusted by the worker that finishes its last stretch. With digests recorded,
// the tables kept by day wait for the digests of every stretch, and then check only the
// days whose digests differ.
class SharedCheck {
public:
    SharedCheck(db::Connection& conn, WriterLock& writer_lock, unsigned workers, const DerivedCheckConnections& open)
        : writer_lock_(writer_lock),
          workers_(workers),
          ranges_(workers > 1 ? day_ranges(conn, 2 * static_cast<std::size_t>(workers)) : std::vector<DayRange>{}),
          recorded_(recorded_kept_day_digests(conn)),
          // A share of the entries and lines for each stretch, two a worker, and one for each
          // kept table: the workers that checked the tables kept whole take the later ones,
          // so that the digests end on every worker at about the same time.
          digest_shares_(recorded_ ? digest_shares(conn, std::max<std::size_t>(1, ranges_.size()))
                                   : std::vector<DigestShare>{}) {
        std::vector<Task> fills;
        for (const DerivedTableCheck& check : derived_table_checks()) {
            TableRun& run = runs_.emplace_back();
            run.check = &check;
            if (derived_table_awaits_fill(conn, check.table)) {
                run.fill = true;
                run.tasks_left = 1;
                fills.insert(fills.begin(), {runs_.size() - 1, 0});  // the dearest, last in the order, first
                continue;
            }
            if (recorded_ && check.disagreements_in != nullptr) {
                run.by_stretch = true;  // its tasks come with the digests
                continue;
            }
            run.by_stretch = check.disagreements_in != nullptr && ranges_.size() > 1;
            run.tasks_left = run.by_stretch ? ranges_.size() : 1;
            // In the tables' order, cheapest first: a stretch costs a worker a second or two,
            // so the dearest table's stretches still spread over every worker at the end.
            for (std::size_t r = 0; r < run.tasks_left; ++r) tasks_.push_back({runs_.size() - 1, r});
        }
        // After the tables checked whole, so that the dearest of them starts at once.
        if (recorded_) {
            digested_.resize(digest_shares_.size());
            digests_left_ = digested_.size();
            for (std::size_t r = 0; r < digested_.size(); ++r) tasks_.push_back({kDigestTask, r});
        }
        // The fills first: each takes a worker seconds, and they are worked out side by side.
        tasks_.insert(tasks_.begin(), fills.begin(), fills.end());
        if (workers > 1 && open && fills.size() > 1) stage_fills(fills, open);
        check_ranges_ = ranges_;
        repairs_.resize(runs_.size());
    }

    // Takes tasks until none is left or one failed.
    void work(db::Connection& conn) {
        while (true) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                // The digests' last stretch may still bring the tasks of the tables kept by day.
                // So may a fill made while writes came in, the tasks of its check.
                ready_.wait(lock, [&] {
                    return next_ < tasks_.size() || (digests_left_ == 0 && fills_left_ == 0) || failure_;
                });
                if (next_ == tasks_.size() || failure_) return;
                task = tasks_[next_++];
            }
            try {
                if (task.table == kDigestTask) {
                    digest(conn, task.range);
                    continue;
                }
                TableRun& run = runs_[task.table];
                if (run.fill) {
                    fill(conn, task.table);
                    continue;
                }
                std::vector<DerivedKey> keys = disagreements_in_one_snapshot(
                    conn, *run.check,
                    run.by_stretch ? std::optional((run.ranges.empty() ? check_ranges_ : run.ranges)[task.range])
                                   : std::nullopt);
                {
                    std::lock_guard lock(mutex_);
                    std::move(keys.begin(), keys.end(), std::back_inserter(run.keys));
                    if (--run.tasks_left > 0) continue;
                }
                finish(conn, task.table);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                ready_.notify_all();
                return;
            }
        }
    }

    std::vector<DerivedTableRepair> result() {
        if (failure_) std::rethrow_exception(failure_);
        return repairs_;
    }

private:
    // One share's digests; the last one turns the days that differ into the tasks of the
    // tables kept by day, and trusts at once those with none. Each share has a snapshot of
    // its own: a day written between two of them may be summed in part before the write and
    // in part after it, which matches neither, so the day is checked, as it would be had the
    // write come before every share.
    void digest(db::Connection& conn, std::size_t range) {
        DigestedStretch stretch;
        bool readable = true;
        try {
            stretch = digest_kept_days(conn, digest_shares_[range], digest_cache_kib());
        } catch (const db::DbError& e) {
            spdlog::warn("the digests of the kept tables could not be read, every day is checked: {}", e.what());
            readable = false;
        }
        std::vector<std::size_t> unchanged;
        {
            std::lock_guard lock(mutex_);
            digested_[range] = std::move(stretch);
            digests_readable_ = digests_readable_ && readable;
            if (--digests_left_ > 0) return;
            const std::size_t most = std::max<std::size_t>(8, 4 * static_cast<std::size_t>(workers_));
            check_ranges_ = digests_readable_ ? changed_stretches(*recorded_, digested_, ranges_, most)
                                              : (ranges_.empty() ? std::vector<DayRange>(1) : ranges_);
            for (std::size_t table = 0; table < runs_.size(); ++table) {
                TableRun& run = runs_[table];
                if (run.check->disagreements_in == nullptr || run.fill || run.filled) continue;
                run.tasks_left = check_ranges_.size();
                if (run.tasks_left == 0) unchanged.push_back(table);
                for (std::size_t r = 0; r < check_ranges_.size(); ++r) tasks_.push_back({table, r});
            }
            ready_.notify_all();
        }
        for (const std::size_t table : unchanged) finish(conn, table);
    }

    // The page cache of a worker reading digests: a share of one budget, so that few workers
    // keep the pages they come back to (the entries of lines stored away from them, looked up
    // by key) and many stay small.
    std::int64_t digest_cache_kib() const {
        constexpr std::int64_t kBudgetKiB = 32768;
        return std::max<std::int64_t>(kDigestCacheKiB, kBudgetKiB / std::max(1u, workers_));
    }

    // Each batch is read afresh from the sources, so writes since the snapshot are taken
    // in; what agreed in the snapshot stays right under the triggers.
    void finish(db::Connection& conn, std::size_t table) {
        TableRun& run = runs_[table];
        std::vector<DerivedKey>& keys = run.keys;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());  // a part seen from two stretches
        const DerivedTableCheck& check = *run.check;
        for (std::size_t first = 0; first < keys.size(); first += check.keys_per_batch) {
            const std::size_t count = std::min(check.keys_per_batch, keys.size() - first);
            rebuild_derived_batch(conn, writer_lock_, check, std::span<const DerivedKey>(keys).subspan(first, count));
        }
        trust_derived_table(conn, check.table);
        repairs_[table] = {check.table, keys.size(),
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
                           run.filled};
    }

    // Fills made side by side. Each set is worked out on a worker's connection, in a snapshot
    // of its own, into a database in memory of its own that every connection of the process
    // can attach, and copied into place, under the writer lock, by one connection, the
    // stages' keeper, which commits nothing else. Its data version changes only with another
    // connection's commit, so a snapshot is known to be the file's state at the version the
    // keeper read just before and just after it began; when that version still holds at the
    // copy, the copy is right. Otherwise, with writes coming in all the time (a reader's token
    // use is one), working it out again would seldom end: the copy is made all the same and
    // the table then checked as after a kill, by stretches of days. What the triggers kept
    // since the copy is right, and only a write to the set's sources between the snapshot and
    // the copy can leave a difference, which the check finds and rebuilds. The keeper attaches
    // a stage only to copy it, once its fill's writes to it ended: attached meanwhile, each
    // statement it prepares would wait for the schema of a stage being written. Without a
    // keeper (one worker, or it could not be opened) the fills are made one at a time.
    struct FillStage {
        std::string schema;  // as the keeper and the filling connection attach it
        std::string uri;
        std::int64_t version = 0;
    };

    void stage_fills(const std::vector<Task>& fills, const DerivedCheckConnections& open) {
        static std::atomic<std::uint64_t> made{0};
        const std::uint64_t batch = made.fetch_add(1);
        try {
            keeper_ = open();
        } catch (const std::exception& e) {
            spdlog::warn("the kept tables are filled one at a time: {}", e.what());
            return;
        }
        for (const Task& fill : fills) {
            ++fills_left_;
            FillStage& stage = stages_[fill.table];
            stage.schema = fmt::format("kept_fill_{}", fill.table);
            stage.uri =
                fmt::format("file:corvane-kept-fill-{}-{}-{}?mode=memory&cache=shared", ::getpid(), batch, fill.table);
        }
    }

    static void attach(db::Connection& conn, const FillStage& stage) {
        conn.prepare(fmt::format("ATTACH DATABASE ?1 AS {}", stage.schema)).bind(1, stage.uri).run();
    }

    // Works the set out into its stage, attached on `conn`, in a snapshot taken at a version
    // the keeper saw.
    void work_out_stage(db::Connection& conn, const DerivedTables& set, FillStage& stage) {
        const TemporaryTablesInFile in_file(conn);
        try {
            while (true) {
                db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
                {
                    std::lock_guard keeper(keeper_mutex_);
                    const std::int64_t before = data_version(*keeper_);
                    conn.query_int64("SELECT count(*) FROM main.sqlite_master");  // the snapshot begins
                    stage.version = data_version(*keeper_);
                    if (stage.version != before) continue;  // a commit came in between
                }
                make_temporary_tables(conn, set);
                make_tables_like(conn, set, stage.schema);
                conn.exec(set.fill_script);
                for (const std::string& name : derived_table_names(set))
                    conn.exec(fmt::format("INSERT INTO {0}.{1} SELECT * FROM temp.{1}", stage.schema, name));
                drop_temporary_tables(conn, set);
                snapshot.commit();  // only the temporary tables and the stage were written
                return;
            }
        } catch (...) {
            drop_temporary_tables(conn, set);
            throw;
        }
    }

    // Copies the stage into place; true when nothing committed since its snapshot.
    bool copy_stage(const DerivedTables& set, const FillStage& stage) {
        std::lock_guard writer(writer_lock_);
        std::lock_guard keeper(keeper_mutex_);
        attach(*keeper_, stage);
        bool unchanged = false;
        try {
            db::Transaction tx(*keeper_);
            unchanged = data_version(*keeper_) == stage.version;
            for (const std::string& name : derived_table_names(set))
                keeper_->exec(
                    fmt::format("DELETE FROM main.{0}; INSERT INTO main.{0} SELECT * FROM {1}.{0}", name, stage.schema));
            hold_point("kept-fill-copying");
            tx.commit();
        } catch (...) {
            keeper_->exec("DETACH DATABASE " + stage.schema);
            throw;
        }
        keeper_->exec("DETACH DATABASE " + stage.schema);
        return unchanged;
    }

    // Fills the set through its stage; true when the copy is known right, else it is to be
    // checked.
    bool fill_staged(db::Connection& conn, const DerivedTables& set, FillStage& stage) {
        attach(conn, stage);
        bool unchanged = false;
        try {
            work_out_stage(conn, set, stage);
            unchanged = copy_stage(set, stage);
        } catch (...) {
            conn.exec("DETACH DATABASE " + stage.schema);
            throw;
        }
        conn.exec("DETACH DATABASE " + stage.schema);  // its last connection: the stage's memory goes
        return unchanged;
    }

    // Checks a table filled while writes came in, by the check's stretches of days.
    void check_after_fill(std::size_t table) {
        std::lock_guard lock(mutex_);
        TableRun& run = runs_[table];
        run.fill = false;
        run.filled = true;
        run.ranges = ranges_.empty() ? std::vector<DayRange>(1) : ranges_;
        run.by_stretch = run.check->disagreements_in != nullptr;
        run.tasks_left = run.by_stretch ? run.ranges.size() : 1;
        for (std::size_t r = 0; r < run.tasks_left; ++r) tasks_.push_back({table, r});
        --fills_left_;
        ready_.notify_all();
    }

    // Fills the table's set whole from its sources (see fill_derived_tables).
    void fill(db::Connection& conn, std::size_t table) {
        // Held here, a start serves every report from the lines while it waits (see hold_point).
        hold_point("kept-table-fill");
        const DerivedTableCheck& check = *runs_[table].check;
        const DerivedTables& set = kept_table_set_of(check.table);
        if (const auto stage = stages_.find(table); stage != stages_.end()) {
            const bool right = fill_staged(conn, set, stage->second);
            if (!right) {
                for (const std::string& name : derived_table_names(set)) derived_table_filled(conn, name);
                check_after_fill(table);
                return;
            }
            std::lock_guard lock(mutex_);
            --fills_left_;
            ready_.notify_all();
        } else {
            // One at a time: a fill's commit would send another, worked out in a snapshot
            // taken before it, back to work it out again.
            std::lock_guard one_at_a_time(fill_mutex_);
            fill_derived_tables(conn, writer_lock_, set);
        }
        for (const std::string& name : derived_table_names(set)) derived_table_filled(conn, name);
        trust_derived_table(conn, check.table);
        repairs_[table] = {check.table, 0,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(), true};
    }

    WriterLock& writer_lock_;
    const unsigned workers_;
    const std::vector<DayRange> ranges_;
    const std::optional<RecordedDigests> recorded_;
    const std::vector<DigestShare> digest_shares_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::mutex fill_mutex_;
    std::unique_ptr<db::Connection> keeper_;  // the fills' stages, when they are made side by side
    std::mutex keeper_mutex_;
    std::map<std::size_t, FillStage> stages_;  // by table
    std::size_t fills_left_ = 0;                // staged fills not yet copied
    std::condition_variable ready_;
    std::vector<TableRun> runs_;
    std::vector<Task> tasks_;
    std::size_t next_ = 0;
    std::vector<DigestedStretch> digested_;
    std::size_t digests_left_ = 0;
    bool digests_readable_ = true;
    std::vector<DayRange> check_ranges_;  // the stretches the tables kept by day are checked in
    std::exception_ptr failure_;
    std::vector<DerivedTableRepair> repairs_;
};

}  // namespace derived_table_check


void fill_derived_tables(db::Connection& conn, WriterLock& writer_lock, const DerivedTables& set) {
    using namespace derived_table_check;
    constexpr int kOptimisticTries = 3;
    const TemporaryTablesInFile in_file(conn);
    for (int attempt = 0; attempt < kOptimisticTries; ++attempt) {
        std::int64_t version = 0;
        try {
            {
                db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
                make_temporary_tables(conn, set);
                conn.exec(set.fill_script);
                version = data_version(conn);
                snapshot.commit();  // only the temporary tables were written
            }
            std::lock_guard writer(writer_lock);
            db::Transaction tx(conn);
            if (data_version(conn) == version) {
                for (const std::string& name : derived_table_names(set))
                    conn.exec("DELETE FROM main." + name + "; INSERT INTO main." + name + " SELECT * FROM temp." + name);
                tx.commit();
                drop_temporary_tables(conn, set);
                return;
            }
        } catch (...) {
            drop_temporary_tables(conn, set);
            throw;
        }
        drop_temporary_tables(conn, set);
    }
    std::lock_guard writer(writer_lock);
    db::Transaction tx(conn);
    conn.exec(set.rebuild_script);
    tx.commit();
}

// Reads one batch outside the writer lock and writes it under the lock when nothing was
// committed in between; after a few busy tries, reads and writes it under the lock.
void rebuild_derived_batch(db::Connection& conn, WriterLock& writer_lock, const DerivedTableCheck& check,
                           std::span<const DerivedKey> keys) {
    using derived_table_check::data_version;
    constexpr int kOptimisticTries = 3;
    for (int attempt = 0; attempt < kOptimisticTries; ++attempt) {
        DerivedRebuild rebuild;
        std::int64_t version = 0;
        {
            db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
            rebuild = check.prepare_rebuild(conn, keys);
            version = data_version(conn);  // the snapshot's, read after it was taken
        }
        std::lock_guard writer(writer_lock);
        db::Transaction tx(conn);
        if (data_version(conn) != version) continue;
        rebuild(conn);
        tx.commit();
        return;
    }
    std::lock_guard writer(writer_lock);
    db::Transaction tx(conn);
    check.prepare_rebuild(conn, keys)(conn);
    tx.commit();
}

std::span<const DerivedTableCheck> derived_table_checks() { return derived_table_check::kChecks; }

const DerivedTables& kept_table_set_of(std::string_view table) {
    for (const DerivedTables* set : kept_table_sets())
        if (std::ranges::count(derived_table_names(*set), table) > 0) return *set;
    throw std::logic_error("no kept table set holds " + std::string(table));
}

std::span<const DerivedTables* const> kept_table_sets() {
    static const DerivedTables* const sets[] = {
        &kept_row_count_tables(),    &account_day_balance_tables(), &entry_search_text_tables(),
        &document_search_text_tables(), &ledger_day_counts_tables(), &cash_flow_totals_tables(),
        &dimension_day_totals_tables(), &tax_usage_day_tables(), &journal_resource_list_count_tables(),
        &link_set_day_totals_tables()};
    return sets;
}

namespace {

// The part of in_day_range that leaves the stretch open above when :day_to is unbound.
constexpr std::string_view kOpenAbove = " OR :day_to IS NULL)";

}  // namespace

std::string in_day_range(std::string_view column) {
    // A lower bound an index can serve; every text and blob is at least ''.
    return fmt::format("{0} >= coalesce(:day_from, '') AND ({0} < :day_to{1}", column, kOpenAbove);
}

std::string entries_book_by_book(std::string_view e) {
    // The books are found by stepping from one book id to the next through the index on
    // book, a few look-ups a book: DISTINCT read the whole index at every stretch's check.
    return fmt::format(
        "(WITH RECURSIVE {0}_next(book_id) AS (SELECT min(book_id) FROM journal_entries UNION ALL "
        "SELECT (SELECT min(n.book_id) FROM journal_entries n WHERE n.book_id > {0}_next.book_id) FROM {0}_next "
        "WHERE {0}_next.book_id IS NOT NULL) SELECT book_id FROM {0}_next WHERE book_id IS NOT NULL) {0}_books "
        "CROSS JOIN journal_entries {0} ON {0}.book_id = {0}_books.book_id",
        e);
}

db::Statement prepare_for_day_range(db::Connection& conn, std::string_view sql, const DayRange& range) {
    std::string bounded(sql);
    if (range.to)
        for (std::size_t at = bounded.find(kOpenAbove); at != std::string::npos; at = bounded.find(kOpenAbove, at))
            bounded.replace(at, kOpenAbove.size(), ")");
    db::Statement statement = conn.prepare(bounded);
    if (const int from = sqlite3_bind_parameter_index(statement.raw(), ":day_from"); from > 0)
        statement.bind(from, range.from);
    if (const int to = sqlite3_bind_parameter_index(statement.raw(), ":day_to"); to > 0) statement.bind(to, range.to);
    return statement;
}

std::vector<DerivedKey> derived_check_rows(db::Connection& conn, const std::string& check_sql, const DayRange& range) {
    std::vector<DerivedKey> keys;
    auto rows = prepare_for_day_range(conn, check_sql, range);
    while (rows.step()) keys.push_back({rows.column_text(0), rows.column_text(1)});
    return keys;
}

std::vector<DerivedTableRepair> check_derived_tables(db::Connection& conn, WriterLock& writer_lock, unsigned workers,
                                                     const DerivedCheckConnections& open) {
    if (!open) workers = 1;
    derived_table_check::SharedCheck check(conn, writer_lock, workers, open);
    std::vector<std::thread> others;
    for (unsigned w = 1; w < workers; ++w)
        others.emplace_back([&check, &open] {
            std::unique_ptr<db::Connection> own;
            try {
                own = open();
            } catch (...) {
                return;  // the other workers take its share
            }
            check.work(*own);
        });
    check.work(conn);
    for (std::thread& other : others) other.join();
    return check.result();
}

bool record_derived_table_digests(db::Connection& conn, WriterLock& writer_lock) {
    const std::uint64_t generation = derived_trust_generation();
    if (!every_derived_table_trusted(conn)) return false;
    return record_kept_day_digests(conn, writer_lock, digest_kept_days(conn), generation);
}

bool every_derived_table_trusted(const db::Connection& conn) {
    return std::ranges::all_of(derived_table_checks(),
                               [&](const DerivedTableCheck& check) { return derived_table_trusted(conn, check.table); });
}

bool wait_for_derived_table_trust(const db::Connection& conn, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const DerivedTableCheck& check : derived_table_checks())
        if (derived_table_awaits_fill(conn, check.table)) return false;
    std::uint64_t seen = derived_trust_changes() - 1;
    while (true) {
        if (const std::uint64_t changes = derived_trust_changes(); changes != seen) {
            seen = changes;
            if (every_derived_table_trusted(conn)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool derived_tables_rebuilt(const std::vector<DerivedTableRepair>& repairs) {
    return std::any_of(repairs.begin(), repairs.end(), [](const auto& repair) { return repair.rebuilt_keys > 0; });
}

std::string derived_table_repair_line(const std::vector<DerivedTableRepair>& repairs) {
    std::string line = derived_tables_rebuilt(repairs) ? "kept tables disagreed with their sources and were rebuilt:"
                                                        : "kept tables agree with their sources:";
    for (const DerivedTableRepair& repair : repairs) {
        line += fmt::format("{} {} ", &repair == &repairs.front() ? "" : ",", repair.table);
        if (repair.filled)
            line += "(filled, ";
        else if (repair.rebuilt_keys > 0)
            line += fmt::format("({} part{} rebuilt, ", repair.rebuilt_keys, repair.rebuilt_keys == 1 ? "" : "s");
        else
            line += "(";
        line += fmt::format("{:.2f} s)", repair.seconds);
    }
    return line;
}

namespace derived_table_check {

// A failure here costs the next start after a kill a longer check, nothing else.
void record_digests(db::Connection& conn, AppState& state) {
    // Nothing of ours goes into a file that replaced the service's.
    if (state.database_problem()) return;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (record_derived_table_digests(conn, state.writer_lock))
            spdlog::info("kept tables' digests recorded in {:.2f} s",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    } catch (const std::exception& e) {
        spdlog::warn("the kept tables' digests were not recorded, the next start after a kill checks every day: {}",
                     e.what());
    }
}

}  // namespace derived_table_check

namespace derived_table_check {

// Between records while the service runs: after a kill, the check reads what changed since
// the last record, so a long session is recorded again now and then when anything wrote.
constexpr std::chrono::minutes kDigestRecordInterval{10};
constexpr std::chrono::minutes kFirstRecordAfterCleanStart{1};

namespace {

// The processors this process may run on: fewer than the machine has when it is bound to
// some of them (a container's share, taskset).
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The check's connections keep what their statements set aside (the rows they compare and
// group, the fills' own) in files, and small page caches, which also bound what each sort
// holds in memory: every worker holding them in memory took the start's peak past twice
// that of a normal start.
constexpr unsigned kMostCheckWorkers = 4;
// A check with nothing to fill keeps only its comparisons' rows: a few more workers fit in
// the same memory, and the check after a kill ends that much sooner.
constexpr unsigned kMostCheckWorkersWithoutFills = 6;

bool some_kept_table_awaits_fill(const db::Connection& conn) {
    for (const DerivedTableCheck& check : derived_table_checks())
        if (derived_table_awaits_fill(conn, check.table)) return true;
    return false;
}
constexpr std::string_view kCheckConnectionSql = "PRAGMA temp_store = FILE; PRAGMA cache_size = -1024;";

// The check after the start, a few tries when the file stays busy; its connection once it
// passed, none when every try failed (the readers stay on the source tables then).
// `checked` tells whether it checked, or found every kept table trusted.
std::unique_ptr<db::Connection> check_after_start(AppState& state, bool& checked) {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        try {
            // Never a connection of its own to a file that replaced the service's.
            state.ensure_database_is_ours();
            auto conn = std::make_unique<db::Connection>(state.db_path, db::Connection::Open::existing);
            conn->exec(kConnectionInitSql);
            conn->exec(kCheckConnectionSql);
            // Every core but one, which stays free for the requests that come in meanwhile, up
            // to a few: each connection holds the file's schema (megabytes of triggers) and a
            // page cache of its own, and more workers took the start's memory peak past 150 MB.
            const unsigned most = some_kept_table_awaits_fill(*conn) ? kMostCheckWorkers : kMostCheckWorkersWithoutFills;
            const unsigned workers = std::clamp(usable_cores(), 3u, most + 1) - 1;
            const DerivedCheckConnections open = [&state] {
                state.ensure_database_is_ours();
                auto own = std::make_unique<db::Connection>(state.db_path, db::Connection::Open::existing);
                own->exec(kConnectionInitSql);
                own->exec(kCheckConnectionSql);
                return own;
            };
            if (every_derived_table_trusted(*conn)) {
                spdlog::info("kept tables trusted as the last clean stop left them: no check needed");
            } else {
                checked = true;
                const auto started = std::chrono::steady_clock::now();
                const std::vector<DerivedTableRepair> repairs =
                    check_derived_tables(*conn, state.writer_lock, workers, open);
                const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (derived_tables_rebuilt(repairs))
                    spdlog::warn("{}; checked in {:.2f} s", derived_table_repair_line(repairs), took);
                else
                    spdlog::info("{}; checked in {:.2f} s", derived_table_repair_line(repairs), took);
            }
            return conn;
        } catch (const std::exception& e) {
            spdlog::warn("the check of the kept tables failed (attempt {} of {}), lists and reports read the "
                         "source tables: {}",
                         attempt, kAttempts, e.what());
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    return nullptr;
}

}  // namespace derived_table_check

void start_derived_table_check(std::shared_ptr<AppState> state) {
    // Holds the state only while it works, so that the service's end is not held up by it.
    std::thread worker([weak = std::weak_ptr<AppState>(state)] {
        using namespace derived_table_check;
        std::unique_ptr<db::Connection> conn;
        std::int64_t recorded_at = 0;
        bool checked = false;
        if (const std::shared_ptr<AppState> state = weak.lock()) conn = check_after_start(*state, checked);
        if (!conn) return;
        // After a clean stop the digests only spare a later check after a kill what the last
        // session wrote since its last record. Reading them takes seconds on a large book,
        // which on a machine of two cores would come out of the user's first requests.
        if (!checked) std::this_thread::sleep_for(kFirstRecordAfterCleanStart);
        if (const std::shared_ptr<AppState> state = weak.lock()) {
            try {
                recorded_at = data_version(*conn);
                record_digests(*conn, *state);
            } catch (const std::exception& e) {
                spdlog::warn("the kept tables' digests were not recorded: {}", e.what());
            }
            // The check's page caches and rows: a fresh start need not hold them.
            return_freed_memory();
        } else {
            return;
        }
        while (conn) {
            std::this_thread::sleep_for(kDigestRecordInterval);
            try {
                // Another connection's commit changes it; the record's own does not.
                const std::int64_t version = data_version(*conn);
                if (version == recorded_at) continue;
                const std::shared_ptr<AppState> state = weak.lock();
                if (!state) return;
                recorded_at = version;
                record_digests(*conn, *state);
            } catch (const std::exception& e) {
                spdlog::warn("the kept tables' digests were not recorded: {}", e.what());
            }
        }
    });
    worker.detach();
}

}  // namespace corvane
