#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane {

// The contract text built from the operation table and the contract's named shapes: the
// text that `make contract` writes to resources/openapi/openapi.yaml.
std::string build_openapi_text();

// One line of the contract's YAML with every plain scalar that YAML 1.1 reads otherwise than
// YAML 1.2 (off, yes, 0777, 2024-01-31, ...) single-quoted, so every loader reads the same.
std::string same_in_yaml_1_1(std::string_view line);

// The committed contract, embedded in the binary; served unchanged.
std::string_view openapi_text();

// GET /v1/openapi and GET /v1/openapi.yaml
HttpResponse openapi(Request& req);

}  // namespace corvane
