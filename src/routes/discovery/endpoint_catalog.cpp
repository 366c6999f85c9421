/*
 * Turns the operation table into the endpoint catalog in two stages. build_endpoint_catalog groups
 * the rows by path and evaluates their contracts as plain data; entry_json and to_json then render
 * one entry or all of them. An entry finds its operations by an index range, so the two vectors
 * belong together and must keep their order. endpoint builds the same kind of entry from
 * operations that are already JSON.
 */
#include "routes/discovery/endpoint_catalog.h"

#include <cstring>

namespace corvane {

using nlohmann::json;

namespace {

json operation_json(const EndpointCatalog::CatalogOperation& item) {
    const Operation& row = *item.row;
    // A string_view must not be made from a null pointer, so a row without a request schema passes
    // nullopt and op leaves the key out.
    json operation =
        op(row.method, row.request_schema ? std::optional<std::string_view>(row.request_schema) : std::nullopt,
           row.response_schema);
    // An operation without query parameters has no "query_params" key at all, not an empty array.
    if (!row.query_params.empty()) {
        json params = json::array();
        for (const auto& param : row.query_params) {
            json entry = json::object();
            entry["name"] = param.name;
            entry["required"] = param.required;
            entry["type"] = param.type;
            params.push_back(std::move(entry));
        }
        operation["query_params"] = std::move(params);
    }
    write_contract(row.path, item.contract, operation);
    return operation;
}

}  // namespace

EndpointCatalog build_endpoint_catalog() {
    // The catalog keeps pointers to these rows and views of their text, so the table must outlive
    // it.
    const auto& rows = operation_table();
    EndpointCatalog catalog;
    catalog.operations.reserve(rows.size());
    catalog.entries.reserve(250);
    // Rows of one path sit next to each other in the table; together they are one entry.
    for (size_t first = 0; first < rows.size();) {
        // Only neighbours are merged. Rows with paths A, A, B give the entries {first 0, count 2}
        // and {first 2, count 1}; a later row with path A would start a second entry for it.
        size_t end = first + 1;
        while (end < rows.size() && std::strcmp(rows[end].path, rows[first].path) == 0) ++end;
        // The size is read before the group's operations are added, so it is the index of the
        // first of them.
        catalog.entries.push_back({rows[first].path, rows[first].summary, catalog.operations.size(), end - first});
        for (size_t i = first; i < end; ++i) {
            const Operation& row = rows[i];
            catalog.operations.push_back(
                {&row, operation_contract(row.path, row.method, row.request_schema != nullptr)});
        }
        first = end;
    }
    return catalog;
}

json EndpointCatalog::entry_json(const Entry& entry) const {
    json object = json::object();
    object["path"] = entry.path;
    object["summary"] = entry.summary;
    json list = json::array();
    for (size_t i = entry.first; i < entry.first + entry.count; ++i) list.push_back(operation_json(operations[i]));
    object["operations"] = std::move(list);
    return object;
}

json EndpointCatalog::to_json() const {
    json list = json::array();
    // The JSON value has no reserve of its own, so the call goes to the array inside it.
    list.get_ref<json::array_t&>().reserve(entries.size());
    for (const auto& entry : entries) list.push_back(entry_json(entry));
    return list;
}

json endpoint_catalog() { return build_endpoint_catalog().to_json(); }

// A schema that is not given leaves its key out; it is not written as null.
json op(std::string_view method, std::optional<std::string_view> request_schema,
        std::optional<std::string_view> response_schema) {
    json operation = json::object();
    operation["method"] = method;
    if (request_schema) operation["request_schema"] = *request_schema;
    if (response_schema) operation["response_schema"] = *response_schema;
    return operation;
}

json endpoint(std::string_view path, std::string_view summary, std::vector<json> operations) {
    json entry = json::object();
    entry["path"] = path;
    entry["summary"] = summary;
    json list = json::array();
    for (auto& operation : operations) list.push_back(augment_operation(path, std::move(operation)));
    entry["operations"] = std::move(list);
    return entry;
}

}  // namespace corvane
