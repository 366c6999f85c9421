#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "http/message.h"

namespace corvane {

using Handler = HttpResponse (*)(Request&);

// How the HTTP layer reads a route's body before its handler runs.
enum class BodyRule {
    None,      // the handler reads no body
    Optional,  // no Content-Type header: no body; a JSON type: must parse; anything else: 415
    Required,  // must carry a JSON Content-Type and parse
};

inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// A query parameter that the catalog itself names on an operation; the contract builder
// adds the parameters of list, report and search routes on its own.
struct CatalogQueryParam {
    const char* name;
    bool required;
    const char* type;
};

// One operation the service serves: a catalog path (with its action suffix) and a method,
// the router template that serves it and the handler bound there. Operations that share
// a template and a method share the handler, which dispatches on the action itself.
struct Operation {
    const char* method;
    const char* path;   // as clients see it: "/v1/books/{book_id}/invoices/{invoice_id}:void"
    const char* route;  // as the router matches it: "/v1/books/{book_id}/invoices/{invoice_target}"
    Handler handler;
    const char* handler_name;
    BodyRule body;
    size_t body_limit;
    const char* summary;          // of the path as a whole
    const char* request_schema;   // nullptr when none
    const char* response_schema;
    std::span<const CatalogQueryParam> query_params = {};
};

// Every operation, in catalog order.
const std::vector<Operation>& operation_table();

}  // namespace corvane
