// A write through the frame over HTTP against raw SQLite committing the same rows.
// HTTP: POST /api/settings/tokens (bookkeeper preset) on keep-alive loopback connections
// against the real binary, each with its own Idempotency-Key. Raw: the same three rows
// (token, audit, idempotency record), one transaction each, on one connection with the
// service's pragmas. Three alternating rounds; prints the best rate of each and their ratio.
// Run: build/write_frame_bench [writes per round, 2000] [connections, 8]
#include "support/bench_http.h"
#include "support/bench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "write-frame-bench-token";

using Client = bench::KeepAliveClient;

std::string create_body(int i) {
    return nlohmann::json{{"label", "bench-" + std::to_string(i)}, {"principal_id", "bench"}, {"preset", "bookkeeper"}}
        .dump();
}

// An owner token enrolled with the bootstrap token; the server's pool and statement
// caches warmed with a few writes.
std::string enrol_owner(int port) {
    Client client(port);
    auto [status, body] = client.post("/api/settings/tokens", kBootstrap, "enrol",
                                      R"({"label":"bench owner","principal_id":"bench","preset":"owner"})");
    if (status != 201) throw std::runtime_error("enrolment failed: " + body);
    const std::string owner = nlohmann::json::parse(body)["secret"];
    for (int i = 0; i < 50; ++i) client.post("/api/settings/tokens", owner, "warm-" + std::to_string(i), create_body(-i));
    return owner;
}

double http_rate(int port, const std::string& owner, int round, int requests, int connections) {
    std::atomic<int> next = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            Client client(port);
            for (int i = next++; i < requests; i = next++) {
                const int n = round * requests + i;
                auto [code, answer] =
                    client.post("/api/settings/tokens", owner, "k-" + std::to_string(n), create_body(n));
                if (code != 201) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures) std::fprintf(stderr, "%d requests failed\n", failures.load());
    return requests / seconds;
}

struct RawRow {
    std::string id, digest, audit_id, idempotency_id, key, record, answer;
};

double raw_rate(db::Connection& conn, int round, int requests) {
    // Rows of the same shape and size as the frame writes, made before the clock starts.
    std::vector<RawRow> rows;
    for (int n = round * requests, i = n; i < n + requests; ++i) {
        RawRow row{crypto::uuid_v4(), crypto::sha256_hex(crypto::uuid_v4()), crypto::uuid_v4(), crypto::uuid_v4(),
                   "k-" + std::to_string(i), "", ""};
        row.record = nlohmann::json{{"approval_grants", nlohmann::json::array()}, {"authority", {"maker"}},
                                    {"created_at", "2024-01-01T00:00:00.000Z"}, {"id", row.id},
                                    {"is_bootstrap", false}, {"is_current", false}, {"label", "bench-" + std::to_string(i)},
                                    {"last_used_at", nullptr}, {"principal_id", "bench"}, {"profile", "bookkeeper"},
                                    {"scopes", {"read", "draft_write", "post"}}, {"status", "active"},
                                    {"updated_at", "2024-01-01T00:00:00.000Z"}}
                         .dump();
        row.answer = R"({"token":)" + row.record + "}";
        rows.push_back(std::move(row));
    }
    auto token = conn.prepare(R"(
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'bench', 'maker', 'read,draft_write,post', 'active', ?4, ?4))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, NULL, 'api_token', ?2, 'create', NULL, ?3, ?4, 'authorized-client', 'authorized-client', ?5))");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, NULL, 'POST /api/settings/tokens', ?2, ?3, 201, ?4, ?5))");
    const std::string now = "2024-01-01T00:00:00.000Z";

    auto started = Clock::now();
    for (const auto& row : rows) {
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        token.bind_all(row.id, "bench", row.digest, now).run();
        token.reset();
        audit.bind_all(row.audit_id, row.id, row.record, "idem:" + row.key, now).run();
        audit.reset();
        record.bind_all(row.idempotency_id, row.key, row.digest, row.answer, now).run();
        record.reset();
        tx.commit();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return requests / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    constexpr int kRounds = 3;
    corvane::bench::Server server;
    if (!corvane::bench::start_server(server, kBootstrap)) return 1;
    int status = 0;
    try {
        const std::unique_ptr<db::Connection> raw_db = corvane::bench::open_raw_database(server, kBootstrap);
        db::Connection& raw_conn = *raw_db;
        const std::string owner = enrol_owner(server.port);

        // Alternating rounds, best of each: the machine's other load moves both alike.
        double frame = 0, raw = 0;
        for (int round = 0; round < kRounds; ++round) {
            frame = std::max(frame, http_rate(server.port, owner, round, requests, connections));
            raw = std::max(raw, raw_rate(raw_conn, round, requests));
        }
        std::printf("token creation through the write frame over HTTP, %d connections: %.0f writes/s\n", connections,
                    frame);
        std::printf("raw SQLite, token + audit + idempotency rows, one transaction each: %.0f writes/s\n", raw);
        std::printf("frame / raw: %.2f (target at least 0.50; best of %d rounds of %d writes each)\n", frame / raw,
                    kRounds, requests);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write frame bench failed: %s\n", e.what());
        status = 1;
    }
    corvane::bench::stop_server(server);
    return status;
}
