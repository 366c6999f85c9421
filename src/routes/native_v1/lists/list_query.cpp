/*
 * Copies the paging and list-shaping keys of a query into a CursorPageQuery.
 * read_cursor_page_query builds a QueryFields that knows just these seven keys and leaves the
 * reading to read_cursor_page_fields.
 */
#include "routes/native_v1/lists/list_query.h"

namespace corvane {

CursorPageQuery read_cursor_page_query(std::string_view raw_query) {
    return read_cursor_page_fields(
        QueryFields(raw_query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir"}));
}

CursorPageQuery read_cursor_page_fields(const QueryFields& fields) {
    CursorPageQuery query;
    query.limit = fields.unsigned_integer("limit");
    query.cursor = fields.text("cursor");
    query.page_mode = fields.text("page_mode");
    query.search = fields.text("search");
    query.filters = fields.text("filters");
    query.sort_by = fields.text("sort_by");
    query.sort_dir = fields.text("sort_dir");
    return query;
}

}  // namespace corvane
