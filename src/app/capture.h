#pragma once

#include <cstddef>
#include <functional>

#include "http/message.h"

namespace corvane {

class AppState;

// At most this much of a 5xx body is copied for the diagnostics log.
inline constexpr std::size_t kMaxCapturedErrorBodyBytes = 64 * 1024;

// Records every 5xx answer in the diagnostics log beside the database. The response
// itself always goes out exactly as the inner layers produced it.
HttpResponse capture_server_errors(AppState& state, Request& request,
                                   const std::function<HttpResponse(Request&)>& next);

}  // namespace corvane
