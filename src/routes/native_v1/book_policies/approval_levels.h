#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"

// What a book's approval level does to requests already open. (Reading a level from input
// and the level of a new book live with the book record, books/book_records.h.)

namespace corvane {

// Expires the book's pending and approved requests whose action the level now approves
// by itself, each with one "expired" event by "system" / "approval-normalizer"; returns
// how many. Runs in the caller's transaction. Throws ApiError::internal whose message
// names the failing step ("failed to query approval requests for book <id>", ...).
std::int64_t expire_obsolete_approval_requests_for_book_in_db(db::Connection& conn, std::string_view book_id,
                                                              std::string_view approval_level);

}  // namespace corvane
