// Two builds of the service side by side, each on a book of its own: 10,000-line invoices of
// varied lines posted to one and then the other, the order swapped every round. A shared
// virtual machine's speed drifts by a fifth within minutes, so two builds timed one after the
// other differ by more than most changes do; invoices taken in turn meet the same minute.
// Prints each build's first and median invoice time, the median of the rounds' differences,
// in how many rounds the second build was faster, and each server's peak memory (VmHWM).
// Run: build/large_invoice_pair_bench [rounds, 16] [pause before each invoice, ms, 300] [lines, 10000]
// LARGE_INVOICE_PAIR_A=<path> and LARGE_INVOICE_PAIR_B=<path> name the builds; either one
// left out is this build's service.
#include "support/bench_book.h"
#include "support/bench_book_setup.h"
#include "support/bench_http.h"
#include "support/bench_large_invoice.h"
#include "support/bench_main.h"
#include "support/bench_memory.h"
#include "support/bench_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvane;
using namespace corvane::bench;
constexpr const char* kBootstrap = "large-invoice-pair-bench-token";

// One build's service, its client and its book.
struct Side {
    Server& server;
    KeepAliveClient client;
    BenchBook book;
    InvoiceSetting setting;
    std::vector<double> millis;

    explicit Side(Server& s) : server(s), client(s.port), book(set_up_book(client, kBootstrap)) {
        setting = set_up_invoices(client, book);
        created_id(client.post(path(), book.owner, "warm-up", invoice_of(setting, Shape::varied, 3).dump()),
                   "warm-up");
    }

    std::string path() const { return book_base(book) + "/invoices"; }

    // Times one invoice of `lines` lines on `day`, as the client sees it.
    void post(int lines, int day, const std::string& key) {
        millis.push_back(
            post_large_invoice(client, server.pid, book, invoice_of(setting, Shape::varied, lines, day), key).millis);
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int compare(Side& a, Side& b, int rounds, int pause_ms, int lines) {
    std::vector<double> differences;
    for (int round = 0; round < rounds; ++round) {
        // A B, then B A: neither build always meets the other's checkpoint.
        Side& first = round % 2 == 0 ? a : b;
        Side& second = round % 2 == 0 ? b : a;
        for (Side* side : {&first, &second}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            side->post(lines, 1 + round % 27, "pair-" + std::to_string(round));
        }
        differences.push_back(b.millis.back() - a.millis.back());
    }
    // The first invoice of each is its cold one: the medians leave it out.
    const std::vector<double> a_further(a.millis.begin() + 1, a.millis.end());
    const std::vector<double> b_further(b.millis.begin() + 1, b.millis.end());
    const long b_faster = std::count_if(differences.begin(), differences.end(), [](double d) { return d < 0; });
    std::printf("%d-line invoices, %d rounds, %d ms before each\n", lines, rounds, pause_ms);
    std::printf("%-34s first %6.0f ms   median %6.0f ms   peak %6.1f MiB\n", "A", a.millis.front(), median(a_further),
                mib(read_memory(a.server.pid).hwm_kib));
    std::printf("%-34s first %6.0f ms   median %6.0f ms   peak %6.1f MiB\n", "B", b.millis.front(), median(b_further),
                mib(read_memory(b.server.pid).hwm_kib));
    std::printf("%-34s %+6.0f ms median, B faster in %ld of %d rounds\n", "B - A, round by round", median(differences),
                b_faster, rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(2, arg_or(argc, argv, 1, 16));
    const int pause_ms = arg_or(argc, argv, 2, 300);
    const int lines = arg_or(argc, argv, 3, 10000);
    return run_against_binary("pair A", kBootstrap, [&](Server& server_a) {
        return run_against_binary("pair B", kBootstrap, [&](Server& server_b) {
            Side a(server_a);
            Side b(server_b);
            return compare(a, b, rounds, pause_ms, lines);
        }, "LARGE_INVOICE_PAIR_B");
    }, "LARGE_INVOICE_PAIR_A");
}
