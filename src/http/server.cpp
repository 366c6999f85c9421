#include <utility>  // must precede Asio with g++ 12 in C++20

#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>
#include <limits>
#include <thread>
#include <vector>

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
    auto address = ep.address();
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
    return address.to_string() + ":" + std::to_string(ep.port());
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const HttpApplication& app, AppState* state)
        : stream_(std::move(socket)), app_(app), state_(state) {}

    void start() {
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) peer_ = endpoint_text(remote);
        read_head();
    }

private:
    void read_head() {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        // Beast would refuse a sized body against its default limit while reading the head;
        // the route's own limit is applied once the head is known.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max() / 2);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return close();
        auto& head = parser_->get();
        std::string method(head.method_string());
        std::string target(head.target());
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
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit) {
                self->too_large_ = true;
                self->close_after_ = true;
                return self->dispatch();
            }
            if (ec) return self->close();
            self->dispatch();
        });
    }

    void dispatch() {
        auto& head = parser_->get();
        Request request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (const auto& field : head)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (!too_large_) request.body = std::move(head.body());
        request.body_too_large = too_large_;
        request.peer = peer_;
        request.state = state_;

        HttpResponse response = app_.handle(request);

        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(head.version());
        res->result(static_cast<unsigned>(response.status));
        for (auto& [name, value] : response.headers) res->insert(name, value);
        bool keep = head.keep_alive() && !close_after_;
        if (head.method() == http::verb::head) {
            res->content_length(response.body.size());
        } else {
            res->body() = std::move(response.body);
            res->prepare_payload();
        }
        res->keep_alive(keep);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!keep) return self->close_after_draining();
            self->read_head();
        });
    }

    // Closing with unread request bytes makes the kernel reset the connection, and the
    // client may lose the answer it has not read yet: stop sending, then drain briefly.
    void close_after_draining() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(2));
        drain_.resize(64 * 1024);
        stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->close_after_draining_more();
        });
    }

    void close_after_draining_more() {
        stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->close_after_draining_more();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const HttpApplication& app_;
    AppState* state_;
    std::string peer_;
    std::vector<char> drain_;
    bool too_large_ = false;
    bool close_after_ = false;
};

}  // namespace

struct HttpServer::Impl {
    HttpApplication app;
    AppState* state;
    unsigned threads;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;

    void accept() {
        acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<Session>(std::move(socket), app, state)->start();
            }
            accept();
        });
    }
};

HttpServer::HttpServer(HttpApplication app, AppState* state, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->app = std::move(app);
    impl_->state = state;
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
        impl_->acceptor.emplace(std::move(acceptor));
        return endpoint_text(local);
    }
    throw std::runtime_error(last_error);
}

void HttpServer::run() {
    impl_->accept();
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < impl_->threads; ++i) workers.emplace_back([this] { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& worker : workers) worker.join();
}

}  // namespace corvane
