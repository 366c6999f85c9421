#include <utility>  // must precede Asio with g++ 12 in C++20

#include "http/server.h"

#include "http/worker_pool.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <limits>
#include <list>
#include <thread>
#include <vector>

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A closing connection keeps reading what the client still sends for this long, so that
// the kernel does not reset the connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Pause of the accept loop while the process or the system is out of descriptors or memory:
// short when an idle connection is being closed to make room, longer when none could be.
constexpr auto kAcceptRetryAfterEviction = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Connections taken from the backlog in one turn of the accept loop.
constexpr int kAcceptBatch = 256;

std::string endpoint_text(const tcp::endpoint& ep) {
    auto address = ep.address();
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
    return address.to_string() + ":" + std::to_string(ep.port());
}

bool is_http_parse_error(const beast::error_code& ec) {
    static const auto& category = http::make_error_code(http::error::bad_method).category();
    return ec.category() == category && ec != http::error::end_of_stream;
}

// The origin form of a request target: an absolute-form target ("http://host/path?q", as
// sent to proxies) is served as its path and query. "*" and other forms stay as they are.
std::string origin_form(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::string(target);
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos ||
        !(beast::iequals(target.substr(0, scheme_end), "http") || beast::iequals(target.substr(0, scheme_end), "https")))
        return std::string(target);
    const auto path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] == '#') return "/";
    if (target[path_start] == '?') return "/" + std::string(target.substr(path_start));
    return std::string(target.substr(path_start));
}

}  // namespace

// Named, not unnamed: HttpServer::Impl, a class of the header, holds their registry.
namespace http_connections {

class Session;

// What a connection is doing, as the accept loop sees it when it must make room.
enum class ConnectionPhase {
    idle,     // waiting for the first byte of a request
    head,     // reading a request head that has not completed yet
    serving,  // reading a body, handling the request or sending the answer
};

// Every open connection, oldest first: the accept loop counts them and closes an idle one,
// else the oldest one still reading its request head, to make room. Used on the I/O
// thread only.
class ConnectionRegistry {
public:
    // A session is valid while listed: it unlists itself when it is destroyed or evicted.
    using Slot = std::list<Session*>::iterator;

    Slot add(Session* session) { return entries_.insert(entries_.end(), session); }
    void remove(Slot slot) { entries_.erase(slot); }
    size_t size() const { return entries_.size(); }
    // Listed connections waiting for a request, so that a flood of half-open ones is not
    // searched for an idle one at every new connection.
    void count_idle(int change) { idle_ += change; }
    // Closes the longest-open idle connection, else the longest-open one that has not
    // completed its request head (a client that never finishes one must not hold its place
    // until the header deadline); false when every connection is serving a request.
    bool evict_one();

private:
    std::list<Session*> entries_;
    long idle_ = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const HttpApplication& app, AppState* state, const ConnectionLimits& limits,
            ConnectionRegistry& registry, WorkerPool& handlers)
        : stream_(std::move(socket)),
          deadline_(stream_.get_executor()),
          app_(app),
          state_(state),
          limits_(limits),
          registry_(registry),
          handlers_(handlers) {}

    ~Session() {
        unlist();
    }

    // A client usually sends its request with the connection: what is already there is read
    // at once, without a round through the I/O loop and the idle deadline.
    void start() {
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) peer_ = endpoint_text(remote);
        stream_.socket().non_blocking(true, ec);
        size_t n = ec ? 0 : stream_.socket().read_some(buffer_.prepare(4096), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait_for_request();
        } else if (ec) {
            close();
            return;
        } else {
            buffer_.commit(n);
            read_head();
        }
        slot_ = registry_.add(this);
        registered_ = true;
        if (phase_ == ConnectionPhase::idle) registry_.count_idle(1);
    }

    ConnectionPhase phase() const { return phase_; }

    // Ends the pending read of an idle or half-read connection, which then closes; it no
    // longer counts as open.
    void evict() {
        unlist();
        beast::error_code ec;
        stream_.socket().cancel(ec);
    }

private:
    void enter(ConnectionPhase next) {
        if (registered_ && (phase_ == ConnectionPhase::idle) != (next == ConnectionPhase::idle))
            registry_.count_idle(next == ConnectionPhase::idle ? 1 : -1);
        phase_ = next;
    }

    void unlist() {
        if (!registered_) return;
        if (phase_ == ConnectionPhase::idle) registry_.count_idle(-1);
        registry_.remove(slot_);
        registered_ = false;
    }

    // Waits for the first byte of the next request. A connection that sends none within
    // the idle time is closed without an answer: none is owed.
    void wait_for_request() {
        if (buffer_.size() > 0) return read_head();  // a pipelined request is already here
        enter(ConnectionPhase::idle);
        arm(limits_.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->enter(ConnectionPhase::head);
            self->disarm();
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->read_head();
        });
    }

    void read_head() {
        enter(ConnectionPhase::head);
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // Beast would refuse a sized body against its default limit while reading the head;
        // the route's own limit is applied once the head is known.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max() / 2);
        arm(limits_.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            self->on_head(ec);
        });
    }

    void on_head(beast::error_code ec) {
        if (ec) return on_read_failure(ec, "header");
        enter(ConnectionPhase::serving);
        auto& head = parser_->get();
        if (head.version() >= 11 && head.count(http::field::host) == 0)
            return reject(400, "Invalid HTTP request: missing Host header");
        std::string method(head.method_string());
        std::string target = origin_form(head.target());
        std::string path = target.substr(0, target.find('?'));
        size_t limit = app_.body_limit(method, path);
        too_large_ = false;
        auto length = parser_->content_length();
        if (length && *length > limit) {
            // The body is never read: answer and drop the connection afterwards.
            too_large_ = true;
            close_after_ = true;
            return dispatch();
        }
        // Beast checks this limit only while it reads; a sized body was compared above.
        parser_->body_limit(limit);
        if (beast::iequals(head[http::field::expect], "100-continue") && !parser_->is_done()) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
            stream_.expires_after(limits_.body_timeout);
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        arm(limits_.body_timeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            if (ec == http::error::body_limit) {
                self->too_large_ = true;
                self->close_after_ = true;
                return self->dispatch();
            }
            if (ec) return self->on_read_failure(ec, "body");
            self->dispatch();
        });
    }

    // A request that could not be read in full still gets an answer while the connection
    // can carry one.
    void on_read_failure(beast::error_code ec, const char* part) {
        if (timed_out_) return reject(408, fmt::format("Request timeout: the request {} did not arrive in time", part));
        if (ec == http::error::header_limit) return reject(431, "Request header fields too large");
        if (is_http_parse_error(ec)) return reject(400, "Invalid HTTP request: " + ec.message());
        close();  // the connection itself failed: nobody is left to answer
    }

    // The answer is the rejection, given by the application's layers like any other; then
    // the connection closes, as what follows on it can no longer be framed.
    void reject(int status, std::string text) {
        Request request = request_from_head();
        request.rejection = HttpRejection{status, std::move(text)};
        close_after_ = true;
        respond(request, 11, false, false);
    }

    void dispatch() {
        auto& head = parser_->get();
        Request request = request_from_head();
        if (!too_large_) {
            request.body = std::move(head.body());
            request.body_bytes = request.body.size();
        }
        request.body_too_large = too_large_;
        respond(request, head.version(), head.keep_alive() && !close_after_, head.method() == http::verb::head);
    }

    // What the parser holds of the request, however far it got.
    Request request_from_head() {
        auto& head = parser_->get();
        Request request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        const std::string origin = origin_form(request.target);
        auto q = origin.find('?');
        request.path = origin.substr(0, q);
        if (q != std::string::npos) request.query = origin.substr(q + 1);
        for (const auto& field : head)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.peer = peer_;
        request.state = state_;
        return request;
    }

    HttpResponse handle(Request& request) {
        try {
            return app_.handle(request);
        } catch (const std::exception& error) {
            spdlog::error("request method={} uri={} failed outside its handler: {}", request.method, request.target,
                          error.what());
        } catch (...) {
            spdlog::error("request method={} uri={} failed outside its handler", request.method, request.target);
        }
        return plain_text_response(500, "Internal Server Error");
    }

    // The handler runs on the worker pool: a slow request must not hold the I/O thread,
    // which serves every other connection. The connection has no operation pending while its
    // request is served, so the worker starts sending the answer itself; the I/O thread
    // carries on from the send's completion, and the session ends there.
    void respond(Request& request, unsigned version, bool keep, bool head_only) {
        handlers_.submit([self = shared_from_this(), request = std::move(request), version, keep,
                          head_only]() mutable {
            const auto started = std::chrono::steady_clock::now();
            HttpResponse response = self->handle(request);
            const auto spent = std::chrono::steady_clock::now() - started;
            self->send(response, version, keep, head_only);
            self->after_answer(request, spent);
            // The send may already have finished on the I/O thread: this reference can be the
            // last, and a session must end on the I/O thread, which alone touches the registry.
            const auto io = self->stream_.get_executor();
            asio::post(io, [last = std::move(self)] {});
        });
    }

    void after_answer(Request& request, std::chrono::steady_clock::duration spent) {
        if (!app_.after_answer) return;
        try {
            app_.after_answer(request, spent);
        } catch (const std::exception& error) {
            spdlog::error("request method={} uri={} failed after its answer: {}", request.method, request.target,
                          error.what());
        }
    }

    void send(HttpResponse& response, unsigned version, bool keep, bool head_only) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version);
        res->result(static_cast<unsigned>(response.status));
        for (auto& [name, value] : response.headers) res->insert(name, value);
        if (head_only) {
            res->content_length(response.body.size());
        } else {
            res->body() = std::move(response.body);
            res->prepare_payload();
        }
        res->keep_alive(keep);
        // Beast closes the connection when a send does not finish in time.
        stream_.expires_after(limits_.body_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!keep) return self->close_after_draining();
            self->wait_for_request();
        });
    }

    // Reads are bounded by this session's own deadline rather than Beast's stream timeout:
    // Beast closes the socket on expiry, and a late request is still owed a 408.
    void arm(std::chrono::seconds limit) {
        stream_.expires_never();
        timed_out_ = false;
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this(), generation = ++generation_](beast::error_code ec) {
            if (ec || generation != self->generation_) return;
            self->timed_out_ = true;
            beast::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
    }

    void disarm() {
        ++generation_;
        deadline_.cancel();
    }

    // Closing with unread request bytes makes the kernel reset the connection, and the
    // client may lose the answer it has not read yet: stop sending, then drain briefly.
    void close_after_draining() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kDrainTime);
        drain_.resize(64 * 1024);
        drain_more();
    }

    void drain_more() {
        stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->drain_more();
        });
    }

    void close() {
        disarm();
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const HttpApplication& app_;
    AppState* state_;
    const ConnectionLimits& limits_;
    ConnectionRegistry& registry_;
    WorkerPool& handlers_;
    ConnectionRegistry::Slot slot_;
    bool registered_ = false;
    ConnectionPhase phase_ = ConnectionPhase::idle;
    unsigned generation_ = 0;
    bool timed_out_ = false;
    std::string peer_;
    std::vector<char> drain_;
    bool too_large_ = false;
    bool close_after_ = false;
};

bool ConnectionRegistry::evict_one() {
    for (ConnectionPhase wanted : {ConnectionPhase::idle, ConnectionPhase::head}) {
        if (wanted == ConnectionPhase::idle && idle_ == 0) continue;
        for (Session* session : entries_) {
            if (session->phase() != wanted) continue;
            session->evict();
            return true;
        }
    }
    return false;
}

}  // namespace http_connections

// One I/O thread reads, parses and writes for every connection; the handlers run on a pool
// of worker threads. Connections then cost the workers nothing until a request is complete,
// and a flood of connections is taken in by one thread without waking the others for each.
struct HttpServer::Impl {
    HttpApplication app;
    AppState* state;
    ConnectionLimits limits;
    unsigned threads;
    asio::io_context ioc{1};
    // Made when serving starts, before the first connection.
    std::unique_ptr<WorkerPool> handlers;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer retry{ioc};
    http_connections::ConnectionRegistry registry;
    // Touched only by the accept loop, which has one accept outstanding at a time.
    bool backing_off = false;
    bool refusing = false;

    void accept() {
        acceptor->async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
            if (ec) return on_accept_error(ec);
            if (backing_off) spdlog::info("accepting connections again");
            backing_off = false;
            admit(std::move(socket));
            admit_waiting();
            accept();
        });
    }

    // Takes the connections already waiting in the backlog in this one turn: one round
    // through the I/O loop per connection would keep a client that arrives after a burst
    // of connections (a flood of half-open ones) waiting for all of them. An error is left
    // to the next asynchronous accept, which handles it.
    void admit_waiting() {
        for (int taken = 0; taken < kAcceptBatch; ++taken) {
            beast::error_code ec;
            tcp::socket socket(ioc);
            acceptor->accept(socket, ec);
            if (ec) return;
            admit(std::move(socket));
        }
    }

    void admit(tcp::socket socket) {
        beast::error_code ec;
        if (registry.size() >= limits.max_connections && !registry.evict_one()) {
            if (!refusing)
                spdlog::warn("{} connections open and all serving requests: closing new connections until one ends",
                             limits.max_connections);
            refusing = true;
            socket.close(ec);
            return;
        }
        refusing = false;
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<http_connections::Session>(std::move(socket), app, state, limits, registry, *handlers)->start();
    }

    // Out of descriptors or memory, an immediate retry fails the same way and spins: make
    // room by closing an idle or half-open connection, and try again shortly.
    void on_accept_error(beast::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::connection_aborted) return accept();
        if (!backing_off) spdlog::warn("accepting a connection failed: {}; retrying", ec.message());
        backing_off = true;
        retry.expires_after(registry.evict_one() ? kAcceptRetryAfterEviction : kAcceptBackoff);
        retry.async_wait([this](beast::error_code) { accept(); });
    }

    // A thread whose task escaped with an exception goes back to serving: one broken
    // connection must not end the process.
    static void serve(asio::io_context& context) {
        while (true) {
            try {
                context.run();
                return;
            } catch (const std::exception& error) {
                spdlog::error("connection task failed: {}", error.what());
            } catch (...) {
                spdlog::error("connection task failed");
            }
        }
    }
};

HttpServer::HttpServer(HttpApplication app, AppState* state, ConnectionLimits limits, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->app = std::move(app);
    impl_->state = state;
    impl_->limits = limits;
    impl_->threads = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
}

HttpServer::~HttpServer() = default;

std::string HttpServer::bind(const std::string& address) {
    std::vector<tcp::endpoint> candidates;
    // A literal socket address first: "1.2.3.4:80" or "[::1]:80".
    auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("invalid socket address: missing port");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    bool numeric_port = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoul(port) <= 65535;
    if (!ec && numeric_port) {
        candidates.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
    } else {
        tcp::resolver resolver(impl_->ioc);
        auto results = resolver.resolve(host, port, ec);
        if (ec) throw std::runtime_error(ec.message());
        for (const auto& entry : results) candidates.push_back(entry.endpoint());
        if (candidates.empty()) throw std::runtime_error("could not resolve to any address");
    }
    std::string last_error;
    for (const auto& endpoint : candidates) {
        tcp::acceptor acceptor(impl_->ioc);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last_error = ec.message();
            continue;
        }
        auto local = acceptor.local_endpoint(ec);
        if (ec) throw std::runtime_error(ec.message());
        // The accept loop drains the backlog without blocking (see admit_waiting).
        acceptor.non_blocking(true, ec);
        if (ec) throw std::runtime_error(ec.message());
        impl_->acceptor.emplace(std::move(acceptor));
        return endpoint_text(local);
    }
    throw std::runtime_error(last_error);
}

void HttpServer::run() {
    impl_->handlers = std::make_unique<WorkerPool>(impl_->threads);
    impl_->accept();
    Impl::serve(impl_->ioc);
}

}  // namespace corvane
