#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"

// The read routes of journal entries: the paged list (list_entries), one entry by id
// (get_entry) and one entry by document number (get_document_entry), declared in
// routes/handlers.h. Reads only, on one pooled connection, without the writer lock.

namespace corvane {

// The list's query: the shared paging parameters plus the status filter.
struct EntryListQuery {
    CursorPageQuery page;
    std::optional<std::string> status;
};

// Unknown keys ignored; a known key twice or a bad limit is the HTTP layer's rejection.
EntryListQuery read_entry_list_query(std::string_view raw_query);

// Absent or blank: no filter. Else trimmed and lower-cased, one of "draft", "posted",
// "reversed"; anything else 400 "VALIDATION_FAILED" "status must be draft, posted, or
// reversed" at "status".
std::optional<std::string> resolve_entry_status_filter(const std::optional<std::string>& status);

// The list description: sort fields created_at, posting_date, document_number, entry_no,
// status, source_type, source_ref; created_at the default and the snapshot field.
const ResourceListSpec& entry_list_spec();

// One page of the book's entries as JournalEntry resources, exactly as the list layer
// would cut it from every entry built in full: search, filters, sorting and the cursor
// follow its rules. The entries are read once as plain records and only the page's
// entries are built; the creation-time order without search or filters is a keyset read
// whose entries are written as text straight from their rows. The answer is the page's
// JSON text as write_json_text writes it.
// Oldest created_at first by default; entries created after a chain's first page stay
// out of it.
// A search looks at the entries' kept search texts, and reads in full the few entries that
// have none. Reading the kept texts, and the lines of entries without one, takes one seek
// per entry or one pass over the file: by default the second when the list holds a fair
// share of the file's entries. per_entry and one_pass force one way and read the lines of
// every entry without a kept text, however many there are.
enum class EntrySearchLines { by_share, per_entry, one_pass };
std::string list_book_entries_page(db::Connection& conn, std::string_view book_id, const EntryListQuery& query,
                                   EntrySearchLines search_lines = EntrySearchLines::by_share);

// The id of the book's entry carrying exactly this document number (any status); 404
// "ENTRY_NOT_FOUND" "entry not found".
std::string find_entry_id_by_document_number(db::Connection& conn, std::string_view book_id,
                                             std::string_view document_number);

}  // namespace corvane
