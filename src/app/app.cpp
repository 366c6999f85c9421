#include "app/app.h"

#include <chrono>
#include <spdlog/spdlog.h>

#include "app/capture.h"
#include "app/cors.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/route_table.h"
#include "state/app_state.h"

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
    try {
        req.json_body = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::parse_error& e) {
        throw HttpRejection{400, std::string("Failed to parse the request body as JSON: ") + e.what()};
    }
}

void extract_params(Request& req, std::vector<std::pair<std::string, std::string>> raw) {
    for (auto& [name, value] : raw) {
        std::string reason;
        auto decoded = percent_decode(value, &reason);
        if (!decoded) throw HttpRejection{400, "Invalid URL: " + reason};
        req.params.emplace_back(std::move(name), std::move(*decoded));
    }
}

HttpResponse run_handler(Request& req, Handler handler) {
    try {
        return handler(req);
    } catch (const ApiError& error) {
        return error_response(error);
    } catch (const HttpRejection& rejection) {
        return plain_text_response(rejection.status, rejection.text);
    } catch (const db::DbError& error) {
        return error_response(ApiError::internal(std::string("database error: ") + error.what()));
    } catch (const std::exception& error) {
        spdlog::error("handler {} failed: {}", req.route, error.what());
        return error_response(ApiError::internal(error.what()));
    } catch (...) {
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

}  // namespace

HttpResponse route_request(Request& req) {
    if (req.rejection) return plain_text_response(req.rejection->status, req.rejection->text);
    const auto& table = route_table();
    auto match = table.router.match(req.path);
    if (!match) {
        if (req.path.rfind("/v1/", 0) == 0) return run_handler(req, &not_found);
        HttpResponse empty;
        empty.status = 404;
        return empty;
    }
    req.route = table.router.pattern(match->route);
    std::string_view method = req.method;
    if (method == "OPTIONS") {
        return run_handler(req, +[](Request& r) { return options_from_uri(r); });
    }
    const Operation* op = table.find(match->route, method == "HEAD" ? "GET" : method);
    if (!op) {
        HttpResponse refused;
        refused.status = 405;
        refused.set_header("Allow", table.allow(match->route));
        return refused;
    }
    try {
        extract_params(req, std::move(match->params));
        extract_body(req, *op);
    } catch (const HttpRejection& rejection) {
        return plain_text_response(rejection.status, rejection.text);
    }
    return run_handler(req, op->handler);
}

static size_t route_body_limit(const std::string& method, const std::string& path) {
    const auto& table = route_table();
    auto match = table.router.match(path);
    if (!match) return kDefaultBodyLimit;
    const Operation* op = table.find(match->route, method);
    return op ? op->body_limit : kDefaultBodyLimit;
}

HttpApplication build_app(std::shared_ptr<AppState> state) {
    route_table();  // a fault in the table shows at start-up, not at the first request
    HttpApplication app;
    app.body_limit = route_body_limit;
    app.handle = [state](Request& req) {
        // Layers outside the router still see the matched template.
        if (auto match = route_table().router.match(req.path)) req.route = route_table().router.pattern(match->route);
        return request_logging(req, [&](Request& r1) {
            return capture_server_errors(*state, r1, [](Request& r2) {
                return strict_localhost_cors(r2, route_request);
            });
        });
    };
    return app;
}

}  // namespace corvane
