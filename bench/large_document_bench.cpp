// One very large document and the health probe under a slow-header flood, against the real
// binary on loopback.
// Document: a USD book with a customer; after one small invoice warms the server up, one
// POST /v1/books/{book_id}/invoices of 10,000 lines, timed as the client sees it. Two shapes,
// each on a service of its own so that its first figure and its peak memory are its own:
// - varied: lines that differ as a real large invoice's do: seven revenue accounts, three tax
//   codes (10 %, 5 %, 20 %) and untaxed lines, quantities, prices and amounts that vary,
//   projects and regions on some lines (about 1.9 MiB of JSON, near the 2 MiB body limit);
// - uniform: lines that alternate between one taxed quantity-times-price line and one plain
//   amount line (about 0.8 MiB).
// For each: the time of the first such POST, the processor time the server spent meanwhile
// (less swayed by the machine's load than the time), the median of a few further such
// invoices, each created afresh on a day of its own, and the server's peak resident memory
// (VmHWM). Targets: under 1 s and under 150 MB.
// Flood: connections that each send the start of a request head and then nothing, all left
// open; then GET /health on a fresh connection 20 times, 50 more such connections before
// each. Prints the median and the slowest answer. Target: every answer within 100 ms.
// With a pause before each further invoice, the checkpoint behind the last one has copied
// the whole log, and each invoice writes the log from its start, as a user's invoice after
// a pause in writes does; without one, each lands on the log the last one left.
// Run: build/large_document_bench [lines, 10000] [half-open connections, 1000] [further invoices, 5]
//      [shape: varied, uniform or both (default)] [pause before each further invoice, ms, 0]
// LARGE_DOCUMENT_BENCH_BINARY=<path> runs the same measurements on another build of the service.
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_http.h"
#include "support/bench_large_invoice.h"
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
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace corvane;
using namespace corvane::bench;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr const char* kBootstrap = "large-document-bench-token";
constexpr const char* kHalfOpenHead = "GET /health HTTP/1.1\r\nHost: x\r\n";
constexpr int kProbes = 20;
constexpr int kFloodPerProbe = 50;

int measure_large_invoice(const bench::Server& server, Shape shape, int lines, int further, int pause_ms) {
    bench::KeepAliveClient client(server.port);
    const bench::BenchBook book = bench::set_up_book(client, kBootstrap);
    const InvoiceSetting setting = set_up_invoices(client, book);
    const std::string path = bench::book_base(book) + "/invoices";
    bench::created_id(client.post(path, book.owner, "warm-up", invoice_of(setting, shape, 3).dump()), "warm-up");

    const bench::LargeInvoicePost post =
        bench::post_large_invoice(client, server.pid, book, invoice_of(setting, shape, lines), "large");
    std::printf("%s invoice of %d lines, %.2f MiB body, %.2f MiB answer\n", shape_name(shape), lines,
                static_cast<double>(post.body_bytes) / (1024.0 * 1024.0),
                static_cast<double>(post.answer_bytes) / (1024.0 * 1024.0));
    std::printf("%-34s %8.0f ms   (target under 1000 ms)\n", "POST time (first)", post.millis);
    std::printf("%-34s %8.0f ms\n", "server processor time meanwhile", post.server_processor_millis);
    std::printf("%-34s %8.1f MiB before, %.1f MiB after   (target peak under 150 MB)\n", "server peak memory (VmHWM)",
                bench::mib(post.before.hwm_kib), bench::mib(post.after.hwm_kib));
    std::printf("%-34s %8.1f MiB\n", "server memory afterwards (VmRSS)", bench::mib(post.after.rss_kib));

    // One timing on a loaded machine swings by a fifth either way: further invoices, each a
    // full create of its own on a day of its own (a day's kept tax usage is worked out again
    // from all its lines), give a median beside the single figure above.
    if (further > 0) {
        std::vector<double> millis;
        std::vector<double> processor_millis_each;
        for (int invoice = 0; invoice < further; ++invoice) {
            const std::string further_body = invoice_of(setting, shape, lines, 2 + invoice % 27).dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            const double further_processor = processor_millis(server.pid);
            const auto further_start = Clock::now();
            const auto [further_status, further_answer] =
                client.post(path, book.owner, "further-" + std::to_string(invoice), further_body);
            millis.push_back(millis_since(further_start));
            processor_millis_each.push_back(processor_millis(server.pid) - further_processor);
            if (further_status != 201)
                throw std::runtime_error("further invoice: " + std::to_string(further_status) + " " +
                                         further_answer.substr(0, 300));
        }
        std::sort(millis.begin(), millis.end());
        std::sort(processor_millis_each.begin(), processor_millis_each.end());
        std::printf("%-34s %8.0f ms median, %.0f to %.0f ms, of %d further invoices, %d ms apart\n",
                    "POST time (further)", millis[millis.size() / 2], millis.front(), millis.back(), further,
                    pause_ms);
        std::printf("%-34s %8.0f ms median\n", "server processor time (further)",
                    processor_millis_each[processor_millis_each.size() / 2]);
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
    const std::string wanted = argc > 4 ? argv[4] : "both";
    const int pause_ms = bench::arg_or(argc, argv, 5, 0);
    std::vector<Shape> shapes;
    if (wanted == "varied" || wanted == "both") shapes.push_back(Shape::varied);
    if (wanted == "uniform" || wanted == "both") shapes.push_back(Shape::uniform);
    if (shapes.empty()) {
        std::fprintf(stderr, "shape must be varied, uniform or both\n");
        return 2;
    }
    int status = 0;
    for (size_t index = 0; index < shapes.size(); ++index) {
        // The flood runs once, on the last service.
        const bool flood_after = index + 1 == shapes.size();
        if (index > 0) std::printf("\n");
        const int shape_status = bench::run_against_binary("large document", kBootstrap, [&](bench::Server& server) {
            const int document = measure_large_invoice(server, shapes[index], lines, further, pause_ms);
            if (document != 0 || !flood_after) return document;
            return measure_health_under_flood(server, half_open);
        }, "LARGE_DOCUMENT_BENCH_BINARY");
        if (status == 0) status = shape_status;
    }
    return status;
}
