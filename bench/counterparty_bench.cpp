// Customers at scale, over HTTP against the real binary.
//  1. Create latency (POST /customers, one keep-alive connection, no code given) with 1,000
//     and then 10,000 customers in the book, beside raw SQLite committing the same rows
//     (customer, audit row, idempotency record; one transaction each) into a database of
//     its own holding as many customers. Every create guards the name by reading every
//     customer of the book.
//  2. With the book grown to 1,000,000 customers (inserted raw): the first list page in
//     the default order (name) and sorted by code, and GET of one customer on 8 keep-alive
//     connections at once.
// Run: build/counterparty_bench [final customers, 1000000] [creates per size, 300]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

namespace {

using namespace corvane;
using namespace corvane::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kBootstrap = "counterparty-bench-token";
constexpr const char* kStamp = "2026-01-01T00:00:00.000Z";

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
    double median = 0, p99 = 0;
};

Figures figures(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// Customers numbered [from, to) of the book, as an import would leave them: one
// transaction, one prepared statement, and a page cache that holds the indexes being
// filled, so rows do not wait on pages evicted between them.
void fill_customers(db::Connection& conn, const std::string& book_id, int from, int to) {
    conn.exec("PRAGMA cache_size = -1048576");
    db::Transaction tx(conn);
    auto insert = conn.prepare(R"(
        INSERT INTO customers (id, book_id, code, name, email, city, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?7))");
    for (int i = from; i < to; ++i) {
        const std::string n = std::to_string(i);
        insert.bind_all(crypto::uuid_v4(), book_id, "R-" + std::string(7 - std::min<size_t>(7, n.size()), '0') + n,
                        "Imported Customer " + n + (i % 3 == 0 ? " Ltd" : " Trading"), "c" + n + "@example.com",
                        i % 2 ? "Oslo" : "Lisbon", kStamp);
        insert.run();
        insert.reset();
    }
    tx.commit();
}

std::string create_body(int i) {
    return json{{"name", "Bench Party " + std::to_string(i)}, {"email", "bench@example.com"},
                {"default_currency", "eur"}}
        .dump();
}

// Creates through the route; every one must answer 201.
Figures http_creates(int port, const std::string& token, const std::string& book_id, int first, int count) {
    KeepAliveClient client(port);
    std::vector<double> micros;
    for (int i = first; i < first + count; ++i) {
        auto start = Clock::now();
        auto [status, body] = client.post("/v1/books/" + book_id + "/customers", token, "c-" + std::to_string(i),
                                          create_body(i));
        micros.push_back(micros_since(start));
        if (status != 201) throw std::runtime_error("create failed: " + body);
    }
    return figures(micros);
}

// The rows a create commits, written straight: customer, audit row, idempotency record.
Figures raw_creates(db::Connection& conn, const std::string& book_id, int first, int count) {
    auto customer = conn.prepare(R"(
        INSERT INTO customers (id, book_id, code, name, email, default_currency, default_dimensions_json, status,
                               created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, 'bench@example.com', 'EUR', '[]', 'active', ?5, ?5))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, ?2, 'customer', ?3, 'create', NULL, ?4, ?5, 'authorized-client', 'authorized-client', ?6))");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, 201, ?6, ?7))");
    std::vector<double> micros;
    for (int i = first; i < first + count; ++i) {
        const std::string id = crypto::uuid_v4();
        const std::string code = "CUST-" + std::to_string(i);
        const std::string body = json{{"id", id}, {"book_id", book_id}, {"code", code}, {"name", "Bench Party " + std::to_string(i)}}.dump();
        auto start = Clock::now();
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        customer.bind_all(id, book_id, code, "Bench Party " + std::to_string(i), kStamp).run();
        customer.reset();
        audit.bind_all(crypto::uuid_v4(), book_id, id, body, "idem:c-" + std::to_string(i), kStamp).run();
        audit.reset();
        record.bind_all(crypto::uuid_v4(), book_id, "POST /v1/books/" + book_id + "/customers",
                        "c-" + std::to_string(i), crypto::sha256_hex(body), body, kStamp)
            .run();
        record.reset();
        tx.commit();
        micros.push_back(micros_since(start));
    }
    return figures(micros);
}

// GET of random customers on `connections` keep-alive connections at once.
Figures concurrent_reads(int port, const std::string& token, const std::string& book_id,
                         const std::vector<std::string>& ids, int connections, int per_connection) {
    std::vector<std::vector<double>> per_thread(static_cast<size_t>(connections));
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = connect_to(port);
            std::string buffer;
            std::mt19937 random(static_cast<unsigned>(c + 1));
            for (int i = 0; i < per_connection; ++i) {
                const std::string& id = ids[random() % ids.size()];
                auto start = Clock::now();
                HttpAnswer answer =
                    round_trip(fd, request_text("GET", "/v1/books/" + book_id + "/customers/" + id, token), buffer);
                per_thread[static_cast<size_t>(c)].push_back(micros_since(start));
                if (answer.status != 200) ++failures;
            }
            close(fd);
        });
    }
    for (auto& thread : threads) thread.join();
    if (failures) throw std::runtime_error(std::to_string(failures.load()) + " reads failed");
    std::vector<double> all;
    for (const auto& micros : per_thread) all.insert(all.end(), micros.begin(), micros.end());
    return figures(all);
}

}  // namespace

int main(int argc, char** argv) {
    const int final_count = arg_or(argc, argv, 1, 1000000);
    const int creates = arg_or(argc, argv, 2, 300);
    return run_against_binary("counterparty", kBootstrap, [&](Server& server) {
        int fd = connect_to(server.port);
        std::string buffer;
        const BenchBook book = create_bench_book(fd, kBootstrap);
        const std::string& token = book.owner;
        const std::string& book_id = book.book_id;

        db::Connection served(server.dir + "/data/corvane.db");
        served.exec(kConnectionInitSql);
        std::unique_ptr<db::Connection> raw = open_raw_database(server, kBootstrap);
        raw->prepare("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c', 'Co', ?1, ?1)")
            .bind(1, kStamp)
            .run();
        raw->prepare(R"(INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
                        VALUES (?1, 'c', 'B', 'Bench', 'active', ?2, ?2))")
            .bind_all(book_id, kStamp)
            .run();

        int filled = 0, created = 0;
        for (int size : {1000, 10000}) {
            fill_customers(served, book_id, filled, size);
            fill_customers(*raw, book_id, filled, size);
            filled = size;
            Figures route = http_creates(server.port, token, book_id, created, creates);
            Figures direct = raw_creates(*raw, book_id, created, creates);
            created += creates;
            std::printf("create at %6d customers: route median %6.0f us p99 %6.0f us | raw SQLite median %5.0f us "
                        "p99 %5.0f us\n",
                        size, route.median, route.p99, direct.median, direct.p99);
        }

        auto start = Clock::now();
        fill_customers(served, book_id, filled, final_count);
        std::printf("%d customers in the book (%d inserted raw in %.1f s)\n", final_count + created,
                    final_count - filled, std::chrono::duration<double>(Clock::now() - start).count());

        // The seeding may outlast the server's idle timeout, which closes a silent connection.
        close(fd);
        fd = connect_to(server.port);
        const std::string base = "/v1/books/" + book_id + "/customers";
        measure_list_page(fd, token, "first page, default sort (name)", base, 30);
        measure_list_page(fd, token, "first page, sort_by code", base + "?sort_by=code", 30);
        // A following page carries the total in its cursor and counts nothing.
        HttpAnswer first = round_trip(fd, request_text("GET", base + "?sort_by=code", token), buffer);
        if (first.status != 200) throw std::runtime_error("first page failed: " + std::to_string(first.status));
        const std::string cursor = json::parse(first.body)["page"]["next_cursor"];
        measure_list_page(fd, token, "second page, sort_by code", base + "?sort_by=code&cursor=" + cursor, 30);
        measure_list_page(fd, token, "search \"R-0512\"", base + "?search=R-0512", 5);

        std::vector<std::string> ids;
        auto sample = served.prepare("SELECT id FROM customers WHERE book_id = ?1 AND rowid % 97 = 0 LIMIT 10000");
        sample.bind(1, book_id);
        while (sample.step()) ids.push_back(sample.column_text(0));
        Figures reads = concurrent_reads(server.port, token, book_id, ids, 8, 2000);
        std::printf("GET one customer, 8 connections: median %6.0f us  p99 %6.0f us\n", reads.median, reads.p99);
        close(fd);
        return 0;
    });
}
