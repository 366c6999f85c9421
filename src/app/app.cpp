#include "app/app.h"

#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#include "app/capture.h"
#include "app/cors.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "diagnostics/diagnostics_log.h"
#include "error/api_error.h"
#include "files/descriptor_reserve.h"
#include "files/path_resolver.h"
#include "text/json_reader.h"
#include "routes/handlers.h"
#include "routes/route_table.h"
#include "state/app_state.h"
#include "state/freed_memory.h"

namespace corvane {

namespace {

HttpResponse error_response(const ApiError& error) {
    HttpResponse response;
    response.status = error.status();
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = error.body();
    return response;
}

bool is_json_content_type(std::string_view value) {
    std::string type(value.substr(0, value.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    size_t start = type.find_first_not_of(" \t");
    type = start == std::string::npos ? "" : type.substr(start);
    for (auto& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (type == "application/json") return true;
    if (type.rfind("application/", 0) != 0) return false;
    return type.size() > 17 && type.compare(type.size() - 5, 5, "+json") == 0;
}

// Reads the body the way the route's handler takes it; a refusal is plain text.
void extract_body(Request& req, const Operation& op) {
    if (op.body == BodyRule::None) return;
    if (req.body_too_large)
        throw HttpRejection{413, "Failed to buffer the request body: length limit exceeded"};
    const std::string* content_type = req.header("Content-Type");
    if (op.body == BodyRule::Optional && !content_type) return;
    if (!content_type || !is_json_content_type(*content_type))
        throw HttpRejection{415, "Expected request with `Content-Type: application/json`"};
    // Generated clients leave an optional body out this way; blanks or anything else must parse.
    if (op.body == BodyRule::Optional && req.body.empty()) return;
    std::string reason;
    auto parsed = parse_json_bounded(req.body, {}, &reason);
    if (!parsed) throw HttpRejection{400, "Failed to parse the request body as JSON: " + reason};
    req.json_body = std::move(parsed);
    // Nothing reads the text again; a large body should not stay resident beside its tree.
    std::string().swap(req.body);
}

void extract_params(Request& req, std::vector<std::pair<std::string, std::string>> raw) {
    for (auto& [name, value] : raw) {
        std::string reason;
        auto decoded = percent_decode(value, &reason);
        if (!decoded) throw HttpRejection{400, "Invalid URL: " + reason};
        req.params.emplace_back(std::move(name), std::move(*decoded));
    }
}

// The answer to the exception being handled: an ApiError as its error body, a rejection
// as plain text, anything else as the error layer's 500 INTERNAL_ERROR. Call only inside
// a catch block.
HttpResponse answer_for_current_exception(const Request& req) {
    try {
        throw;
    } catch (const ApiError& error) {
        return error_response(error);
    } catch (const HttpRejection& rejection) {
        return plain_text_response(rejection.status, rejection.text);
    } catch (const db::DbError& error) {
        if (is_descriptor_shortage(error.system_error()))
            return error_response(descriptor_shortage("open a database file", error.system_error()));
        return error_response(ApiError::internal(std::string("database error: ") + error.what()));
    } catch (const DecimalOverflow&) {
        // Amounts come from requests; a sum no handler foresaw is still the input's fault.
        return error_response(ApiError::bad_request("VALIDATION_FAILED", "amount is out of range"));
    } catch (const std::exception& error) {
        spdlog::error("request {} {} failed: {}", req.method, req.route.empty() ? req.path : req.route,
                      error.what());
        return error_response(ApiError::internal(error.what()));
    } catch (...) {
        spdlog::error("request {} {} failed with an unknown exception", req.method,
                      req.route.empty() ? req.path : req.route);
        return error_response(ApiError::internal("unexpected failure"));
    }
}

HttpResponse request_logging(Request& req, const std::function<HttpResponse(Request&)>& next) {
    auto started = std::chrono::steady_clock::now();
    spdlog::debug("request started method={} uri={}", req.method, req.target);
    HttpResponse response = next(req);
    double latency =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (response.status >= 500)
        spdlog::error("request failed method={} uri={} status={} latency={:.3}ms", req.method, req.target,
                      response.status, latency);
    else
        spdlog::debug("request finished method={} uri={} status={} latency={:.3}ms", req.method, req.target,
                      response.status, latency);
    return response;
}

HttpResponse route_unguarded(Request& req) {
    if (req.rejection) return plain_text_response(req.rejection->status, req.rejection->text);
    const auto& table = route_table();
    auto match = table.router.match(req.path);
    if (!match) {
        // Under /v1, and for targets that are no path at all ("OPTIONS *"), the JSON error body.
        if (req.path.rfind("/v1/", 0) == 0 || req.path.empty() || req.path.front() != '/') return not_found(req);
        HttpResponse empty;
        empty.status = 404;
        return empty;
    }
    req.route = table.router.pattern(match->route);
    std::string_view method = req.method;
    if (method == "OPTIONS") {
        return options_from_uri(req);
    }
    const Operation* op = table.find(match->route, method == "HEAD" ? "GET" : method);
    if (!op) {
        HttpResponse refused;
        refused.status = 405;
        refused.set_header("Allow", table.allow(match->route));
        return refused;
    }
    // A rejection here is the framework's plain-text answer; the handler does not run.
    extract_params(req, std::move(match->params));
    extract_body(req, *op);
    return op->handler(req);
}

}  // namespace

HttpResponse answer_every_failure(Request& req, const std::function<HttpResponse(Request&)>& next) {
    // Taken again where a request that ran out of descriptors could not.
    keep_descriptor_reserve();
    try {
        return next(req);
    } catch (...) {
        return answer_for_current_exception(req);
    }
}

HttpResponse route_request(Request& req) { return answer_every_failure(req, route_unguarded); }

namespace {

size_t route_body_limit(const std::string& method, const std::string& path) {
    const auto& table = route_table();
    auto match = table.router.match(path);
    if (!match) return kDefaultBodyLimit;
    const Operation* op = table.find(match->route, method);
    return op ? op->body_limit : kDefaultBodyLimit;
}

// The last resort around the layers themselves: should logging, capture or CORS fail, the
// client still gets the 500 and the diagnostics log its line. Never throws.
HttpResponse answer_layer_failure(AppState& state, Request& req) noexcept {
    HttpResponse response;
    response.status = 500;
    try {
        response = answer_for_current_exception(req);
        const std::string path = req.path.empty() ? std::string("/") : req.path;
        diagnostics::record_server_error(
            state.db_path,
            diagnostics::build_response_diagnostic_context(req.method, req.headers,
                                                           req.route.empty() ? path : req.route, path),
            response.status, response.body);
    } catch (...) {
        // Whatever was formed goes out; at worst an empty 500.
    }
    return response;
}

}  // namespace

bool heavy_read(const Request& request, std::chrono::steady_clock::duration spent) {
    return request.method == "GET" && spent >= kHeavyReadTime;
}

HttpApplication build_app(std::shared_ptr<AppState> state) {
    route_table();  // a fault in the table shows at start-up, not at the first request
    HttpApplication app;
    app.body_limit = route_body_limit;
    app.handle = [state](Request& req) {
        HttpResponse response;
        try {
            // Layers outside the router still see the matched template.
            if (auto match = route_table().router.match(req.path))
                req.route = route_table().router.pattern(match->route);
            response = request_logging(req, [&](Request& r1) {
                return capture_server_errors(*state, r1, [](Request& r2) {
                    return strict_localhost_cors(r2, route_request);
                });
            });
        } catch (...) {
            response = answer_layer_failure(*state, req);
        }
        return response;
    };
    app.after_answer = [](Request& req, std::chrono::steady_clock::duration spent) {
        if (heavy_read(req, spent)) return_freed_memory();
    };
    return app;
}

}  // namespace corvane
