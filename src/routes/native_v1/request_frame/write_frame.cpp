#include "routes/native_v1/request_frame/write_frame.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_hash.h"
#include "routes/native_v1/tax_postings/tax_usage.h"
#include "state/journal_resource_list_counts.h"
#include "state/app_state.h"
#include "state/timestamps.h"
#include "text/json_reader.h"

namespace corvane {

std::optional<IdempotencyRecord> load_idempotency_record(db::Connection& conn, const std::string& scope,
                                                         const std::string& key) {
    auto& select = conn.cached(R"(
        SELECT request_hash, status_code, response_blob
        FROM idempotency_keys
        WHERE scope = ?1 AND idempotency_key = ?2)");
    select.bind_all(scope, key);
    if (!select.step()) return std::nullopt;
    IdempotencyRecord record{select.column_text(0), select.column_int64(1), select.column_text(2)};
    select.reset();
    return record;
}

void insert_idempotency_record(db::Connection& conn, const std::optional<std::string>& book_id,
                               const std::string& scope, const std::string& key, const std::string& hash, int status,
                               const std::string& body_text) {
    std::string now;
    try {
        now = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
    auto& insert = conn.cached(R"(
        INSERT INTO idempotency_keys (
            id, book_id, scope, idempotency_key, request_hash,
            status_code, response_blob, created_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))");
    // The answer of a large document is megabytes: SQLite reads it in place.
    const std::string id = crypto::uuid_v4();
    insert.bind_kept_from(1, id, book_id, scope, key, hash, static_cast<std::int64_t>(status), body_text, now);
    insert.run();
    insert.reset();
}

HttpResponse replay_idempotency_record(const IdempotencyRecord& record) {
    if (record.status_code < 100 || record.status_code > 999)
        throw ApiError::internal("invalid stored status code: invalid status code");
    std::string reason;
    std::optional<nlohmann::json> body = parse_stored_json(record.response_blob, &reason);
    if (!body) throw stored_replay_error(std::runtime_error(reason));
    return json_body_response(static_cast<int>(record.status_code), *body);
}

namespace {

std::optional<std::string> path_book_id(const Request& req) {
    for (const auto& [name, value] : req.params)
        if (name == "book_id") return value;
    return std::nullopt;
}

void run_hooks(std::vector<std::function<void()>>& hooks, const char* when) noexcept {
    std::vector<std::function<void()>> pending = std::move(hooks);
    hooks.clear();
    for (auto& hook : pending) {
        try {
            hook();
        } catch (const std::exception& e) {
            spdlog::error("write hook {} failed: {}", when, e.what());
        } catch (...) {
            spdlog::error("write hook {} failed with an unknown exception", when);
        }
    }
}

// A 500 of any kind: a database or file failure, or something unexpected.
bool is_server_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& e) {
        return e.status() >= 500;
    } catch (const HttpRejection&) {
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace

WriteResult run_write_work(const std::function<WriteResult()>& work) {
    try {
        return work();
    } catch (const ApiError&) {
        throw;
    } catch (const HttpRejection&) {
        throw;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    } catch (const std::exception& e) {
        spdlog::error("write work failed: {}", e.what());
        throw ApiError::internal(e.what());
    } catch (...) {
        spdlog::error("write work failed with an unknown exception");
        throw ApiError::internal("unexpected failure");
    }
}

void Tx::ensure_caller() {
    caller_check_(conn_, headers_, TokenUse::record);
    caller_checked_ = true;
}

void Tx::run_after_commit() noexcept { run_hooks(after_commit_, "after commit"); }

void Tx::run_on_rollback() noexcept { run_hooks(on_rollback_, "on rollback"); }

CallerCheck scope_check(Scope scope) {
    return [scope](db::Connection& conn, const HeaderList& headers, TokenUse use) {
        ensure_scope(conn, headers, scope, use);
    };
}

namespace {

// Releases the writer lock at the end of a write's turn, committing the open group unless
// another writer comes to join it.
struct PassOn {
    WriterLock& lock;
    ~PassOn() { lock.pass_on(); }
};

std::string group_key(const std::string& scope, const std::string& key) { return scope + '\n' + key; }

// The failure of a group as each of its members answers it.
[[noreturn]] void fail_with_group(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError&) {
        throw;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    } catch (const std::exception& e) {
        throw ApiError::internal(e.what());
    } catch (...) {
        throw ApiError::internal("unexpected failure");
    }
}

// The work and its record. A member that joins others runs in a savepoint of the group's
// transaction, and its failure rolls back to it. The group's first member runs without one:
// a savepoint open from the start makes SQLite keep a copy of every page the work changes,
// and the transaction holds nothing else for the first member's failure to spare. A failure
// is rethrown; one that ended the whole transaction fails the group.
std::string run_member_work(const WriteCall& call, const WriteWork& work, Tx& tx, CommitGroup& group,
                            const std::string& key, const std::string& hash, int& status) {
    db::Connection& conn = *group.conn;
    std::optional<db::Savepoint> step;
    if (group.members > 0) step.emplace(conn);
    try {
        forget_handed_tax_usage(conn);
        WriteResult result = run_write_work([&] { return work(tx); });
        if (!tx.caller_checked()) throw ApiError::internal("write work ended without its caller check");

        std::string body_text;
        std::string replay_text;
        try {
            body_text = result.body_text ? std::move(*result.body_text) : write_json_text(result.body);
            if (result.replay_body) replay_text = write_json_text(*result.replay_body);
        } catch (const JsonWriteError& e) {
            throw json_error_to_internal(e);
        }
        // The answer is text from here on; a large document's tree need not wait for the commit.
        result.body = nlohmann::json();
        result.replay_body.reset();
        // Kept tax usage the write made stale is worked out before anyone reads it.
        keep_stale_tax_usage_days(conn);
        try {
            keep_stale_journal_resource_entries(conn);
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        insert_idempotency_record(conn, call.book_id, call.scope, key, hash, result.status,
                                  replay_text.empty() ? body_text : replay_text);
        // A read the work left mid-step must not outlive its write.
        conn.reset_statements();
        if (step) step->release();
        status = result.status;
        return body_text;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // SQLite rolls the whole transaction back on some errors (a full disk, an I/O error):
        // the work of every member went with it.
        bool whole_rolled_back = !conn.in_transaction();
        if (step) {
            try {
                step->roll_back();
            } catch (...) {
                whole_rolled_back = true;
            }
        } else {
            // Rolls back the whole transaction: the first member's work is all it holds.
            group.transaction.reset();
        }
        // Undo what the work did outside the database.
        tx.run_on_rollback();
        // A write the server failed may have failed for a full disk: the log's own space,
        // returned before the writer lock passes on, lets the next write through without
        // anyone freeing anything else. The other members are committed first (or fail).
        // A first member's group has no transaction left to join: it is settled too.
        const bool server_failure = is_server_failure(failure);
        if (whole_rolled_back)
            call.state.writer_lock.settle_open(failure, true);
        else if (server_failure || !step)
            call.state.writer_lock.settle_open(nullptr, server_failure);
        throw;
    }
}

// The write itself: idempotency record, shared transaction, work, answer.
HttpResponse run_locked_write(const WriteCall& call, const WriteWork& work, const std::string& key,
                              const std::string& hash) {
    WriterLock& writer = call.state.writer_lock;
    std::shared_ptr<CommitGroup> group;
    // The write's own work, or none for a repeated key of the open group.
    std::optional<Tx> tx;
    HttpResponse response;
    std::exception_ptr refusal;  // a repeated key's answer when it is an error
    {
        // Lock order: writer lock, pooled connection, SQLite's write lock.
        writer.lock_to_join();
        PassOn turn{writer};
        if (call.sharing == CommitSharing::alone) writer.settle_open();
        // Nothing is written into, nor answered from, a file that is not the service's own.
        call.state.ensure_database_is_ours();
        try {
            group = writer.join([&] { return call.state.connection(); },
                                [pool = call.state.pool](db::Connection& conn) { pool->truncate_log_at_once(conn); });
            db::Connection& conn = *group->conn;
            if (auto record = load_idempotency_record(conn, call.scope, key)) {
                const bool unsettled = group->keys.contains(group_key(call.scope, key));
                try {
                    if (record->request_hash != hash)
                        throw ApiError::conflict("IDEMPOTENCY_CONFLICT",
                                                 "idempotency key already used with a different payload");
                    // A stored answer goes only to a caller who could have had it made.
                    call.caller_check(conn, call.headers, TokenUse::leave);
                    response = replay_idempotency_record(*record);
                } catch (...) {
                    if (!unsettled) throw;
                    refusal = std::current_exception();
                }
                // A record of the open group is not on the disk yet: its answer waits for the commit.
                if (!unsettled) return response;
            } else {
                tx.emplace(conn, call.headers, call.caller_check);
                int status = 200;
                std::string body_text = run_member_work(call, work, *tx, *group, key, hash, status);
                ++group->members;
                group->keys.insert(group_key(call.scope, key));
                if (call.sharing == CommitSharing::alone) {
                    writer.settle_open();
                    // Undone while the lock is still held: no later write sees, or is undone
                    // with, what this one did outside the database.
                    if (std::exception_ptr failure = writer.wait_settled(*group)) {
                        tx->run_on_rollback();
                        fail_with_group(failure);
                    }
                }
                response.status = status;
                response.headers.emplace_back("Content-Type", "application/json");
                response.body = std::move(body_text);
            }
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
    }
    if (std::exception_ptr failure = writer.wait_settled(*group)) {
        if (tx) tx->run_on_rollback();
        fail_with_group(failure);
    }
    if (refusal) std::rethrow_exception(refusal);
    if (tx) {
        tx->run_after_commit();
        // A file replaced while the write ran holds none of it at its path: no success then.
        // A check that cannot be made does not undo a commit that returned.
        call.state.ensure_database_holds_commit();
    }
    return response;
}

}  // namespace

HttpResponse run_idempotent_write(const WriteCall& call, const WriteWork& work) {
    // The key and the hash depend on the request alone: taken before the lock that
    // serialises every write, so that writers queue only for the database work.
    auto key = header_text(call.headers, "Idempotency-Key");
    if (!key) throw validation_failed("Idempotency-Key header is required", "headers.Idempotency-Key");
    const std::string hash = scoped_request_hash(call.scope, call.payload);
    return run_locked_write(call, work, *key, hash);
}

HttpResponse idempotent_json_write(Request& req, std::string scope, Scope required_scope, const WriteWork& work,
                                   CommitSharing sharing) {
    // By the size received: the text itself is gone once parsed.
    if (std::max(req.body.size(), req.body_bytes) >= kAloneFromBodyBytes) sharing = CommitSharing::alone;
    return run_idempotent_write({req.app(), req.headers, std::move(scope), request_payload(req), path_book_id(req),
                                 scope_check(required_scope), sharing},
                                work);
}

HttpResponse idempotent_control_json_write(Request& req, std::string scope, CallerCheck caller_check,
                                           const ControlWriteWork& work) {
    return run_idempotent_write({req.app(), req.headers, std::move(scope), request_payload(req), std::nullopt,
                                 std::move(caller_check), CommitSharing::shared},
                                [&](Tx& tx) { return work(tx, req.headers); });
}

nlohmann::json take_request_payload(Request& req) {
    if (!req.has_json()) return nlohmann::json::object();
    nlohmann::json payload = std::move(*req.json_body);
    req.json_body.reset();
    return payload;
}

const nlohmann::json& request_payload(const Request& req) {
    static const nlohmann::json empty = nlohmann::json::object();
    return req.has_json() ? req.json() : empty;
}

HttpResponse json_body_response(int status, const nlohmann::json& body) {
    std::string text;
    try {
        text = write_json_text(body);
    } catch (const JsonWriteError& e) {
        throw json_error_to_internal(e);
    }
    return json_text_response(status, std::move(text));
}

HttpResponse json_text_response(int status, std::string text) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(text);
    return response;
}

}  // namespace corvane
