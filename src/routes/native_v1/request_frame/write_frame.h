#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/request_frame/auth.h"

// The one write protocol. Under the process-wide writer lock: the lookup of (scope, key);
// a repeated request is answered from its record and runs nothing; otherwise the work runs
// and its answer is recorded with it. Any failure rolls the work back and records nothing,
// so the same request may be retried with the same key.
//
// Writes share commits (state/writer_lock.h): the work and its record run in a transaction
// that the writes queued behind one another share, each after the first in a savepoint of it,
// and the last of them commits it with one full sync. A write is answered only after the
// commit that holds it: a 201 is on the disk. A failed work rolls back alone (the first the
// whole transaction, which nobody joined yet) and is answered at once, the others stay; a
// failure that ends the whole transaction (a full disk, an I/O error) or a failed commit
// fails every member not yet answered, each running its on_rollback hooks.
// A repeated key of a group not yet committed is answered once the group is. A write that
// must not share (large, or one that works on files and folders at length) first commits
// the open group and then runs alone; its on_rollback hooks run before the lock passes on.
// A write that changes anything outside the database (a state file, evidence files, folders)
// either runs alone or undoes that change in an on_rollback hook, so that nothing answered as
// failed is left changed. A write whose commit returned is answered with its own answer
// unless the file at the database's path is proven not to hold it (replaced or removed).

namespace corvane {

class AppState;

// What a write's work answers: the status and the JSON body.
struct WriteResult {
    int status = 200;
    nlohmann::json body;
    // The body kept for replays when it must differ from the first answer: a secret is
    // shown once and never stored.
    std::optional<nlohmann::json> replay_body;
    // The body already written as write_json_text writes it; `body` is then not read.
    std::optional<std::string> body_text;
};

struct Ok : WriteResult {
    explicit Ok(nlohmann::json value) : WriteResult{200, std::move(value), std::nullopt, std::nullopt} {}
};

struct Created : WriteResult {
    explicit Created(nlohmann::json value) : WriteResult{201, std::move(value), std::nullopt, std::nullopt} {}
};

// The check a route's caller must pass. The work runs it where its route orders it
// (Tx::ensure_caller); a stored answer is replayed only to a caller who passes it too,
// then without recording the token's use.
using CallerCheck = std::function<void(db::Connection&, const HeaderList&, TokenUse)>;

// The caller check of nearly every write: ensure_scope with the route's scope.
CallerCheck scope_check(Scope scope);

// What the work of a write holds: the connection inside the frame's transaction. It
// converts to db::Connection&, so services take a connection and serve reads and writes.
class Tx {
public:
    Tx(db::Connection& conn, const HeaderList& headers, const CallerCheck& caller_check)
        : conn_(conn), headers_(headers), caller_check_(caller_check) {}
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    operator db::Connection&() { return conn_; }
    db::Connection& conn() { return conn_; }
    const HeaderList& headers() const { return headers_; }

    // Runs the route's caller check given to the frame. Every work calls it, at the point
    // its route puts the check (after the book check on most book routes); a work that
    // ends without it fails with an internal error, and nothing is committed.
    void ensure_caller();
    bool caller_checked() const { return caller_checked_; }

    // Work outside the database that must follow the transaction's outcome, such as the
    // files of managed evidence. after_commit runs once the commit succeeded (a failure is
    // logged and leaves the answer unchanged); on_rollback runs when the write ends
    // without a commit, whatever the cause.
    void after_commit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }
    void on_rollback(std::function<void()> fn) { on_rollback_.push_back(std::move(fn)); }
    // Run by the frame: each hook once, in the order given, failures logged.
    void run_after_commit() noexcept;
    void run_on_rollback() noexcept;

private:
    db::Connection& conn_;
    const HeaderList& headers_;
    const CallerCheck& caller_check_;
    bool caller_checked_ = false;
    std::vector<std::function<void()>> after_commit_;
    std::vector<std::function<void()>> on_rollback_;
};

using WriteWork = std::function<WriteResult(Tx&)>;
// The work of the /api token routes, which also receives the request headers.
using ControlWriteWork = std::function<WriteResult(Tx&, const HeaderList&)>;

// Whether a write may share its commit with others, or runs alone.
enum class CommitSharing { shared, alone };

// One write in full. book_id is only stored in the record.
struct WriteCall {
    AppState& state;
    const HeaderList& headers;
    std::string scope;                // method, blank, the path with its parameters filled in
    const nlohmann::json& payload;    // hashed; the work reads the payload on its own
    std::optional<std::string> book_id;
    CallerCheck caller_check;
    CommitSharing sharing = CommitSharing::shared;
};

// The stored answer of a (scope, key), as every write frame looks it up, replays it and
// records it.
struct IdempotencyRecord {
    std::string request_hash;
    std::int64_t status_code;
    std::string response_blob;
};
std::optional<IdempotencyRecord> load_idempotency_record(db::Connection& conn, const std::string& scope,
                                                         const std::string& key);
// The stored status and body; 500 when either no longer reads.
HttpResponse replay_idempotency_record(const IdempotencyRecord& record);
// Throws db::DbError, or ApiError on a clock before 1970.
void insert_idempotency_record(db::Connection& conn, const std::optional<std::string>& book_id,
                               const std::string& scope, const std::string& key, const std::string& hash, int status,
                               const std::string& body_text);

// Runs a write's work: its ApiError passes unchanged, anything else it throws becomes an
// internal error here, while a transaction is still there to be rolled back.
WriteResult run_write_work(const std::function<WriteResult()>& work);

// Throws ApiError: the frame's own failures, or the work's error unchanged; an unexpected
// exception of the work becomes an internal error. The writer lock and the connection
// are released on every path.
HttpResponse run_idempotent_write(const WriteCall& call, const WriteWork& work);

// The write of a route: the payload is the request's JSON body ({} without one), the
// book id its {book_id} path parameter when it has one.
//   return idempotent_json_write(req, "POST /v1/books/" + book_id + "/widgets", Scope::post,
//       [&](Tx& tx) {
//           ensure_book_exists(tx, book_id);
//           tx.ensure_caller();
//           return Created(widget_to_json(insert_widget(tx, book_id, read_widget_payload(req.json()))));
//       });
// A body of kAloneFromBodyBytes or more (as received, Request::body_bytes) runs alone whatever
// `sharing` says: a large write (a thousand-line entry switches its connection's triggers off)
// commits the group of the writes before it ahead of its own work, so it holds neither their
// answers nor those of the small ones behind it, nor shares their transaction.
inline constexpr std::size_t kAloneFromBodyBytes = 64 * 1024;
HttpResponse idempotent_json_write(Request& req, std::string scope, Scope required_scope, const WriteWork& work,
                                   CommitSharing sharing = CommitSharing::shared);

// The same frame for the /api token routes, whose caller check is their own.
HttpResponse idempotent_control_json_write(Request& req, std::string scope, CallerCheck caller_check,
                                           const ControlWriteWork& work);

// The JSON body a write hashes: the parsed body, or the empty object when there is none.
const nlohmann::json& request_payload(const Request& req);
// The payload moved out of the request, for work that keeps a copy of it anyway: the frame
// has hashed it before the work runs, and a large document is then held once.
nlohmann::json take_request_payload(Request& req);

// Status and JSON body written compactly with object keys in byte order.
HttpResponse json_body_response(int status, const nlohmann::json& body);
// The same for a body already written that way.
HttpResponse json_text_response(int status, std::string text);

}  // namespace corvane
