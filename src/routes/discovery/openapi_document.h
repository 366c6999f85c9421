#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace corvane {

// The contract text built from the operation table and the contract's named shapes: the
// text that `make contract` writes to resources/openapi/openapi.yaml.
std::string build_openapi_text();

// The committed contract, embedded in the binary; served unchanged.
std::string_view openapi_text();

// GET /v1/openapi and GET /v1/openapi.yaml
HttpResponse openapi(Request& req);

}  // namespace corvane
