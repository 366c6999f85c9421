#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "http/server.h"

namespace corvane {

class AppState;

// The whole application: request logging, server-error capture, CORS, then the router.
HttpApplication build_app(std::shared_ptr<AppState> state);

// The innermost layer alone: routing, extraction and the handler (used by tests). Never
// throws: it answers through `answer_every_failure`, inside the capture and CORS layers, so
// an unexpected failure still gets the CORS headers and its diagnostics line.
HttpResponse route_request(Request& req);

// Runs `next` and turns whatever it throws into an answer: an ApiError its JSON error body,
// a framework rejection its plain text, any other exception (of any type) the 500
// INTERNAL_ERROR of the error layer, logged. No failure ends the process or leaves the
// request without an answer.
HttpResponse answer_every_failure(Request& req, const std::function<HttpResponse(Request&)>& next);

// A read that ran this long (a report, a long list) has built and freed enough to hand back
// at once rather than after the allocator's decay time: the next request seldom reuses it.
inline constexpr std::chrono::milliseconds kHeavyReadTime{50};
bool heavy_read(const Request& request, std::chrono::steady_clock::duration spent);

}  // namespace corvane
