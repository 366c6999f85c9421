#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvane {

// One entry of the schema catalog: `description`, `name`, `path`.
nlohmann::json schema_item(std::string_view name, std::string_view description);

// The named shapes clients may fetch, in catalog order.
std::vector<nlohmann::json> schema_catalog();

// The block of `schema_name` under `components.schemas` of `contract`, header line first,
// without a final line feed; throws the schema not-found error when there is none.
std::string openapi_schema_fragment_text(std::string_view contract, std::string_view schema_name);
std::string openapi_schema_fragment_text(std::string_view schema_name);

// GET /v1/schemas
HttpResponse list_schemas(Request& req);
// GET /v1/schemas/{schema_name}
HttpResponse get_schema(Request& req);

}  // namespace corvane
