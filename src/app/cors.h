#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvane {

// CORVANE_ALLOWED_ORIGINS, else the seven desktop and dev-server origins. Never empty.
std::vector<std::string> allowed_cors_origins();
// Loopback http(s) origins always; others only when listed (ASCII case-insensitive).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);
// Never refuses: only adds the CORS headers to whatever the inner layers answer.
HttpResponse strict_localhost_cors(Request& req, const std::function<HttpResponse(Request&)>& next);

}  // namespace corvane
