#pragma once

// The write frame of administration work that one transaction cannot hold: files removed
// from disk, a checkpoint, a VACUUM. The key, the request hash, the conflict and the replay
// are those of the shared frame; the work runs on the pooled connection in autocommit mode,
// each statement committing as it runs, and the stored answer is inserted after it. Work
// that fails keeps what it did and stores nothing, so a retry runs it again.
#include <functional>
#include <initializer_list>
#include <string>

#include "db/sqlite.h"
#include "state/runtime_folders.h"
#include "http/message.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

// The trimmed Idempotency-Key: tabs and visible ASCII only, not blank. Else 400
// "VALIDATION_FAILED" "Idempotency-Key header is required" at "headers.Idempotency-Key".
std::string idempotency_key(const HeaderList& headers);

// The work checks its caller itself, on the frame's connection.
using AdminWork = std::function<WriteResult(db::Connection& conn)>;

// Holds the writer lock from before the key is read until the answer is built. A stored
// answer is replayed only to a caller holding `replay_scope`, as the shared frame does. The
// work writes into the database and the runtime folders `written`, checked first.
HttpResponse admin_idempotent_write(Request& req, const std::string& scope, Scope replay_scope,
                                    std::initializer_list<RuntimeFolder> written, const AdminWork& work);

}  // namespace corvane
