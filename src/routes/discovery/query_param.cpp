/*
 * Turns constant parameter definitions into catalog JSON and gathers them on an operation, one
 * entry per name.
 */
#include "routes/discovery/query_param.h"

namespace corvane {

using nlohmann::json;

json query_param_json(const QueryParamDef& param) {
    json object = json::object();
    if (!param.description.empty()) object["description"] = param.description;
    if (!param.enum_values.empty()) {
        json values = json::array();
        for (auto value : param.enum_values) values.push_back(value);
        object["enum"] = std::move(values);
    }
    if (!param.format.empty()) object["format"] = param.format;
    if (param.maximum) object["maximum"] = *param.maximum;
    // The bounds are tested for presence, not for value, so a minimum of 0 is still written.
    if (param.minimum) object["minimum"] = *param.minimum;
    if (param.min_length) object["min_length"] = *param.min_length;
    object["name"] = param.name;
    object["required"] = param.required;
    object["type"] = param.type;
    return object;
}

void add_query_param(json& operation, json parameter) {
    if (!operation.is_object()) return;
    auto name = parameter.find("name");
    if (name == parameter.end() || !name->is_string()) return;
    // Indexing creates a null member when the key is missing. The name checks come first so that a
    // dropped parameter leaves no trace on the operation.
    auto& list = operation["query_params"];
    if (list.is_null()) list = json::array();
    if (!list.is_array()) return;
    for (const auto& existing : list) {
        auto other = existing.find("name");
        if (other != existing.end() && *other == *name) return;
    }
    // Moved last, since `name` points into `parameter`.
    list.push_back(std::move(parameter));
}

}  // namespace corvane
