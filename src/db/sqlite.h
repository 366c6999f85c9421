#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::db {

// A failure reported by SQLite. what() is SQLite's own message text (for a trigger's
// RAISE(ABORT, 'CODE') exactly "CODE"); code() the extended result code.
class DbError : public std::runtime_error {
public:
    DbError(int code, std::string message, int system_error = 0)
        : std::runtime_error(std::move(message)), code_(code), system_error_(system_error) {}
    int code() const { return code_; }
    // The errno of the file call that failed (sqlite3_system_errno), 0 when none is known.
    int system_error() const { return system_error_; }
    bool is_constraint() const { return (code_ & 0xff) == 19; }
    bool is_busy() const { return (code_ & 0xff) == 5 || (code_ & 0xff) == 6; }

private:
    int code_;
    int system_error_;
};

class Connection;

// Told of each failure whose code says the file is damaged or not a database (a corrupt
// index of a virtual table is not the file's), with the handle that met it.
using DamageObserver = void (*)(sqlite3* db, int code);
void set_damage_observer(DamageObserver observer);

// Settings SQLite takes only before it initialises itself; whatever calls into SQLite first
// (a connection, a file layer's look-up) calls this before. Idempotent.
void configure_sqlite_once();

// A prepared statement. Parameters are 1-based, columns 0-based.
class Statement {
public:
    Statement() = default;
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind(int index, const std::optional<std::string_view>& value);
    Statement& bind(int index, const std::optional<int64_t>& value);
    Statement& bind_blob(int index, std::string_view bytes);

    // Binds every argument in order, starting at parameter 1.
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        return bind_from(1, args...);
    }

    // Binds every argument in order, starting at parameter `first`: one row of a statement
    // that inserts several.
    template <typename... Args>
    Statement& bind_from(int first, const Args&... args) {
        int index = first - 1;
        (bind(++index, args), ...);
        return *this;
    }

    // Binds a text that the caller keeps, unchanged, until the statement is reset: SQLite
    // reads it in place instead of copying it. Other values bind as bind() binds them.
    Statement& bind_kept(int index, const std::string& value);
    Statement& bind_kept(int index, const std::optional<std::string>& value);
    Statement& bind_kept(int index, const std::optional<std::string_view>& value);
    template <typename Value>
    Statement& bind_kept(int index, const Value& value) {
        return bind(index, value);
    }
    // bind_from with every text kept by the caller (see bind_kept).
    template <typename... Args>
    Statement& bind_kept_from(int first, const Args&... args) {
        int index = first - 1;
        (bind_kept(++index, args), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when done. Throws DbError.
    bool step();
    // Steps to completion, ignoring rows.
    void run();
    // Resets for another execution and clears the bindings.
    void reset();

    int column_count() const;
    std::string column_name(int col) const;
    bool is_null(int col) const;
    int64_t column_int64(int col) const;
    int column_int(int col) const { return static_cast<int>(column_int64(col)); }
    double column_double(int col) const;
    std::string column_text(int col) const;  // "" for NULL
    std::optional<std::string> column_optional_text(int col) const;
    std::optional<int64_t> column_optional_int64(int col) const;
    // The column's text without a copy, none for NULL; valid until the next step or reset.
    std::optional<std::string_view> column_text_view(int col) const;
    std::string column_blob(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER .. SQLITE_NULL

    sqlite3_stmt* raw() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// One SQLite connection, used by one thread at a time.
class Connection {
public:
    enum class Open { create, existing };
    // Opens read-write, URIs allowed, no per-connection mutex; creates the file unless
    // `existing` is asked for, which fails with SQLITE_CANTOPEN on a missing file.
    explicit Connection(const std::string& path, Open open = Open::create);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without results.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    // A statement prepared once per connection and kept; reset and cleared on each call.
    Statement& cached(std::string_view sql);

    // Convenience: first column of the first row, if any.
    std::optional<std::string> query_text(std::string_view sql);
    std::optional<int64_t> query_int64(std::string_view sql);

    int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    sqlite3* raw() const { return db_; }
    const std::string& path() const { return path_; }
    // The main database's file as SQLite resolved it; empty for a private in-memory one.
    std::string file_name() const;

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

    // Resets every statement of this connection that is still mid-step, so that none
    // keeps a read snapshot or a pending write alive after its user is done.
    void reset_statements() noexcept;

private:
    sqlite3* db_ = nullptr;
    std::string path_;
    std::chrono::steady_clock::time_point opened_at_;
    struct StatementCache;
    std::unique_ptr<StatementCache> cache_;
};

// Rolled back by the destructor unless committed.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    explicit Transaction(Connection& conn, Mode mode = Mode::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    Connection& conn() { return conn_; }

private:
    Connection& conn_;
    bool done_ = false;
};

// A savepoint inside an open transaction, released (kept in the transaction) by release()
// and otherwise rolled back to and released by the destructor: what it wrote goes, what came
// before it stays. Throws DbError.
class Savepoint {
public:
    explicit Savepoint(Connection& conn);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    void release();
    // Undoes what was written since the savepoint; the transaction stays open. Throws
    // DbError, as when SQLite already rolled the whole transaction back.
    void roll_back();

private:
    Connection& conn_;
    bool done_ = false;
};

// Throws DbError when a SQLite call failed.
void check(sqlite3* db, int rc);

// Copies `source`'s main database into a new file at `target` through SQLite's online backup,
// as one self-contained file (rollback journal). Unlike copying the file by path, it never
// opens and closes a descriptor of the live file, which would drop this process's locks on it.
// Throws DbError naming the failure.
void copy_database_into(Connection& source, const std::string& target);

}  // namespace corvane::db
