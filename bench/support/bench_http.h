#pragma once

// A minimal keep-alive HTTP/1.1 client for benchmarks: one socket, one request at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::bench {

inline int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct HttpAnswer {
    int status = 0;  // 0: the connection failed or the answer was incomplete
    std::string body;
};

// Sends a complete request text and reads one Content-Length framed answer. The body is
// received straight into `buffer`, resized to it, and handed over as the answer's body: a
// large answer is not copied on the client's side, and a caller that gives the body back
// as the next call's buffer receives it into memory already in use.
inline HttpAnswer round_trip(int fd, const std::string& request, std::string& buffer) {
    HttpAnswer answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return answer;
    std::string head;
    char chunk[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return answer;
        head.append(chunk, static_cast<size_t>(n));
        head_end = head.find("\r\n\r\n");
    }
    auto pos = head.find("Content-Length: ");
    if (pos == std::string::npos || pos > head_end) pos = head.find("content-length: ");
    if (pos == std::string::npos || pos > head_end) return answer;
    const size_t length = std::strtoul(head.c_str() + pos + 16, nullptr, 10);
    buffer.resize(length);
    size_t received = std::min(head.size() - (head_end + 4), length);
    std::memcpy(buffer.data(), head.data() + head_end + 4, received);
    while (received < length) {
        ssize_t n = recv(fd, buffer.data() + received, length - received, 0);
        if (n <= 0) return answer;
        received += static_cast<size_t>(n);
    }
    answer.status = std::atoi(head.c_str() + 9);
    answer.body = std::move(buffer);
    buffer = std::string();
    return answer;
}

// The request text of one call with a bearer token and, for writes, a JSON body and key.
inline std::string request_text(const std::string& method, const std::string& target, const std::string& token,
                                const std::string& body = "", const std::string& idempotency_key = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    if (!idempotency_key.empty()) text += "Idempotency-Key: " + idempotency_key + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// Repeats one GET and prints the median and p99 time beside the label, or the failure.
// `items` counts what the first answer holds (for a list, its items).
template <typename CountItems>
void measure_get(int fd, const std::string& token, const std::string& label, const std::string& target, int rounds,
                 CountItems items) {
    std::string buffer;
    std::vector<double> micros;
    size_t count = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        HttpAnswer answer = round_trip(fd, request_text("GET", target, token), buffer);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (answer.status != 200) {
            std::printf("%-44s failed: %d %s\n", label.c_str(), answer.status, answer.body.substr(0, 200).c_str());
            return;
        }
        if (i == 0) count = items(answer.body);
        buffer = std::move(answer.body);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("%-44s %4zu items  median %9.0f us  p99 %9.0f us\n", label.c_str(), count, micros[micros.size() / 2],
                micros[micros.size() * 99 / 100]);
}

// One keep-alive connection for POSTs of JSON bodies and GETs; a failed connection throws.
class KeepAliveClient {
public:
    explicit KeepAliveClient(int port) : fd_(connect_to(port)) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
    }
    ~KeepAliveClient() { close(fd_); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The status and body of one POST.
    std::pair<int, std::string> post(const std::string& target, const std::string& token, const std::string& key,
                                     const std::string& body) {
        HttpAnswer answer = round_trip(fd_, request_text("POST", target, token, body, key), buffer_);
        if (answer.status == 0) throw std::runtime_error("connection failed");
        return {answer.status, std::move(answer.body)};
    }

    // The status and body of one GET.
    std::pair<int, std::string> get(const std::string& target, const std::string& token) {
        HttpAnswer answer = round_trip(fd_, request_text("GET", target, token), buffer_);
        if (answer.status == 0) throw std::runtime_error("connection failed");
        return {answer.status, std::move(answer.body)};
    }

private:
    int fd_;
    std::string buffer_;
};

// A query parameter's value percent-encoded: everything but unreserved characters.
inline std::string url_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A list GET repeated: median and p99 beside the size of the first page.
inline void measure_list_page(int fd, const std::string& token, const std::string& label, const std::string& target,
                              int rounds) {
    measure_get(fd, token, label, target, rounds,
                [](const std::string& body) { return nlohmann::json::parse(body)["items"].size(); });
}

// The first and a following page of a list (at `base`) in its default order, and a first
// page of 20, each repeated `rounds` times.
inline void measure_list_pages(int fd, const std::string& token, const std::string& list, const std::string& base,
                               int rounds) {
    measure_list_page(fd, token, list + ", first page, default sort", base, rounds);
    std::string buffer;
    const HttpAnswer first = round_trip(fd, request_text("GET", base, token), buffer);
    if (first.status != 200) throw std::runtime_error(list + ", first page failed: " + first.body);
    const std::string cursor = nlohmann::json::parse(first.body)["page"]["next_cursor"];
    measure_list_page(fd, token, list + ", following page", base + "?cursor=" + cursor, rounds);
    measure_list_page(fd, token, list + ", first page, limit 20", base + "?limit=20", rounds);
}

}  // namespace corvane::bench
