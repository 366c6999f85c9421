// Pages one journal entry writes into the write-ahead log, against the real binary: a
// two-line draft (POST .../entries) and its :post, each on a book that already holds a few
// hundred entries. The frames a request appends to the log are read from the file between
// two requests (a request during which SQLite's automatic checkpoint started the log again
// is left out) and each frame's page is named by its table or index (SQLite's dbstat).
// Prints the median pages of each and the objects that took most of them.
// Run: build/entry_pages_bench [entries, 200]
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

using namespace corvane::bench;
using nlohmann::json;

constexpr const char* kBootstrap = "entry-pages-bench-token";

// The pages of the frames in the log, in the order they were written: each frame's header
// carries the salts of the log's header, up to the first frame of an earlier use of the file.
std::vector<std::uint32_t> logged_pages(const std::string& wal) {
    std::ifstream in(wal, std::ios::binary);
    std::vector<unsigned char> header(32);
    if (!in.read(reinterpret_cast<char*>(header.data()), 32)) return {};
    auto be32 = [](const unsigned char* at) {
        std::uint32_t value;
        std::memcpy(&value, at, 4);
        return ntohl(value);
    };
    const std::uint32_t page_size = be32(&header[8]);
    std::vector<std::uint32_t> pages;
    std::vector<unsigned char> frame(24 + page_size);
    while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
        if (std::memcmp(&frame[8], &header[16], 8) != 0) break;
        pages.push_back(be32(&frame[0]));
    }
    return pages;
}

std::map<std::uint32_t, std::string> page_owners(const std::string& db) {
    corvane::db::Connection conn("file:" + db + "?mode=ro");
    auto pages = conn.prepare("SELECT pageno, name FROM dbstat");
    std::map<std::uint32_t, std::string> owners;
    while (pages.step()) owners[static_cast<std::uint32_t>(pages.column_int64(0))] = pages.column_text(1);
    return owners;
}

// Cash against sales, in January 2024.
json two_line_entry(const BenchBook& book, int n) {
    json entry = json::parse(R"({"transaction_date":"2024-01-15","posting_date":"2024-01-15","source_type":"manual"})");
    entry["source_ref"] = "bench:" + std::to_string(n);
    entry["description"] = "Bench entry " + std::to_string(n);
    const std::string amount = std::to_string(100 + n % 900) + ".25";
    for (const auto& [account, side] : {std::pair{book.accounts[0], "debit_source"}, {book.accounts[3], "credit_source"}})
        entry["lines"].push_back({{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                  {side, amount}});
    return entry;
}

struct Kind {
    const char* what;
    std::vector<std::size_t> pages;            // per request
    std::map<std::string, std::size_t> owners;  // pages by object, over every request
    std::size_t requests = 0;
};

void report(const Kind& kind) {
    std::vector<std::size_t> pages = kind.pages;
    if (pages.empty()) return;
    std::sort(pages.begin(), pages.end());
    std::printf("%-22s median %zu pages (%zu requests, min %zu, max %zu)\n", kind.what, pages[pages.size() / 2],
                pages.size(), pages.front(), pages.back());
    std::vector<std::pair<std::size_t, std::string>> owners;
    for (const auto& [owner, count] : kind.owners) owners.push_back({count, owner});
    std::sort(owners.rbegin(), owners.rend());
    for (std::size_t i = 0; i < owners.size() && i < 20; ++i)
        std::printf("    %-55s %5.1f pages a request\n", owners[i].second.c_str(),
                    static_cast<double>(owners[i].first) / static_cast<double>(kind.pages.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    Server server;
    if (!start_server_or_report(server, kBootstrap)) return 1;
    int status = 0;
    try {
        KeepAliveClient client(server.port);
        const BenchBook book = set_up_book(client, kBootstrap, {.approval_level = "light"});
        const std::string base = "/v1/books/" + book.book_id;
        const std::string db = server.dir + "/data/corvane.db";
        Kind draft{"two-line draft"}, post{":post"};
        for (int n = 0; n < 2 * entries; ++n) {
            const bool timed = n >= entries;  // the first half fills the book and warms the service
            const std::vector<std::uint32_t> before = logged_pages(db + "-wal");
            const std::string id =
                created_id(client.post(base + "/entries", book.owner, "d-" + std::to_string(n),
                                       two_line_entry(book, n).dump()),
                           "draft");
            const std::vector<std::uint32_t> drafted = logged_pages(db + "-wal");
            if (client.post(base + "/entries/" + id + ":post", book.owner, "p-" + std::to_string(n), "{}").first != 200)
                throw std::runtime_error("posting failed");
            const std::vector<std::uint32_t> posted = logged_pages(db + "-wal");
            if (!timed) continue;
            const std::map<std::uint32_t, std::string> owners = page_owners(db);
            auto count = [&](Kind& kind, const std::vector<std::uint32_t>& from, const std::vector<std::uint32_t>& to) {
                if (to.size() < from.size() || !std::equal(from.begin(), from.end(), to.begin())) return;
                kind.pages.push_back(to.size() - from.size());
                for (std::size_t i = from.size(); i < to.size(); ++i) {
                    const auto owner = owners.find(to[i]);
                    ++kind.owners[owner == owners.end() ? "(free or new page)" : owner->second];
                }
            };
            count(draft, before, drafted);
            count(post, drafted, posted);
        }
        std::printf("pages written into the write-ahead log per request, %d entries on the book\n", 2 * entries);
        report(draft);
        report(post);
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        status = 1;
    }
    stop_server(server);
    return status;
}
