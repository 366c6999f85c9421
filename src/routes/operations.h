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

// The area of the API an operation belongs to in the published contract, one of its tags.
enum class Tag {
    Admin, Companies, Books, Policies, Accounts, Dimensions, Customers, Vendors, Operations, Inventory,
    Payroll, FixedAssets, Banking, Taxes, Entries, Periods, FX, Reports, Audit, Approvals,
};

// The request body the contract publishes for an operation.
struct ContractBody {
    enum class Kind { None, Catalog, Named, Inline };
    Kind kind = Kind::None;
    const char* text = nullptr;  // Named: a component schema; Inline: a schema in the contract's YAML
    bool required = false;
};

inline constexpr ContractBody kNoBody = {};
inline constexpr ContractBody kCatalogBody = {ContractBody::Kind::Catalog, nullptr, true};
inline constexpr ContractBody kOptionalCatalogBody = {ContractBody::Kind::Catalog, nullptr, false};
constexpr ContractBody named_body(const char* schema, bool required) {
    return {ContractBody::Kind::Named, schema, required};
}
constexpr ContractBody inline_body(const char* yaml, bool required) {
    return {ContractBody::Kind::Inline, yaml, required};
}

// What the published contract says of an operation beyond the catalog.
struct ContractColumns {
    Tag tag;
    int success_status;  // 200, or 201 for the creating operations
    ContractBody request_body;
    const char* summary;                    // of this operation alone
    const char* description = nullptr;
    const char* response_schema = nullptr;  // when the contract names another schema than the catalog
    // Another status answered with the same schema: the probes' 503 for a database that
    // cannot be used. 0 when none.
    int unavailable_status = 0;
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
    ContractColumns contract;
    std::span<const CatalogQueryParam> query_params = {};
};

// Every operation, in catalog order.
const std::vector<Operation>& operation_table();

}  // namespace corvane
