#include "app/capture.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "diagnostics/diagnostics_log.h"
#include "state/app_state.h"

namespace corvane {

HttpResponse capture_server_errors(AppState& state, Request& request,
                                   const std::function<HttpResponse(Request&)>& next) {
    // Taken before the handler runs: inner layers may consume or rewrite the request.
    const std::string path = request.path.empty() ? std::string("/") : request.path;
    const diagnostics::ResponseDiagnosticContext context =
        diagnostics::build_response_diagnostic_context(
            request.method, request.headers, request.route.empty() ? path : request.route, path);

    HttpResponse response = next(request);
    if (response.status < 500 || response.status > 599) return response;

    // An oversized body still reaches the client whole; only the diagnostics copy is
    // dropped, so the line carries no code or message.
    std::string_view captured = response.body;
    if (response.body.size() > kMaxCapturedErrorBodyBytes) {
        spdlog::warn(
            "failed to capture 5xx response body for diagnostics: {} status={} route={}",
            fmt::format("response body of {} bytes exceeds the {} byte limit",
                        response.body.size(), kMaxCapturedErrorBodyBytes),
            response.status, context.route);
        captured = {};
    }
    diagnostics::record_server_error(state.db_path, context, response.status, captured);
    return response;
}

}  // namespace corvane
