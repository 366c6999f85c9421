#pragma once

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

}  // namespace corvane
