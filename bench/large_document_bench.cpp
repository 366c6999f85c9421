// One very large document and the health probe under a slow-header flood, against the real
// binary on loopback.
// Document: a USD book with a customer and a 10% sales tax code; after one small invoice
// warms the server up, one POST /v1/books/{book_id}/invoices whose lines alternate between a
// taxed quantity-times-price line and a plain amount line (about 0.9 MB of JSON for 10,000
// lines). Prints the time of that POST, the processor time the server spent meanwhile (less
// swayed by the machine's load than the time), and the server's peak resident memory (VmHWM)
// before and after it. Targets: under 500 ms and under 150 MB. Then the median time of a
// few further such invoices, each created afresh, as the single time is swayed by the load.
// Flood: connections that each send the start of a request head and then nothing, all left
// open; then GET /health on a fresh connection 20 times, 50 more such connections before
// each. Prints the median and the slowest answer. Target: every answer within 100 ms.
// Run: build/large_document_bench [lines, 10000] [half-open connections, 1000] [further invoices, 5]
// LARGE_DOCUMENT_BENCH_BINARY=<path> runs the same measurements on another build of the service.
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_memory.h"
#include "support/bench_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "large-document-bench-token";
constexpr const char* kHalfOpenHead = "GET /health HTTP/1.1\r\nHost: x\r\n";
constexpr int kProbes = 20;
constexpr int kFloodPerProbe = 50;

json invoice_of(const std::string& customer, const std::string& tax_code, int lines, int day = 1) {
    json items = json::array();
    for (int i = 0; i < lines; ++i) {
        const std::string description = "Line " + std::to_string(i + 1);
        if (i % 2 == 0)
            items.push_back({{"description", description}, {"quantity", "2"}, {"unit_price", "12.50"},
                             {"tax_code_id", tax_code}});
        else
            items.push_back({{"description", description}, {"amount_total", "30.00"}});
    }
    const std::string issue_date = std::string("2024-03-") + (day < 10 ? "0" : "") + std::to_string(day);
    return {{"customer_id", customer}, {"issue_date", issue_date}, {"due_date", "2024-03-31"},
            {"currency", "USD"}, {"lines", items}};
}

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system time of the process so far, in milliseconds (fields 14 and 15 of its stat).
double processor_millis(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14) ticks += std::stol(field);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int measure_large_invoice(const bench::Server& server, int lines, int further) {
    bench::KeepAliveClient client(server.port);
    const bench::BenchBook book = bench::set_up_book(client, kBootstrap);
    const std::string tax_code = bench::create_tax_code(
        client, book,
        {{"name", "Sales tax"}, {"type", "liability"}, {"normal_balance", "credit"}, {"report_category", "current_liability"}},
        {{"name", "Sales tax 10"}, {"rate", "0.10"}, {"direction", "sales"}});
    const std::string customer = bench::create_counterparty(client, book, "customers", "Large Buyer");
    const std::string path = bench::book_base(book) + "/invoices";
    bench::created_id(client.post(path, book.owner, "warm-up", invoice_of(customer, tax_code, 3).dump()), "warm-up");

    const std::string body = invoice_of(customer, tax_code, lines).dump();
    const bench::Memory before = bench::read_memory(server.pid);
    const double processor_before = processor_millis(server.pid);
    const auto start = Clock::now();
    const auto [status, answer] = client.post(path, book.owner, "large", body);
    const double elapsed = millis_since(start);
    const double processor = processor_millis(server.pid) - processor_before;
    const bench::Memory after = bench::read_memory(server.pid);
    if (status != 201) throw std::runtime_error("large invoice: " + std::to_string(status) + " " + answer.substr(0, 300));

    std::printf("invoice of %d lines, %.2f MiB body, %.2f MiB answer\n", lines,
                static_cast<double>(body.size()) / (1024.0 * 1024.0), static_cast<double>(answer.size()) / (1024.0 * 1024.0));
    std::printf("%-34s %8.0f ms   (target under 500 ms)\n", "POST time", elapsed);
    std::printf("%-34s %8.0f ms\n", "server processor time meanwhile", processor);
    std::printf("%-34s %8.1f MiB before, %.1f MiB after   (target peak under 150 MB)\n", "server peak memory (VmHWM)",
                bench::mib(before.hwm_kib), bench::mib(after.hwm_kib));
    std::printf("%-34s %8.1f MiB\n", "server memory afterwards (VmRSS)", bench::mib(after.rss_kib));

    // One timing on a loaded machine swings by a fifth either way: further invoices, each a
    // full create of its own on a day of its own (a day's kept tax usage is worked out again
    // from all its lines), give a median beside the single figure above.
    if (further > 0) {
        std::vector<double> millis;
        for (int invoice = 0; invoice < further; ++invoice) {
            const std::string further_body = invoice_of(customer, tax_code, lines, 2 + invoice % 27).dump();
            const auto further_start = Clock::now();
            const auto [further_status, further_answer] =
                client.post(path, book.owner, "further-" + std::to_string(invoice), further_body);
            millis.push_back(millis_since(further_start));
            if (further_status != 201)
                throw std::runtime_error("further invoice: " + std::to_string(further_status) + " " +
                                         further_answer.substr(0, 300));
        }
        std::sort(millis.begin(), millis.end());
        std::printf("%-34s %8.0f ms median, %.0f to %.0f ms, of %d further invoices\n", "POST time (further)",
                    millis[millis.size() / 2], millis.front(), millis.back(), further);
        std::printf("%-34s %8.1f MiB\n", "server peak memory (VmHWM) at end", bench::mib(bench::read_memory(server.pid).hwm_kib));
    }
    return 0;
}

void open_half_heads(int port, int count, std::vector<int>& fds) {
    for (int i = 0; i < count; ++i) {
        const int fd = bench::connect_to(port);
        if (fd < 0) throw std::runtime_error("connect failed after " + std::to_string(fds.size()) + " connections");
        send(fd, kHalfOpenHead, std::char_traits<char>::length(kHalfOpenHead), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
}

int measure_health_under_flood(const bench::Server& server, int half_open) {
    std::vector<int> flood;
    open_half_heads(server.port, half_open, flood);
    std::vector<double> millis;
    int failed = 0;
    for (int probe = 0; probe < kProbes; ++probe) {
        open_half_heads(server.port, kFloodPerProbe, flood);
        const auto start = Clock::now();
        const int fd = bench::connect_to(server.port);
        std::string buffer;
        const bench::HttpAnswer answer =
            fd < 0 ? bench::HttpAnswer{} : bench::round_trip(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buffer);
        millis.push_back(millis_since(start));
        if (answer.status != 200) ++failed;
        if (fd >= 0) close(fd);
    }
    for (int fd : flood) close(fd);
    std::sort(millis.begin(), millis.end());
    std::printf("/health with %d half-open connections opened (+%d before each probe)\n", half_open, kFloodPerProbe);
    std::printf("%-34s %8.1f ms median, %.1f ms slowest, %d of %d failed   (target every answer within 100 ms)\n",
                "answer time", millis[millis.size() / 2], millis.back(), failed, kProbes);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = bench::arg_or(argc, argv, 1, 10000);
    const int half_open = bench::arg_or(argc, argv, 2, 1000);
    const int further = bench::arg_or(argc, argv, 3, 5);
    return bench::run_against_binary("large document", kBootstrap, [&](bench::Server& server) {
        const int document = measure_large_invoice(server, lines, further);
        const int flood = measure_health_under_flood(server, half_open);
        return document != 0 ? document : flood;
    }, "LARGE_DOCUMENT_BENCH_BINARY");
}
