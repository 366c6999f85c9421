#pragma once

#include <memory>

#include "http/server.h"

namespace corvane {

class AppState;

// The whole application: request logging, server-error capture, CORS, then the router.
HttpApplication build_app(std::shared_ptr<AppState> state);

// The innermost layer alone: routing, extraction and the handler (used by tests).
HttpResponse route_request(Request& req);

}  // namespace corvane
