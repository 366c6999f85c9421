#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/native_v1/batch_delete/batch_delete_targets.h"

// Why rows of a batch cannot go, worked out before anything is deleted: rows of any table
// still pointing at them through a restricting foreign key (read from the live schema on
// every call), posted or reversed journal entries, and documents tied to such entries.

namespace corvane {

// One detail per blocked id, in request order: at "ids[i]", code "DELETE_CONFLICT", the
// row's label and identifier and its sorted reasons. Empty when every row may go. Reads only;
// a database failure is the internal "database error: ...".
std::vector<ErrorDetail> collect_batch_delete_conflict_details(db::Connection& conn,
                                                               const std::optional<std::string>& book_id,
                                                               const BatchDeleteTarget& target,
                                                               const std::vector<std::string>& ids);

// The label of a referencing table in a reason ("Journal Entry Lines").
std::string batch_delete_table_label(std::string_view table);

// A row's identifier as shown: at most 72 characters, longer ones cut and ended with "...".
std::string shortened_batch_delete_identifier(std::string_view identifier);

}  // namespace corvane
