#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/lists/sql_values.h"

// The read side of the audit log: GET /v1/books/{book_id}/audit-log, paged by keyset on
// (performed_at, id) within the chain's snapshot. The handler list_audit_log is declared
// with the route table's handlers.

namespace corvane {

// The query of the audit-log list (also read by the close-run list).
struct AuditLogQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> page_mode;
    std::optional<std::string> search;
    std::optional<std::string> action;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> performed_by;
    std::optional<std::string> event_id;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
};

// HttpRejection 400 for a limit that is not an unsigned integer or a repeated parameter.
AuditLogQuery read_audit_log_query(std::string_view raw_query);

// Trimmed and present only when not blank; all but the search ASCII-lower-cased.
struct AuditLogFilters {
    std::optional<std::string> search;
    std::optional<std::string> action;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> performed_by;
    std::optional<std::string> event_id;
};

AuditLogFilters resolve_audit_log_filters(const AuditLogQuery& query);

// True for descending. "sort_by must be performed_at" at "sort_by" (checked first),
// "sort_dir must be asc or desc" at "sort_dir".
bool resolve_audit_log_sort_direction(const AuditLogQuery& query);

// The WHERE condition of the book's rows up to the snapshot under the filters, and after
// the position when both of its parts are given.
SqlCondition build_audit_log_where_clause(std::string_view book_id, std::string_view snapshot,
                                          const AuditLogFilters& filters,
                                          const std::optional<std::string>& last_timestamp,
                                          const std::optional<std::string>& last_id, bool descending);

// The audit event of one audit_log row; the stored JSON states stay texts.
nlohmann::json audit_log_to_json(const SqlRow& row);

// The cursor's total, or the count of the chain without a position, stored into the state.
std::uint64_t resolve_cursor_total_count(db::Connection& conn, CursorPageState& state, std::string_view book_id,
                                         const AuditLogFilters& filters);

// One page of the book's audit log, after the scope and book checks: the list envelope.
nlohmann::json audit_log_page(db::Connection& conn, std::string_view book_id, const AuditLogQuery& query);

}  // namespace corvane
