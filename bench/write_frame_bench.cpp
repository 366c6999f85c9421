// A write through the frame over HTTP against raw SQLite committing the same rows.
// HTTP: POST /api/settings/tokens (bookkeeper preset) on keep-alive loopback connections
// against the real binary, each with its own Idempotency-Key. Raw: the same three rows
// (token, audit, idempotency record), one transaction each, on one connection with the
// service's pragmas. Three alternating rounds; prints the best rate of each and their ratio.
// Run: build/write_frame_bench [writes per round, 2000] [connections, 8]
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_main.h"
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

// Sets the service's full write path beside the bare database work underneath it. main enrols an
// owner first, because the HTTP rounds authenticate with that owner's secret, then hands http_rate
// and raw_rate to one comparison that calls them with the round number. Both build their inputs
// before the measured part and number them from the round, so the writes of one round do not reuse
// the keys of another.
constexpr const char* kBootstrap = "write-frame-bench-token";

using Client = bench::KeepAliveClient;

// Only the label varies with i: 7 gives "bench-7". Principal and preset stay fixed, so bodies
// differ in length by no more than a few digits.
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
    // Later requests need the secret from this answer, so anything but 201 ends the run here, with
    // the server's own body in the message.
    if (status != 201) throw std::runtime_error("enrolment failed: " + body);
    const std::string owner = nlohmann::json::parse(body)["secret"];
    // Warm-up keys run from warm-0 to warm-49 and so never meet the k- keys of the measured
    // rounds.
    for (int i = 0; i < 50; ++i) client.post("/api/settings/tokens", owner, "warm-" + std::to_string(i), create_body(-i));
    return owner;
}

// Bodies are numbered from round * requests: round 1 with 2000 requests covers bench-2000 to
// bench-3999. The round is also part of the key prefix, because a key repeated from an earlier
// round could be answered from its stored record instead of causing a write.
double http_rate(int port, const std::string& owner, int round, int requests, int connections) {
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) bodies.push_back(create_body(round * requests + i));
    return bench::post_rate(port, "/api/settings/tokens", owner, "k-" + std::to_string(round) + "-", bodies,
                            connections);
}

// The values one raw transaction binds that differ from row to row. raw_rate fills it by position,
// so the order of the members matters.
struct RawRow {
    std::string id, digest, audit_id, idempotency_id, key, record, answer;
};

// Returns committed transactions per second, three inserts to each. The connection is borrowed and
// stays open for the next round.
double raw_rate(db::Connection& conn, int round, int requests) {
    // Rows of the same shape and size as the frame writes, made before the clock starts.
    std::vector<RawRow> rows;
    // n is fixed at the round's first number while i counts up from it, the same numbering
    // http_rate uses.
    for (int n = round * requests, i = n; i < n + requests; ++i) {
        RawRow row{crypto::uuid_v4(), crypto::sha256_hex(crypto::uuid_v4()), crypto::uuid_v4(), crypto::uuid_v4(),
                   "k-" + std::to_string(i), "", ""};
        // Filled in after the row exists because the JSON embeds row.id. The same text serves as
        // the audit row's after_json and, wrapped in a "token" object, as the stored answer.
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
    // The three statements are prepared once, ahead of the clock, so the loop measures binding,
    // stepping and committing but no SQL parsing.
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
        // Immediate takes SQLite's write lock at the start of the transaction rather than at the
        // first insert.
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        token.bind_all(row.id, "bench", row.digest, now).run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // one is reset before the next row needs it.
        token.reset();
        audit.bind_all(row.audit_id, row.id, row.record, "idem:" + row.key, now).run();
        audit.reset();
        record.bind_all(row.idempotency_id, row.key, row.digest, row.answer, now).run();
        record.reset();
        tx.commit();
    }
    // Taken as fractional seconds, so the division below is not an integer one: 2000 writes in 0.5
    // s give 4000 per second.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return requests / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = bench::arg_or(argc, argv, 1, 2000);
    const int connections = bench::arg_or(argc, argv, 2, 8);
    constexpr int kRounds = 3;
    return bench::run_against_binary("write frame", kBootstrap, [&](bench::Server& server) {
        const std::unique_ptr<db::Connection> raw_db = bench::open_raw_database(server, kBootstrap);
        const std::string owner = enrol_owner(server.port);
        // Both sides get the same round and request count; the connection count applies to the
        // HTTP side alone.
        const bench::RateComparison rates = bench::best_rates(
            kRounds, [&](int round) { return http_rate(server.port, owner, round, requests, connections); },
            [&](int round) { return raw_rate(*raw_db, round, requests); });
        const std::string http_label =
            "token creation through the write frame over HTTP, " + std::to_string(connections) + " connections";
        bench::report_rates(rates, http_label.c_str(), "raw SQLite, token + audit + idempotency rows, one transaction each",
                            "writes", kRounds, requests);
        return 0;
    });
}
