#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "routes/discovery/operation_contracts.h"
#include "routes/operations.h"

namespace corvane {

// The endpoint catalog of one request: one entry per path of the operation table, in table
// order, each operation with its contract evaluated. It is plain data, cheap to build on
// every request; only what an answer shows is turned into JSON.
struct EndpointCatalog {
    struct Entry {
        std::string_view path;
        std::string_view summary;
        size_t first;  // into `operations`
        size_t count;
    };
    struct CatalogOperation {
        const Operation* row;
        OperationContract contract;
    };
    std::vector<Entry> entries;
    std::vector<CatalogOperation> operations;

    // {"operations", "path", "summary"} with every operation completed.
    nlohmann::json entry_json(const Entry& entry) const;
    nlohmann::json to_json() const;
};

EndpointCatalog build_endpoint_catalog();

// The whole catalog as the JSON array that the API index and the discovery manifest show.
nlohmann::json endpoint_catalog();

// One catalog operation before completion: "method" and the schema names that are given.
nlohmann::json op(std::string_view method, std::optional<std::string_view> request_schema,
                  std::optional<std::string_view> response_schema);

// One catalog entry; completes each operation against `path` in order.
nlohmann::json endpoint(std::string_view path, std::string_view summary, std::vector<nlohmann::json> operations);

}  // namespace corvane
