// GET /api/discovery and GET /v1: a client's first view of the service, open to callers
// without a token and built from constants on every request.
#include "routes/discovery/discovery_manifest.h"

#include "http/message.h"
#include "routes/discovery/endpoint_catalog.h"
#include "routes/handlers.h"

namespace corvane {

using nlohmann::json;

namespace {

// Used both as an entry point and as a learning step, so the two show the same text. The braces
// belong to the route template and are not filled in here.
constexpr const char* kRouteDescriberExample = "/v1/describe?route=/v1/books/{book_id}/entries&method=POST";

// The method is fixed, so only GET routes can be listed as steps.
json learn_step(int step, const char* path) {
    json item = json::object();
    item["method"] = "GET";
    item["path"] = path;
    item["step"] = step;
    return item;
}

}  // namespace

// Both handlers below embed this object, so a change here shows in both answers.
json auth_manifest() {
    json auth = json::object();
    auth["authorities"] = json::array({"maker", "approver"});
    // Gives the name of the environment variable, never its value.
    auth["bootstrap_token_env"] = "CORVANE_BOOTSTRAP_TOKEN";
    // The values are samples that show the form of each header; none of them is a working
    // credential.
    auth["header_examples"] = json::object({
        {"Authorization", "Bearer <token>"},
        {"Idempotency-Key", "opaque-unique-key"},
        {"X-Agent-Id", "agent-name-or-run-id"},
        {"X-Principal-Id", "maker-or-approver-id"},
        {"X-Request-Id", "client-request-id"},
    });
    auth["note"] =
        "Each operation returned by /api/discovery and /v1/describe states its own requirements: required scope, "
        "token authority, approval and path parameters.";
    auth["scopes"] = json::array({"read", "draft_write", "post", "admin"});
    auth["type"] = "bearer";
    return auth;
}

// GET /api/discovery
HttpResponse api_discovery(Request&) {
    // The request parameter has no name because nothing in it is read: the answer does not depend
    // on the caller.
    json manifest = json::object();
    manifest["service"] = "corvane-core";
    manifest["mode"] = "local-desktop-service";
    manifest["desktop_shell"] = "desktop-app";
    manifest["ui_stack"] = "react-typescript";
    manifest["description"] =
        "Corvane is a localhost accounting core. Agents should start with discovery, inspect schemas, inspect one "
        "route contract, then call the target endpoint over HTTP.";
    manifest["authentication"] = auth_manifest();
    manifest["entrypoints"] = json::object({
        {"api_index", "/v1"},
        {"health", "/api/health"},
        {"openapi", "/v1/openapi"},
        {"route_describer", kRouteDescriberExample},
        {"schema_index", "/v1/schemas"},
    });
    // The step numbers are written by hand and follow the array order, so inserting a step means
    // renumbering the ones after it.
    manifest["learn_how_to_call"] = json::array({
        learn_step(1, "/api/discovery"),
        learn_step(2, "/v1/schemas"),
        learn_step(3, kRouteDescriberExample),
        learn_step(4, "/v1/openapi"),
    });
    // The same call fills "endpoints" in the API index, so both answers list the same operations.
    manifest["endpoints"] = endpoint_catalog();
    return json_response(200, manifest);
}

// GET /v1
HttpResponse api_index(Request&) {
    // Shares the authentication block and the endpoints with the discovery manifest, but puts the
    // links at the top level and leaves out the learning steps.
    json index = json::object();
    index["version"] = "v1";
    index["summary"] =
        "Ledger and operating workflow API for books, policies, accounts, AR/AP objects, entries, periods, reports, "
        "FX, attachments, and audit.";
    index["authentication"] = auth_manifest();
    index["openapi"] = "/v1/openapi";
    index["schemas"] = "/v1/schemas";
    // The bare path, without the sample query that the discovery manifest shows.
    index["describe"] = "/v1/describe";
    index["endpoints"] = endpoint_catalog();
    return json_response(200, index);
}

}  // namespace corvane
