/*
 * Turns the current row of a dimension or dimension value query into its JSON object. Both writers
 * read columns by index, so an index here and the order of the matching select list in the header
 * must change together. They do not step the statement, so the caller moves from row to row. The
 * stored scope text goes through a tolerant reader, so one unreadable text does not make a whole
 * list fail.
 */
#include "routes/native_v1/chart_of_accounts/dimension_records.h"
#include "json/json_reader.h"

namespace corvane {

using nlohmann::json;

json applies_to_from_stored_text(std::string_view text) {
    std::optional<json> parsed = parse_stored_json(text);
    if (!parsed || !parsed->is_array()) return json::array();
    // A single element that is not a string discards the whole array: ["sales", 3] gives [], not
    // ["sales"].
    for (const auto& element : *parsed)
        if (!element.is_string()) return json::array();
    return std::move(*parsed);
}

json dimension_to_json(const db::Statement& row) {
    json dimension = json::object();
    dimension["id"] = row.column_text(0);
    dimension["book_id"] = row.column_text(1);
    dimension["code"] = row.column_text(2);
    dimension["name"] = row.column_text(3);
    dimension["kind"] = row.column_text(4);
    dimension["applies_to"] = applies_to_from_stored_text(row.column_text(5));
    dimension["assignment_scope"] = row.column_text(6);
    dimension["status"] = row.column_text(7);
    dimension["created_at"] = row.column_text(8);
    dimension["updated_at"] = row.column_text(9);
    dimension["active_value_count"] = row.column_int64(10);
    dimension["total_value_count"] = row.column_int64(11);
    return dimension;
}

json dimension_value_to_json(const db::Statement& row) {
    json value = json::object();
    value["id"] = row.column_text(0);
    value["book_id"] = row.column_text(1);
    value["dimension_id"] = row.column_text(2);
    value["code"] = row.column_text(3);
    value["name"] = row.column_text(4);
    value["status"] = row.column_text(5);
    value["created_at"] = row.column_text(6);
    value["updated_at"] = row.column_text(7);
    value["dimension_code"] = row.column_text(8);
    value["dimension_name"] = row.column_text(9);
    value["dimension_status"] = row.column_text(10);
    return value;
}

}  // namespace corvane
