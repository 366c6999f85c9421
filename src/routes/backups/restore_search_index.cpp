#include "routes/backups/restore_search_index.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "crypto/crypto.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/restore_working_file.h"
#include "state/search_index.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSearchBuildSchema = "restore_search";
constexpr const char* kFullTextBuildSchema = "restore_search_text";

// The live file's full-text table and the tables that hold its data.
constexpr const char* kFullTextTable = "global_search_index_fts";

bool derived_from_live_rows(const SearchIndexFill& fill) { return fill.source == "companies" || fill.source == "books"; }

std::optional<std::string> stored_sql(db::Connection& conn, const std::string& schema, const char* type,
                                      const std::string& name) {
    auto select = conn.prepare("SELECT sql FROM " + schema + ".sqlite_master WHERE type = ?1 AND name = ?2");
    select.bind_all(type, name);
    if (!select.step()) return std::nullopt;
    return select.column_optional_text(0);
}

std::vector<std::string> full_text_data_tables(db::Connection& conn, const std::string& schema) {
    std::vector<std::string> names;
    auto select = conn.prepare("SELECT name FROM " + schema +
                               ".sqlite_master WHERE type = 'table' AND name LIKE 'global\\_search\\_index\\_fts\\_%' "
                               "ESCAPE '\\' ORDER BY name");
    while (select.step()) names.push_back(select.column_text(0));
    return names;
}

// Writing the full-text table's data tables directly is refused in defensive mode, which
// guards against such data from elsewhere; these are filled only from our own build.
class DefensiveOff {
public:
    explicit DefensiveOff(db::Connection& conn) : conn_(conn) {
        sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &before_);
        sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    }
    ~DefensiveOff() { sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_DEFENSIVE, before_, nullptr); }
    DefensiveOff(const DefensiveOff&) = delete;
    DefensiveOff& operator=(const DefensiveOff&) = delete;

private:
    db::Connection& conn_;
    int before_ = 1;
};

}  // namespace

std::unique_ptr<RestoreSearchBuild> RestoreSearchBuild::start(db::Connection& conn, const fs::path& backup_database) {
    const std::string live_file = conn.file_name();
    if (live_file.empty()) return nullptr;
    Definitions definitions;
    try {
        for (const SearchIndexFill& fill : global_search_index_fills()) {
            if (derived_from_live_rows(fill)) continue;
            const std::optional<std::string> live = stored_sql(conn, "main", "table", fill.source);
            if (!live || stored_sql(conn, kRestoreSourceSchema, "table", fill.source) != live) {
                spdlog::info("a restore rebuilds the search index after its copy: the backup holds {} otherwise",
                             fill.source);
                return nullptr;
            }
        }
        definitions.table = stored_sql(conn, "main", "table", "global_search_index").value_or("");
        definitions.full_text = stored_sql(conn, "main", "table", kFullTextTable).value_or("");
        auto indexes = conn.prepare(
            "SELECT sql FROM main.sqlite_master WHERE type = 'index' AND tbl_name = 'global_search_index' "
            "AND sql IS NOT NULL ORDER BY rowid");
        while (indexes.step()) definitions.indexes.push_back(indexes.column_text(0));
    } catch (const db::DbError& e) {
        spdlog::warn("a restore rebuilds the search index after its copy: {}", e.what());
        return nullptr;
    }
    if (definitions.table.empty() || definitions.full_text.empty()) return nullptr;

    std::string name = crypto::uuid_v4();
    std::erase(name, '-');
    std::unique_ptr<RestoreSearchBuild> build(new RestoreSearchBuild(fs::path(live_file).parent_path(),
                                                                     std::string(kRestoreWorkingFilePrefix) + "search-" + name + ".db",
                                                                     backup_database, std::move(definitions)));
    build->thread_ = std::thread([raw = build.get()] { raw->build(); });
    return build;
}

RestoreSearchBuild::RestoreSearchBuild(const fs::path& folder, const std::string& name, fs::path backup,
                                       Definitions definitions)
    : file_(folder, name),
      text_file_(folder, name + "-text.db"),
      backup_(std::move(backup)),
      definitions_(std::move(definitions)) {}

RestoreSearchBuild::~RestoreSearchBuild() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (building_) sqlite3_interrupt(building_);
        if (text_building_) sqlite3_interrupt(text_building_);
    }
    finish_thread();
}

void RestoreSearchBuild::finish_thread() noexcept {
    if (thread_.joinable()) thread_.join();
}

// A connection of the build, open to interruption while registered.
class RestoreSearchBuild::Registered {
public:
    Registered(RestoreSearchBuild& build, sqlite3*& slot, db::Connection& conn) : build_(build), slot_(slot) {
        std::lock_guard lock(build_.mutex_);
        if (build_.cancelled_) throw db::DbError(SQLITE_INTERRUPT, "interrupted");
        slot_ = conn.raw();
    }
    ~Registered() {
        std::lock_guard lock(build_.mutex_);
        slot_ = nullptr;
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    RestoreSearchBuild& build_;
    sqlite3*& slot_;
};

// The index rows of the book tables as the rebuild derives them, read from the backup
// attached as the restore attaches it. The rows are then copied into a second file, where
// a thread of its own fills the full-text table from them in one pass while this one builds
// the table's indexes.
void RestoreSearchBuild::build() noexcept {
    const auto started = std::chrono::steady_clock::now();
    try {
        db::Connection scratch(file_.name());
        const Registered registered(*this, building_, scratch);
        open_restore_working_file(scratch, backup_);
        scratch.exec("BEGIN");
        scratch.exec(definitions_.table);
        for (const SearchIndexFill& fill : global_search_index_fills()) {
            if (derived_from_live_rows(fill)) continue;
            const std::string& statement = fill.statement;
            scratch.exec(statement.substr(0, statement.size() - fill.source.size()) + kRestoreSourceSchema + "." +
                         fill.source);
        }
        scratch.exec("COMMIT");
        {
            // Both tables empty and alike: SQLite copies the records as they are, rowids kept.
            auto attach = scratch.prepare(std::string("ATTACH DATABASE ?1 AS ") + kFullTextBuildSchema);
            attach.bind(1, text_file_.name());
            attach.run();
            scratch.exec("PRAGMA " + std::string(kFullTextBuildSchema) + ".journal_mode = OFF; PRAGMA " +
                         kFullTextBuildSchema + ".synchronous = OFF");
            scratch.exec("BEGIN");
            scratch.exec(create_in_schema(definitions_.table, kFullTextBuildSchema));
            scratch.exec(std::string("INSERT INTO ") + kFullTextBuildSchema + ".global_search_index SELECT * FROM main.global_search_index");
            scratch.exec("COMMIT");
            scratch.exec(std::string("DETACH DATABASE ") + kFullTextBuildSchema);
        }
        steps_.lap("rows");
        text_thread_ = std::thread([this] { build_full_text(); });
        scratch.exec("BEGIN");
        for (const std::string& index : definitions_.indexes) scratch.exec(index);
        scratch.exec("COMMIT");
        steps_.lap("indexes");
        text_thread_.join();
        steps_.lap("full text");
        std::lock_guard lock(mutex_);
        if (!text_failure_.empty()) throw db::DbError(SQLITE_ERROR, text_failure_);
        build_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        cancelled_ = true;  // the full-text thread, if still running, stops
        if (text_building_) sqlite3_interrupt(text_building_);
        failure_ = e.what();
    }
    if (text_thread_.joinable()) text_thread_.join();
    ended_ = true;
}

void RestoreSearchBuild::build_full_text() noexcept {
    try {
        db::Connection scratch(text_file_.name());
        const Registered registered(*this, text_building_, scratch);
        open_restore_working_file(scratch, backup_);
        scratch.exec("BEGIN");
        scratch.exec(definitions_.full_text);
        // Built whole without merging on the way, then merged once into a single segment
        // (a third faster, and searches read one list per term); the merge settings go back
        // to SQLite's defaults, which the live table keeps.
        const std::string command = std::string("INSERT INTO ") + kFullTextTable + " (" + kFullTextTable;
        scratch.exec(command + ", rank) VALUES ('automerge', 0)");
        scratch.exec(command + ", rank) VALUES ('crisismerge', 2000)");
        scratch.exec(command + ") VALUES ('rebuild')");
        scratch.exec(command + ") VALUES ('optimize')");
        scratch.exec(command + ", rank) VALUES ('automerge', 4)");
        scratch.exec(command + ", rank) VALUES ('crisismerge', 16)");
        scratch.exec("COMMIT");
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        text_failure_ = e.what();
    }
}

void RestoreSearchBuild::prepare(db::Connection& conn) {
    // The index's own triggers would put each row into the full-text table once more.
    auto select = conn.prepare(
        "SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND tbl_name = 'global_search_index' "
        "AND sql IS NOT NULL ORDER BY rowid");
    std::vector<std::string> names;
    while (select.step()) {
        names.push_back(select.column_text(0));
        triggers_.push_back(select.column_text(1));
    }
    for (const std::string& name : names) conn.exec("DROP TRIGGER main." + name);
    prepared_ = true;
    conn.exec("DELETE FROM main.global_search_index");
    // Made afresh, so that this connection holds nothing of the old full-text data in memory.
    conn.exec(std::string("DROP TABLE main.") + kFullTextTable);
    conn.exec(definitions_.full_text);
}

void RestoreSearchBuild::take(db::Connection& conn) {
    if (taken_ || !prepared_) return;
    const auto waited_from = std::chrono::steady_clock::now();
    finish_thread();
    const auto taken_from = std::chrono::steady_clock::now();
    if (!failure_.empty()) return;
    for (const auto& [file, schema] : {std::pair{&file_, kSearchBuildSchema}, std::pair{&text_file_, kFullTextBuildSchema}}) {
        auto attach = conn.prepare(std::string("ATTACH DATABASE ?1 AS ") + schema);
        attach.bind(1, file->name());
        attach.run();
    }
    const std::vector<std::string> data_tables = full_text_data_tables(conn, "main");
    if (data_tables != full_text_data_tables(conn, kFullTextBuildSchema))
        throw db::DbError(SQLITE_ERROR, "the search index built beside the restore has other full-text tables");
    {
        // Empty tables of the same definitions: SQLite copies the records and index entries
        // as they are, in order.
        DefensiveOff defensive_off(conn);
        for (const std::string& table : data_tables) conn.exec("DELETE FROM main." + table);
        conn.exec(whole_table_copy("main.global_search_index", std::string(kSearchBuildSchema) + ".global_search_index"));
        for (const std::string& table : data_tables)
            conn.exec(whole_table_copy("main." + table, std::string(kFullTextBuildSchema) + "." + table));
    }
    taken_ = true;
    const auto now = std::chrono::steady_clock::now();
    spdlog::info("restore search index: built in {:.2f} s beside the copy ({}), waited for {:.2f} s, taken in {:.2f} s",
                 build_seconds_, steps_.text(), std::chrono::duration<double>(taken_from - waited_from).count(),
                 std::chrono::duration<double>(now - taken_from).count());
}

bool RestoreSearchBuild::finish(db::Connection& conn, const std::string& rebuilt_at) {
    // The companies and books are indexed below from the live tables. Rows of theirs that the
    // restore's own writes indexed meanwhile (a company brought from the backup or made for
    // its books) went in while the index's triggers were set aside, with no full-text row,
    // and would stand twice.
    if (prepared_) conn.exec("DELETE FROM main.global_search_index WHERE entity_type IN ('company', 'book')");
    take(conn);
    for (const std::string& trigger : triggers_) conn.exec(trigger);
    triggers_.clear();
    if (!taken_) {
        if (!failure_.empty())
            spdlog::warn("a restore rebuilds the search index after its copy, its build beside the copy failed: {}",
                         failure_);
        rebuild_global_search_index(conn, rebuilt_at);
        return false;
    }
    for (const SearchIndexFill& fill : global_search_index_fills())
        if (derived_from_live_rows(fill)) conn.exec(fill.statement);
    install_global_search_index_schema(conn);
    fill_global_search_token_counts(conn);
    stamp_global_search_index_rebuilt(conn, rebuilt_at);
    return true;
}

}  // namespace corvane
