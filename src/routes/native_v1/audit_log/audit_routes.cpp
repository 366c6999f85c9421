/*
 * Answers the audit-log list request: the query string becomes an AuditLogQuery, then trimmed
 * filters and a sort direction, then one parameterised SELECT whose rows turn into JSON events.
 * The cursor state links these steps, giving the snapshot and last position to the WHERE clause,
 * the limit to the SELECT and the total to the response. One WHERE builder serves both the page
 * and the count, so the two apply the same filters. Placeholders are positional, so a condition's
 * text and its values must be added together and in order.
 */
#include "routes/native_v1/audit_log/audit_routes.h"

#include <vector>

#include "error/api_error.h"
#include "http/message.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/app_state.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// A blank parameter counts as not given, so "search=%20" filters nothing instead of looking for an
// empty text.
std::optional<std::string> trimmed_parameter(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view text = trim_unicode_view(*value);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Folds the value to match the LOWER(column) comparisons in the WHERE clause. SQLite's built-in
// LOWER also changes ASCII letters only, so both sides leave other letters as they are.
std::optional<std::string> lowered_parameter(const std::optional<std::string>& value) {
    std::optional<std::string> text = trimmed_parameter(value);
    if (text) *text = ascii_lower(*text);
    return text;
}

json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

AuditLogQuery read_audit_log_query(std::string_view raw_query) {
    QueryFields fields(raw_query, {"limit", "cursor", "page_mode", "search", "action", "entity_type", "entity_id",
                                   "performed_by", "event_id", "sort_by", "sort_dir"});
    AuditLogQuery query;
    query.limit = fields.unsigned_integer("limit");
    query.cursor = fields.text("cursor");
    query.page_mode = fields.text("page_mode");
    query.search = fields.text("search");
    query.action = fields.text("action");
    query.entity_type = fields.text("entity_type");
    query.entity_id = fields.text("entity_id");
    query.performed_by = fields.text("performed_by");
    query.event_id = fields.text("event_id");
    query.sort_by = fields.text("sort_by");
    query.sort_dir = fields.text("sort_dir");
    return query;
}

AuditLogFilters resolve_audit_log_filters(const AuditLogQuery& query) {
    return AuditLogFilters{
        trimmed_parameter(query.search),         lowered_parameter(query.action),
        lowered_parameter(query.entity_type),    lowered_parameter(query.entity_id),
        lowered_parameter(query.performed_by),   lowered_parameter(query.event_id),
    };
}

bool resolve_audit_log_sort_direction(const AuditLogQuery& query) {
    std::optional<std::string> sort_by = trimmed_parameter(query.sort_by);
    // The name is accepted in any letter case but changes nothing, as performed_at is the one sort
    // key. It is checked so that a request for another order is refused rather than ignored.
    if (sort_by && !ascii_iequals(*sort_by, "performed_at"))
        throw validation_failed("sort_by must be performed_at", "sort_by");
    std::optional<std::string> sort_dir = lowered_parameter(query.sort_dir);
    // An absent or blank direction means ascending, so the oldest events come first by default.
    if (!sort_dir || *sort_dir == "asc") return false;
    if (*sort_dir == "desc") return true;
    throw validation_failed("sort_dir must be asc or desc", "sort_dir");
}

SqlCondition build_audit_log_where_clause(std::string_view book_id, std::string_view snapshot,
                                          const AuditLogFilters& filters,
                                          const std::optional<std::string>& last_timestamp,
                                          const std::optional<std::string>& last_id, bool descending) {
    std::vector<std::string> parts;
    SqlCondition condition;
    // Adds one condition with its values, which keeps the placeholders and the parameter list in
    // step. The values are copied into strings the condition owns, so it does not depend on the
    // filters or on the local search pattern after this function returns.
    auto add = [&](std::string text, std::initializer_list<std::string_view> values) {
        parts.push_back(std::move(text));
        for (std::string_view value : values) condition.parameters.emplace_back(std::string(value));
    };
    // SQLite seeks the (book_id, performed_at, id) index by one bound on each side and only
    // filters by the OR of the position, so each page states its own bounds plainly;
    // otherwise every page scans the book's rows from the chain's first one. Descending,
    // the position lowers the snapshot bound; ascending, it adds a lower bound.
    const bool continuing = last_timestamp && last_id;
    // With a snapshot of 2024-05-10 and a last row of 2024-05-03, a descending page gets
    // 2024-05-03 as its bound; a first page or an ascending one keeps 2024-05-10. The timestamps
    // are compared as text. The bound stays inclusive because rows sharing the last timestamp may
    // still follow by id.
    const std::string_view upper_bound =
        continuing && descending && *last_timestamp < snapshot ? std::string_view(*last_timestamp) : snapshot;
    add("book_id = ?", {book_id});
    add("performed_at <= ?", {upper_bound});
    if (filters.action) add("LOWER(action) = ?", {*filters.action});
    if (filters.entity_type) add("LOWER(entity_type) = ?", {*filters.entity_type});
    if (filters.entity_id) add("LOWER(entity_id) = ?", {*filters.entity_id});
    if (filters.performed_by) {
        // A row without a performer counts as done by "system", so that filter must also accept
        // NULL. For another name, COALESCE turns NULL into an empty text, which a filter that is
        // never blank cannot equal.
        if (*filters.performed_by == "system")
            add("(performed_by IS NULL OR LOWER(performed_by) = ?)", {*filters.performed_by});
        else
            add("LOWER(COALESCE(performed_by, '')) = ?", {*filters.performed_by});
    }
    if (filters.event_id) add("LOWER(id) = ?", {*filters.event_id});
    if (filters.search) {
        // The same pattern is bound seven times, once for each placeholder below; a column added
        // to the search needs one more value in the list. A NULL performer is searched as
        // 'system', in line with the performer filter.
        const std::string pattern = lower_like_pattern(*filters.search);
        add("(LOWER(id) LIKE ? ESCAPE '\\'"
            " OR LOWER(entity_type) LIKE ? ESCAPE '\\'"
            " OR LOWER(entity_id) LIKE ? ESCAPE '\\'"
            " OR LOWER(action) LIKE ? ESCAPE '\\'"
            " OR LOWER(COALESCE(performed_by, 'system')) LIKE ? ESCAPE '\\'"
            " OR LOWER(COALESCE(request_id, '')) LIKE ? ESCAPE '\\'"
            " OR LOWER(COALESCE(agent_id, '')) LIKE ? ESCAPE '\\')",
            {pattern, pattern, pattern, pattern, pattern, pattern, pattern});
    }
    if (continuing) {
        // The id breaks ties between rows of the same timestamp. Ascending after the position
        // (10:00, "b"), a row "c" at 10:00 still follows while "a" does not. The comparisons are
        // strict, so the last row of one page is not repeated on the next.
        if (descending)
            add("(performed_at < ? OR (performed_at = ? AND id < ?))", {*last_timestamp, *last_timestamp, *last_id});
        else
            add("performed_at >= ? AND (performed_at > ? OR (performed_at = ? AND id > ?))",
                {*last_timestamp, *last_timestamp, *last_timestamp, *last_id});
    }
    for (const std::string& part : parts) {
        if (!condition.text.empty()) condition.text += "\n  AND ";
        condition.text += part;
    }
    return condition;
}

json audit_log_to_json(const SqlRow& row) {
    json event = json::object();
    event["id"] = row.text("id");
    event["book_id"] = nullable(row.optional_text("book_id"));
    event["entity_type"] = row.text("entity_type");
    event["entity_id"] = row.text("entity_id");
    event["action"] = row.text("action");
    event["before_json"] = nullable(row.optional_text("before_json"));
    event["after_json"] = nullable(row.optional_text("after_json"));
    event["request_id"] = nullable(row.optional_text("request_id"));
    event["agent_id"] = nullable(row.optional_text("agent_id"));
    event["performed_by"] = nullable(row.optional_text("performed_by"));
    event["performed_at"] = row.text("performed_at");
    return event;
}

std::uint64_t resolve_cursor_total_count(db::Connection& conn, CursorPageState& state, std::string_view book_id,
                                         const AuditLogFilters& filters) {
    if (state.total_count) return *state.total_count;
    // Without a position the direction has no effect on the condition, so false counts the same
    // rows for either order.
    SqlCondition where = build_audit_log_where_clause(book_id, state.snapshot, filters, std::nullopt, std::nullopt, false);
    state.total_count = query_count(conn, "SELECT COUNT(*)\nFROM audit_log\nWHERE " + where.text, where.parameters);
    return *state.total_count;
}

json audit_log_page(db::Connection& conn, std::string_view book_id, const AuditLogQuery& query) {
    // The cursor, filters and sort direction are resolved before the list statement is prepared,
    // so a bad parameter is refused without running the query.
    CursorPageState state = resolve_cursor_page_state(query.page_mode, query.limit, query.cursor);
    AuditLogFilters filters = resolve_audit_log_filters(query);
    bool descending = resolve_audit_log_sort_direction(query);
    SqlCondition where =
        build_audit_log_where_clause(book_id, state.snapshot, filters, state.last_timestamp, state.last_id, descending);
    std::vector<json> events;
    try {
        db::Statement& statement = conn.cached(
            std::string("SELECT *\nFROM audit_log\nWHERE ") + where.text + "\nORDER BY " +
            (descending ? "performed_at DESC, id DESC" : "performed_at ASC, id ASC") + "\nLIMIT ?");
        bind_sql_values(statement, where.parameters);
        // The LIMIT placeholder follows those of the WHERE clause, hence the size plus one. One
        // row more than the page holds is requested, 51 for a limit of 50, so that a further page
        // can be recognised without another query.
        statement.bind(static_cast<int>(where.parameters.size()) + 1, static_cast<std::int64_t>(state.limit + 1));
        // One reader serves the whole loop: it refers to the statement and reads whichever row the
        // latest step reached.
        const SqlRow row(statement);
        while (statement.step()) events.push_back(audit_log_to_json(row));
        statement.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::uint64_t total = resolve_cursor_total_count(conn, state, book_id, filters);
    return finalize_cursor_page_response(std::move(events), state, "performed_at", total);
}

// GET /v1/books/{book_id}/audit-log
HttpResponse list_audit_log(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query string is read before a pooled connection is taken, so a malformed one does not
    // occupy a connection.
    AuditLogQuery query = read_audit_log_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book lookup, so a caller lacking read scope is refused
    // before the book's existence is examined.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_response(200, audit_log_page(*conn, book_id, query));
}

}  // namespace corvane
