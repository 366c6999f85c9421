#pragma once

#include <string_view>

#include "db/sqlite.h"

namespace corvane {

// The guard of every route whose path names a book: a books row has exactly this id (not
// trimmed, case-sensitive; an archived book passes). Else 404 "BOOK_NOT_FOUND", "book not
// found"; a database failure is the internal "database error: ...". Reads only.
void ensure_book_exists(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
