#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "routes/native_v1/batch_delete/batch_delete_targets.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/runtime_folders.h"

// One batch delete inside the write frame's transaction: every id must exist under the
// target's filter, the conflict report must be clear, then one DELETE and an audit row per
// row. All or nothing: any failure leaves rows, links, audit rows and files as they were.

namespace corvane {

struct BatchDeleteRequest {
    std::optional<std::string> book_id;  // given exactly for book resources
    const BatchDeleteTarget& target;
    std::vector<std::string> ids;
    std::optional<std::string> entry_id;              // attachments only: unlink from this entry
    std::optional<HeldFolder> evidence_dir;  // attachments only: where managed files live
};

// {deleted_count, deleted_ids, resource[, entry_id]}.
nlohmann::json execute_batch_delete(Tx& tx, const BatchDeleteRequest& request);

// 409 "DELETE_CONFLICT" with the report's details.
ApiError batch_delete_conflict_error(std::string_view resource, std::vector<ErrorDetail> details);

// A refused DELETE as the conflict the database's message names, else the internal
// database error.
ApiError batch_delete_database_error(std::string_view resource, const db::DbError& error);

}  // namespace corvane
