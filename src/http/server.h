#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace corvane {

// What the server needs from the application: the body limit of a route, known once the
// request head is read, and the handling of a whole request.
struct HttpApplication {
    std::function<size_t(const std::string& method, const std::string& path)> body_limit;
    std::function<HttpResponse(Request&)> handle;
};

// HTTP/1.1 server on Boost.Beast with keep-alive. Handlers run synchronously on the
// server's worker threads.
class HttpServer {
public:
    HttpServer(HttpApplication app, AppState* state, unsigned threads = 0);
    ~HttpServer();

    // Resolves and binds the address text ("host:port", "[v6]:port"); returns the bound
    // local address as text. Throws std::runtime_error with the cause.
    std::string bind(const std::string& address);
    // Serves until the process ends.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
