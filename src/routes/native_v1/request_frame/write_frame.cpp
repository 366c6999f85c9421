#include "routes/native_v1/request_frame/write_frame.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <mutex>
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

// The write itself: idempotency record, transaction, work, answer.
HttpResponse run_locked_write(const WriteCall& call, const WriteWork& work, const std::string& key,
                              const std::string& hash) {
    // Released last, after the connection is back in the pool (declared first, destroyed
    // last). Lock order: writer lock, pooled connection, SQLite's write lock.
    std::unique_lock writer(call.state.writer_lock);
    // Nothing is written into, nor answered from, a file that is not the service's own.
    call.state.ensure_database_is_ours();
    db::PooledConnection conn = call.state.connection();

    try {
        if (auto record = load_idempotency_record(*conn, call.scope, key)) {
            if (record->request_hash != hash)
                throw ApiError::conflict("IDEMPOTENCY_CONFLICT", "idempotency key already used with a different payload");
            // A stored answer goes only to a caller who could have had it made.
            call.caller_check(*conn, call.headers, TokenUse::leave);
            return replay_idempotency_record(*record);
        }

        // IMMEDIATE, not DEFERRED: a deferred transaction that reads first and then writes
        // fails at once with SQLITE_BUSY_SNAPSHOT when a read route's last-use update has
        // committed in between. Writers are serialised by the writer lock anyway.
        Tx tx(*conn, call.headers, call.caller_check);
        std::string body_text;
        WriteResult result;
        try {
            db::Transaction transaction(*conn, db::Transaction::Mode::Immediate);
            forget_handed_tax_usage(*conn);
            result = run_write_work([&] { return work(tx); });
            if (!tx.caller_checked()) throw ApiError::internal("write work ended without its caller check");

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
            keep_stale_tax_usage_days(*conn);
            try {
                keep_stale_journal_resource_entries(*conn);
            } catch (const db::DbError& e) {
                throw internal_db(e);
            }
            insert_idempotency_record(*conn, call.book_id, call.scope, key, hash, result.status,
                                      replay_text.empty() ? body_text : replay_text);
            // A read the work left mid-step must not outlive its write.
            conn->reset_statements();
            transaction.commit();
        } catch (...) {
            // The transaction is rolled back by now: undo what the work did outside it.
            tx.run_on_rollback();
            // A write the server failed may have failed for a full disk: the log's own space,
            // returned before the writer lock passes on, lets the next write through without
            // anyone freeing anything else.
            if (is_server_failure(std::current_exception())) call.state.pool->truncate_log_at_once(*conn);
            throw;
        }
        tx.run_after_commit();
        // A file replaced while the write ran holds none of it at its path: no success then.
        call.state.ensure_database_is_ours();

        HttpResponse response;
        response.status = result.status;
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = std::move(body_text);
        return response;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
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

HttpResponse idempotent_json_write(Request& req, std::string scope, Scope required_scope, const WriteWork& work) {
    return run_idempotent_write(
        {req.app(), req.headers, std::move(scope), request_payload(req), path_book_id(req), scope_check(required_scope)},
        work);
}

HttpResponse idempotent_control_json_write(Request& req, std::string scope, CallerCheck caller_check,
                                           const ControlWriteWork& work) {
    return run_idempotent_write(
        {req.app(), req.headers, std::move(scope), request_payload(req), std::nullopt, std::move(caller_check)},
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
