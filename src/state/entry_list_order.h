#pragma once

#include <string_view>

#include "db/sqlite.h"

// The entry list sorted by document number, as SQL can give it. The list compares two
// document numbers as decimals when both read as one, else as texts trimmed of white space
// and lower-cased in A to Z, byte by byte, and breaks ties by id. SQL walks an index in the
// order of kEntryDocumentOrderKey, then id: the same order for every document number that
// is NULL, blank, or starts and ends with a printed ASCII character (so that trimming
// spaces trims all the list trims) and holds a character no decimal can hold. Entries
// whose number is none of these match kEntryDocumentOrderUnsure, which an index of its own
// finds at once; a book holding any is sorted the list's own way.

namespace corvane {

inline constexpr std::string_view kEntryDocumentOrderKey = "trim(document_number) COLLATE NOCASE";

inline constexpr std::string_view kEntryDocumentOrderUnsure =
    "document_number IS NOT NULL AND trim(document_number) <> '' AND NOT ("
    "substr(CAST(trim(document_number) AS BLOB), 1, 1) BETWEEN X'21' AND X'7E' AND "
    "substr(CAST(trim(document_number) AS BLOB), -1, 1) BETWEEN X'21' AND X'7E' AND "
    "trim(trim(document_number), '0123456789._+-') <> '')";

// Creates both indexes when missing, so older files get them. Failures are StartupErrors.
void ensure_entry_list_order_indexes(db::Connection& conn);

}  // namespace corvane
