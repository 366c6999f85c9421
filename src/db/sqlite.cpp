#include "db/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>


namespace corvane::db {

namespace {

// Waits this long on a locked file before the caller's own busy_timeout is set, so that
// the first statements run on a new connection do not fail at once on a busy database.
constexpr int kOpenBusyTimeoutMs = 5000;

[[noreturn]] void throw_misuse(std::string message) { throw DbError(SQLITE_MISUSE, std::move(message)); }

std::atomic<DamageObserver> damage_observer{nullptr};

void report_damage(sqlite3* db, int code) {
    const int primary = code & 0xff;
    if ((primary != SQLITE_CORRUPT || code == SQLITE_CORRUPT_VTAB) && primary != SQLITE_NOTADB) return;
    if (DamageObserver observer = damage_observer.load(std::memory_order_acquire)) observer(db, code);
}

}  // namespace

void set_damage_observer(DamageObserver observer) { damage_observer.store(observer, std::memory_order_release); }

void check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    if (db == nullptr) throw DbError(rc, sqlite3_errstr(rc));
    int code = sqlite3_extended_errcode(db);
    report_damage(db, code);
    // The handle's last error belongs to this call only when the primary codes agree.
    if ((code & 0xff) != (rc & 0xff)) throw DbError(rc, sqlite3_errstr(rc));
    throw DbError(code, sqlite3_errmsg(db), sqlite3_system_errno(db));
}

void copy_database_into(Connection& source, const std::string& target) {
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(dest, sqlite3_close_v2);
    check(dest, rc);
    sqlite3_exec(dest, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source.raw(), "main");
    if (!backup) throw DbError(sqlite3_extended_errcode(dest), sqlite3_errmsg(dest));
    rc = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw DbError(rc, sqlite3_errstr(rc));
    check(dest, finish);
    // The pages carry the live file's WAL flag; the copy opens without a log beside it.
    check(dest, sqlite3_exec(dest, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr));
    check(dest, sqlite3_close(guard.release()));
}

// ---------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& conn, std::string_view sql) : db_(conn.raw()) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    check(db_, rc);
    if (stmt_ == nullptr) throw_misuse("no SQL statement to prepare");
    // A second statement in the text would silently never run; refuse it instead.
    const char* end = sql.data() + sql.size();
    if (tail != nullptr && tail < end) {
        sqlite3_stmt* extra = nullptr;
        rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
        sqlite3_finalize(extra);
        if (rc != SQLITE_OK || extra != nullptr) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            throw_misuse("more than one SQL statement given to prepare");
        }
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
    other.stmt_ = nullptr;
    other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
        other.db_ = nullptr;
    }
    return *this;
}

namespace {

// SQLite marks a bound text as ending in a zero byte only when it measured the text itself.
// Unmarked, the text is copied again to add that byte each time an SQL function reads it
// (the CHECK rules' length(), the triggers' text functions), which for a row of a large entry
// happens dozens of times; so a text without zero bytes of its own is bound measured.
constexpr size_t kCopiedToTerminateUpTo = 256;

bool holds_zero_byte(std::string_view value) { return std::memchr(value.data(), 0, value.size()) != nullptr; }

}  // namespace

Statement& Statement::bind(int index, std::string_view value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    if (value.size() < kCopiedToTerminateUpTo && !holds_zero_byte(value)) {
        char terminated[kCopiedToTerminateUpTo];
        std::memcpy(terminated, value.data(), value.size());
        terminated[value.size()] = '\0';
        check(db_, sqlite3_bind_text(stmt_, index, terminated, -1, SQLITE_TRANSIENT));
        return *this;
    }
    check(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    // A negative length lets SQLite measure the text up to its terminating zero byte.
    const sqlite3_uint64 length = holds_zero_byte(value) ? value.size() : static_cast<sqlite3_uint64>(-1);
    check(db_, sqlite3_bind_text64(stmt_, index, value.c_str(), length, SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_kept(int index, const std::string& value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    const sqlite3_uint64 length = holds_zero_byte(value) ? value.size() : static_cast<sqlite3_uint64>(-1);
    check(db_, sqlite3_bind_text64(stmt_, index, value.c_str(), length, SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_kept(int index, const std::optional<std::string>& value) {
    return value ? bind_kept(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind_kept(int index, const std::optional<std::string_view>& value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    if (!value) return bind(index, nullptr);
    check(db_, sqlite3_bind_text64(stmt_, index, value->data(), value->size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    check(db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    check(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<std::string_view>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    if (stmt_ == nullptr) throw_misuse("bind on an empty statement");
    check(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    if (stmt_ == nullptr) throw_misuse("step on an empty statement");
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const int code = sqlite3_extended_errcode(db_);
    // An attachment's failure is the attached file's.
    const char* sql = sqlite3_sql(stmt_);
    if (!sql || std::strncmp(sql, "ATTACH", 6) != 0) report_damage(db_, code);
    DbError error(code, sqlite3_errmsg(db_));
    // Leave the statement reusable and release whatever it held.
    sqlite3_reset(stmt_);
    throw error;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int col) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
    return name ? std::string(name) : std::string();
}

bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
}

std::optional<std::string_view> Statement::column_text_view(int col) const {
    if (is_null(col)) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    if (text == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Statement::column_optional_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int64(col);
}

std::string Statement::column_blob(int col) const {
    const void* data = sqlite3_column_blob(stmt_, col);
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int Statement::column_type(int col) const { return stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL; }

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::StatementCache {
    // Looked up by the SQL text as a string_view, without making a string of it.
    struct TransparentHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Statement, TransparentHash, std::equal_to<>> statements;
};

// SQLite's memory statistics put one process-wide mutex around every allocation, which the
// server's threads then queue on. Nothing here reads those statistics. The setting only takes
// before SQLite initialises itself, so it is made before the first connection opens.
void configure_sqlite_once() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

Connection::Connection(const std::string& path, Open open)
    : path_(path), opened_at_(std::chrono::steady_clock::now()), cache_(std::make_unique<StatementCache>()) {
    configure_sqlite_once();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      (open == Open::create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        // SQLite's own text does not say which file it could not open.
        if ((code & 0xff) == SQLITE_CANTOPEN) message += ": " + path;
        const int system_error = db_ ? sqlite3_system_errno(db_) : 0;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(code, std::move(message), system_error);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kOpenBusyTimeoutMs);
}

Connection::~Connection() {
    // Cached statements must be finalized before the handle can close.
    cache_.reset();
    sqlite3_close_v2(db_);
}

std::string Connection::file_name() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name ? name : "";
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        report_damage(db_, sqlite3_extended_errcode(db_));
        throw DbError(sqlite3_extended_errcode(db_), std::move(message));
    }
}

Statement& Connection::cached(std::string_view sql) {
    auto& statements = cache_->statements;
    auto it = statements.find(sql);
    if (it == statements.end()) {
        it = statements.emplace(std::string(sql), Statement(*this, sql)).first;
    } else {
        it->second.reset();
    }
    return it->second;
}

std::optional<std::string> Connection::query_text(std::string_view sql) {
    Statement stmt(*this, sql);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_optional_text(0);
}

std::optional<int64_t> Connection::query_int64(std::string_view sql) {
    Statement stmt(*this, sql);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_optional_int64(0);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::reset_statements() noexcept {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db_, stmt)) {
        if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
    }
}

// ---------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
    conn_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    if (done_) return;
    // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
    if (!conn_.in_transaction()) return;
    try {
        conn_.reset_statements();
        conn_.exec("ROLLBACK");
    } catch (...) {
        // Nothing sensible to do from a destructor; the pool discards a connection that
        // comes back still inside a transaction.
    }
}

void Transaction::commit() {
    conn_.exec("COMMIT");
    done_ = true;
}

// ---------------------------------------------------------------------------------------
// Savepoint

Savepoint::Savepoint(Connection& conn) : conn_(conn) { conn_.exec("SAVEPOINT write_step"); }

Savepoint::~Savepoint() {
    if (done_ || !conn_.in_transaction()) return;
    try {
        roll_back();
    } catch (...) {
        // The transaction's own end decides then.
    }
}

void Savepoint::release() {
    conn_.exec("RELEASE write_step");
    done_ = true;
}

void Savepoint::roll_back() {
    done_ = true;
    conn_.reset_statements();
    conn_.exec("ROLLBACK TO write_step; RELEASE write_step");
}

}  // namespace corvane::db
