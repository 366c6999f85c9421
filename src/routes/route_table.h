#pragma once

#include <string>
#include <vector>

#include "http/router.h"
#include "routes/operations.h"

namespace corvane {

// The router over every template of the operation table. Each template knows its methods,
// each bound to the first operation that names that template and method.
struct RouteTable {
    struct Registration {
        std::string method;
        const Operation* operation;
    };
    Router router;
    std::vector<std::vector<Registration>> methods;  // by router index, in table order

    const Operation* find(size_t route, std::string_view method) const;
    // The Allow header: registered methods, HEAD after GET, OPTIONS last.
    std::string allow(size_t route) const;
};

const RouteTable& route_table();

// GET /health and GET /api/health.
HttpResponse health(Request& req);
// The answer to a path below /v1/ that matches no template.
HttpResponse not_found(Request& req);

}  // namespace corvane
