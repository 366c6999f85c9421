/*
 * Copies the raw query string of a report request into a ReportQuery, using one list of names read
 * as single values and one of names read as lists. Apart from limit, read as an unsigned integer,
 * values are passed on as text; their meaning is checked by later steps such as
 * requested_basis_from_query.
 */
#include "routes/native_v1/financial_reports/report_query.h"

#include "http/query_fields.h"

namespace corvane {

ReportQuery read_report_query(std::string_view raw_query) {
    // A new parameter needs its name in one of these lists and a matching read below: text or
    // unsigned_integer for the first, texts for the second.
    const QueryFields fields(raw_query,
                             {"as_of", "date_from", "date_to", "basis", "dimension_id", "dimension_value_id",
                              "employee_id", "account_id", "component_kind", "component_code", "limit", "cursor",
                              "page_mode"},
                             {"dimension_filter", "group_by_dimension_id"});
    ReportQuery query;
    query.as_of = fields.text("as_of");
    query.date_from = fields.text("date_from");
    query.date_to = fields.text("date_to");
    query.basis = fields.text("basis");
    query.dimension_id = fields.text("dimension_id");
    query.dimension_value_id = fields.text("dimension_value_id");
    query.dimension_filter = fields.texts("dimension_filter");
    query.group_by_dimension_id = fields.texts("group_by_dimension_id");
    query.employee_id = fields.text("employee_id");
    query.account_id = fields.text("account_id");
    query.component_kind = fields.text("component_kind");
    query.component_code = fields.text("component_code");
    query.limit = fields.unsigned_integer("limit");
    query.cursor = fields.text("cursor");
    query.page_mode = fields.text("page_mode");
    return query;
}

}  // namespace corvane
