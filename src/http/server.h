#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"

namespace corvane {

// What the server needs from the application: the body limit of a route, known once the
// request head is read, and the handling of a whole request. A request the server could
// not read arrives with `rejection` set and still goes through `handle`. `after_answer`,
// when set, runs on the same worker once the answer is on its way: work the client need not
// wait for, given the request and the time handling took.
struct HttpApplication {
    std::function<size_t(const std::string& method, const std::string& path)> body_limit;
    std::function<HttpResponse(Request&)> handle;
    std::function<void(Request&, std::chrono::steady_clock::duration spent)> after_answer;
};

// Deadlines and the cap that keep slow or idle clients from holding the server. A desktop
// front end never comes near them.
struct ConnectionLimits {
    // From the first byte of a request to the end of its header section.
    std::chrono::seconds header_timeout{30};
    // From the end of the header section to the end of the body; also the time allowed
    // for sending one answer.
    std::chrono::seconds body_timeout{60};
    // Waiting for the first byte of a request, on a new or a kept-alive connection.
    std::chrono::seconds idle_timeout{75};
    // Open connections. At the cap a new connection takes the place of an idle one, else of
    // the oldest one that has not completed its request head, or is closed at once when
    // every open connection is serving a request.
    size_t max_connections = 256;
};

// HTTP/1.1 server on Boost.Beast with keep-alive. Handlers run synchronously on the
// server's worker threads.
class HttpServer {
public:
    HttpServer(HttpApplication app, AppState* state, ConnectionLimits limits = {}, unsigned threads = 0);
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
