#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "routes/discovery/endpoint_catalog.h"

namespace corvane::testing {

// A path template with every {parameter} replaced by `value`.
inline std::string concrete_path(std::string path, const std::string& value = "x1") {
    for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + value.size())) {
        const size_t close = path.find('}', open);
        path.replace(open, close - open + 1, value);
    }
    return path;
}

// The catalog built once for the tests that only read it.
inline const nlohmann::json& shared_catalog() {
    static const nlohmann::json catalog = endpoint_catalog();
    return catalog;
}

inline const nlohmann::json& catalog_entry(const std::string& path) {
    for (const auto& entry : shared_catalog())
        if (entry["path"] == path) return entry;
    throw std::out_of_range("no catalog entry " + path);
}

inline const nlohmann::json& catalog_operation(const std::string& method, const std::string& path) {
    for (const auto& operation : catalog_entry(path)["operations"])
        if (operation["method"] == method) return operation;
    throw std::out_of_range("no " + method + " operation on " + path);
}

// The names of an operation's query parameters, in order.
inline std::vector<std::string> query_names(const nlohmann::json& operation) {
    std::vector<std::string> names;
    if (operation.contains("query_params"))
        for (const auto& param : operation["query_params"]) names.push_back(param["name"]);
    return names;
}

}  // namespace corvane::testing
