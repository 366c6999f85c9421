// Evidence files over HTTP against raw SQLite, and reads at a million attachments.
// Write: POST /v1/books/{book_id}/attachments with 1 KiB of content_base64 on keep-alive
// loopback connections against the real binary, each with its own Idempotency-Key. Raw:
// what one such request leaves (the managed file written, the attachment row, the audit
// row, the book's updated_at, the idempotency row), one transaction each, on one
// connection with the service's pragmas. Three alternating rounds; best rate of each and
// their ratio. Reads: the server's database is then filled with a million attachments and
// a million links; GET one attachment under wrk (8 connections, p99), the first list page
// and a later one (median of 20), and GET one entry under wrk before and after the fill.
// Run: build/attachment_bench [registrations per round, 1000] [attachments, 1000000] [wrk seconds, 10]
#include "support/bench_book.h"
#include "support/bench_compare.h"
#include "support/bench_http.h"
#include "support/bench_load.h"
#include "support/bench_main.h"
#include "support/bench_server.h"
#include "support/command_output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace {

using namespace corvane;
using corvane::bench::find;
using corvane::bench::run;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBootstrap = "attachment-bench-token";
// Shared by the POST rounds, the wrk runs and the printed label, so changing it changes both loads
// together.
constexpr int kConnections = 8;

using Client = bench::KeepAliveClient;

// What set_up_ledger leaves for the later steps: the owner is the token sent with requests, and
// the two ids go into their paths.
struct Ledger {
    std::string owner;
    std::string book_id;
    std::string entry_id;  // a posted entry with two attachments
};

using bench::created_id;

// 1 KiB of bytes that differ per registration.
std::string file_bytes(int n) {
    // The x bytes only set the size; the loop overwrites each of them by repeating the tag. For n
    // = 7 the tag "scan 7 " has 7 characters, so it fits 146 times and the last two bytes are
    // "sc".
    std::string bytes(1024, 'x');
    const std::string tag = "scan " + std::to_string(n) + " ";
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = tag[i % tag.size()];
    return bytes;
}

// The digest is taken over the raw bytes, not over their base64 text, so it describes the file
// that results from decoding content_base64. The same n gives the same body each time.
std::string registration_body(int n) {
    const std::string bytes = file_bytes(n);
    return json{{"content_base64", crypto::base64_encode(bytes)},
                {"sha256", crypto::sha256_hex(bytes)},
                {"name", "scan-" + std::to_string(n) + ".pdf"},
                {"mime", "application/pdf"}}
        .dump();
}

// The buffer belongs to the caller and is handed to round_trip by reference, so a loop over one
// connection keeps using the same one. Any status is returned as it is; judging it is left to the
// caller.
std::pair<int, std::string> get(int fd, const std::string& target, const std::string& token, std::string& buffer) {
    bench::HttpAnswer answer = bench::round_trip(fd, bench::request_text("GET", target, token), buffer);
    return {answer.status, std::move(answer.body)};
}

// Builds the book that the HTTP rounds and the reads work on. The order matters: the entry is
// created and posted, then two attachments are registered, and the link request comes last because
// it needs the ids of both. Any step that fails throws, so no figure is printed for a half-built
// book.
Ledger set_up_ledger(int port) {
    Client client(port);
    const bench::BenchBook book =
        bench::set_up_book(client, kBootstrap, {.code = "EVID", .name = "Evidence", .approval_level = "light"});
    Ledger ledger{book.owner, book.book_id, ""};
    const std::string base = "/v1/books/" + ledger.book_id;
    const std::vector<std::string> accounts = {book.accounts[0], book.accounts[2]};  // cash, equity
    // The side is the JSON key itself, "debit_source" or "credit_source". Both lines carry 10 at
    // rate 1, so the entry balances.
    auto line = [&](const std::string& account, const char* side) {
        return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, "10"}};
    };
    ledger.entry_id = created_id(
        client.post(base + "/entries", ledger.owner, "entry",
                    json{{"transaction_date", "2024-01-15"}, {"posting_date", "2024-01-15"}, {"source_ref", "bench"},
                         {"source_type", "manual"}, {"description", "Bench"},
                         {"lines", {line(accounts[0], "debit_source"), line(accounts[1], "credit_source")}}}
                        .dump()),
        "entry");
    if (client.post(base + "/entries/" + ledger.entry_id + ":post", ledger.owner, "post", "{}").first != 200)
        throw std::runtime_error("posting failed");
    std::vector<std::string> linked;
    // The numbers -1 and -2 keep the content of these two files apart from that of the measured
    // rounds, which count up from zero or higher.
    for (int i = 0; i < 2; ++i)
        linked.push_back(created_id(client.post(base + "/attachments", ledger.owner, "warm-" + std::to_string(i),
                                                registration_body(-1 - i)),
                                    "warm-up attachment"));
    if (client.post(base + "/entries/" + ledger.entry_id + ":add-attachments", ledger.owner, "link",
                    json{{"attachment_ids", linked}}.dump())
            .first != 200)
        throw std::runtime_error("linking failed");
    return ledger;
}

// Registers one round of files over HTTP. The bodies are built before post_rate is called, so
// hashing and encoding them is kept out of that call. Numbers run on from round to round: round 1
// with 1,000 requests covers 1000 to 1999. The key prefix also names the round, so keys of
// different rounds differ.
double http_rate(int port, const Ledger& ledger, int round, int requests) {
    std::vector<std::string> bodies;
    for (int i = 0; i < requests; ++i) bodies.push_back(registration_body(round * requests + i));
    return bench::post_rate(port, "/v1/books/" + ledger.book_id + "/attachments", ledger.owner,
                            "a-" + std::to_string(round) + "-", bodies, kConnections);
}

// The fixed ids 'c' and 'b' are a contract with raw_rate, whose statements have 'b' written into
// them. Running this twice on one database would insert the same ids again, so it is called once,
// ahead of the rounds.
void set_up_raw_book(db::Connection& conn) {
    conn.exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c', 'Bench Co', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b', 'c', 'EVID', 'Evidence', 'active', 't', 't');)");
}

// Does the storage work of the registrations without HTTP, on one connection. The ids, keys,
// request hashes and JSON are made before the clock starts; the loop then times the file write,
// the digest of the content, the four statements and the commit.
double raw_rate(db::Connection& conn, const std::filesystem::path& folder, int round, int requests) {
    const std::string now = "2024-01-15T10:00:00.000Z";
    struct Row {
        std::string id, key, hash, record, bytes;
    };
    std::vector<Row> rows;
    // The same numbering as in http_rate, so both sides write the same file contents in a given
    // round and no key comes back in a later one.
    for (int i = round * requests; i < (round + 1) * requests; ++i) {
        Row row{crypto::uuid_v4(), "a-" + std::to_string(i), crypto::sha256_hex(std::to_string(i)), "",
                file_bytes(i)};
        // This text is written twice per registration, as the after image of the audit row and as
        // the stored response of the idempotency row, so its length counts double in the bytes the
        // raw side writes.
        row.record = json{{"book_id", "b"}, {"created_at", now}, {"id", row.id}, {"mime", "application/pdf"},
                          {"name", "scan.pdf"}, {"retention_status", "active"}, {"sha256", crypto::sha256_hex(row.bytes)},
                          {"size", 1024}, {"source_uri", nullptr}, {"uri", "file://" + (folder / row.id).string()}}
                         .dump();
        rows.push_back(std::move(row));
    }
    auto attachment = conn.prepare(R"(
        INSERT INTO attachments (id, book_id, name, uri, source_uri, sha256, mime, size, retention_status, created_at)
        VALUES (?1, 'b', 'scan.pdf', ?2, NULL, ?3, 'application/pdf', 1024, 'active', ?4))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, 'b', 'attachment', ?2, 'create', NULL, ?3, ?4, 'authorized-client', 'authorized-client', ?5))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, 'b', 'POST /v1/books/b/attachments', ?2, ?3, 201, ?4, ?5))");

    auto started = Clock::now();
    for (const auto& row : rows) {
        const std::filesystem::path file = folder / (row.id + ".pdf");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the transaction opens. The write lock is therefore not held during the file
        // write. Nothing here forces the file to disk.
        std::ofstream(file, std::ios::binary).write(row.bytes.data(), static_cast<std::streamsize>(row.bytes.size()));
        // Immediate mode takes the write lock at the start instead of at the first insert.
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        // The digest is computed here and not taken from the prepared row, so hashing 1 KiB is
        // part of the measured time.
        attachment.bind_all(row.id, "file://" + file.string(), crypto::sha256_hex(row.bytes), now).run();
        attachment.reset();
        audit.bind_all(crypto::uuid_v4(), row.id, row.record, "idem:" + row.key, now).run();
        audit.reset();
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(crypto::uuid_v4(), row.key, row.hash, row.record, now).run();
        record.reset();
        // One commit per registration is the point of the comparison: a single transaction around
        // the loop would spread the commit cost over the whole round.
        tx.commit();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return requests / seconds;
}

// Requests per second and p99 of one GET under wrk, 8 connections.
std::string under_wrk(int port, const std::string& token, const std::string& target, int seconds) {
    // Standard error is merged into the captured text, so that a shell message about a missing wrk
    // ends up in the exception below.
    const std::string out = run("wrk -t2 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) +
                                "s --latency -H 'Authorization: Bearer " + token + "' http://127.0.0.1:" +
                                std::to_string(port) + target + " 2>&1");
    // The summary line stands for a completed run. Without it the patterns below would match
    // nothing and a failed run would be printed as question marks.
    if (out.find("Requests/sec") == std::string::npos) throw std::runtime_error("wrk did not run:\n" + out);
    // An answer of "?" means that the pattern was not found, which here is the good case; the
    // errors are then left out of the result.
    const std::string errors = find(out, "(Non-2xx or 3xx responses: \\d+|Socket errors: [^\\n]+)");
    return find(out, "Requests/sec:\\s+([0-9.]+)") + " requests/s, p99 " + find(out, "99%\\s+([0-9.]+\\w+)") +
           (errors == "?" ? "" : ", errors: " + errors);
}

// A million attachments of the book, each linked to one of 100,000 entries that exist
// only as ids: foreign keys are off on this loading connection alone.
void fill(const bench::Server& server, const Ledger& ledger, int attachments) {
    db::Connection conn(server.dir + "/data/corvane.db");
    // SQLite ignores a change of foreign_keys inside a transaction, so it has to come before the
    // first one below. The long busy timeout is there because the running server uses the same
    // file.
    conn.exec("PRAGMA foreign_keys = OFF; PRAGMA busy_timeout = 60000; PRAGMA journal_mode = WAL;");
    auto attachment = conn.prepare(R"(
        INSERT INTO attachments (id, book_id, name, uri, source_uri, sha256, mime, size, retention_status, created_at)
        VALUES (?1, ?2, ?3, ?4, NULL, ?5, 'application/pdf', 1024, 'active', ?6))");
    auto link = conn.prepare(R"(
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
        VALUES (?1, ?2, ?3, ?4, NULL, 'bench', ?5))");
    // The bulk rows share one digest, as no file stands behind them and hashing a million contents
    // would only slow the fill.
    const std::string digest = crypto::sha256_hex("bulk");
    // A million attachments make 20 commits. Splitting the work bounds how much one transaction
    // holds and frees the write lock between batches.
    constexpr int kPerTransaction = 50000;
    for (int start = 0; start < attachments; start += kPerTransaction) {
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        // The upper bound is cut to the total for the last batch: 120,000 attachments go in as
        // 50,000, 50,000 and 20,000.
        for (int i = start; i < std::min(attachments, start + kPerTransaction); ++i) {
            const std::string id = crypto::uuid_v4();
            char created[32];
            // The day stays within 1 to 28, so it is valid in February too. i = 3661 gives
            // 2023-02-22T13:01:01.661Z. The times do not follow the insertion order, and the
            // pattern repeats after 126,000 rows, so a million rows contain equal times.
            std::snprintf(created, sizeof created, "2023-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + i % 12, 1 + i % 28,
                          i % 24, i % 60, (i / 60) % 60, i % 1000);
            attachment.bind_all(id, ledger.book_id, "bulk-" + std::to_string(i) + ".pdf", "file:///bulk/" + id, digest,
                                std::string(created))
                .run();
            attachment.reset();
            // With a million attachments each of the 100,000 entry ids gets ten links. The entry
            // with the two warm-up attachments gets none, so its GET returns the same links before
            // and after the fill.
            link.bind_all(crypto::uuid_v4(), ledger.book_id, "bulk-entry-" + std::to_string(i % 100000), id,
                          std::string(created))
                .run();
            link.reset();
        }
        tx.commit();
    }
}

// Median milliseconds of 20 GETs of `target` on one keep-alive connection.
double median_get_ms(int port, const std::string& token, const std::string& target, std::string* body = nullptr) {
    // Opens its own connection before the clock starts, so connecting is not part of any sample.
    const int fd = bench::connect_to(port);
    std::string buffer;
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        auto started = Clock::now();
        auto [status, answer] = get(fd, target, token, buffer);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // The status is checked after the sample is taken, but a failed GET throws, so no median
        // is ever formed from error answers.
        if (status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
        // Each round overwrites the text, so the caller ends up with the last answer.
        if (body) *body = answer;
    }
    close(fd);
    std::sort(times.begin(), times.end());
    // With 20 samples this is index 10, the upper of the two middle values, not their mean.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = bench::arg_or(argc, argv, 1, 1000);
    const int attachments = bench::arg_or(argc, argv, 2, 1000000);
    const int wrk_seconds = bench::arg_or(argc, argv, 3, 10);
    constexpr int kRounds = 3;
    return bench::run_against_binary("attachment", kBootstrap, [&](bench::Server& server) {
        const std::unique_ptr<db::Connection> raw_db = corvane::bench::open_raw_database(server, kBootstrap);
        set_up_raw_book(*raw_db);
        const std::filesystem::path raw_folder = server.dir + "/raw-evidence";
        // The folder must exist before raw_rate runs: a file stream opened in a missing folder
        // fails without an exception, and the raw side would then skip its file writes unnoticed.
        std::filesystem::create_directories(raw_folder);
        const Ledger ledger = set_up_ledger(server.port);

        // Both sides receive the same round number, from which they derive their file numbers and
        // keys.
        const bench::RateComparison rates = bench::best_rates(
            kRounds, [&](int round) { return http_rate(server.port, ledger, round, requests); },
            [&](int round) { return raw_rate(*raw_db, raw_folder, round, requests); });
        const std::string http_label = "1 KiB registrations through POST /v1/books/{book_id}/attachments, " +
                                       std::to_string(kConnections) + " connections";
        bench::report_rates(rates, http_label.c_str(),
                            "raw: file write + attachment, audit, book and idempotency rows, one transaction each",
                            "registrations", kRounds, requests);

        const std::string base = "/v1/books/" + ledger.book_id;
        const std::string entry = base + "/entries/" + ledger.entry_id;
        // Has to run ahead of the fill, since it is the baseline for the same request at the end.
        std::printf("GET one entry with 2 links, before the fill: %s\n",
                    under_wrk(server.port, ledger.owner, entry, wrk_seconds).c_str());

        auto started = Clock::now();
        fill(server, ledger, attachments);
        std::printf("filled %d attachments and %d links in %.1f s\n", attachments, attachments,
                    std::chrono::duration<double>(Clock::now() - started).count());

        std::string page;
        const double first_ms = median_get_ms(server.port, ledger.owner, base + "/attachments?limit=50", &page);
        // Needs a following page: with a null cursor the conversion to a string throws and ends
        // the run. The default fill leaves far more than 50 attachments.
        const std::string cursor = json::parse(page)["page"]["next_cursor"];
        const double next_ms = median_get_ms(server.port, ledger.owner, base + "/attachments?limit=50&cursor=" + cursor);
        std::printf("list page of 50 at %d attachments: first page (with total count) %.1f ms, next page %.1f ms "
                    "(median of 20)\n",
                    attachments, first_ms, next_ms);
        // Reads the first attachment of the first list page. The page text is still that one,
        // because the second list call was given no place to store its body.
        std::printf("GET one attachment at %d attachments and links: %s (target p99 < 5ms)\n", attachments,
                    under_wrk(server.port, ledger.owner, base + "/attachments/" + json::parse(page)["items"][0]["id"].get<std::string>(),
                              wrk_seconds)
                        .c_str());
        std::printf("GET one entry with 2 links, after the fill: %s\n",
                    under_wrk(server.port, ledger.owner, entry, wrk_seconds).c_str());
        return 0;
    });
}
