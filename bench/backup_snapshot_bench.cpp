// A manual snapshot of a large database with many evidence files, against `cp` of the
// same files on the same disk, while keep-alive connections GET one book in a loop.
// Prints the copy times with and without the write-back (`sync`) that follows each, their
// ratios, the server's own split of the snapshot, and the GET latency alone and during
// the snapshot. Targets: snapshot at most twice the copy; GET p99 under 5 ms meanwhile.
// Scale by environment: CORVANE_BENCH_BACKUP_MB (database size, default 2048) and
// CORVANE_BENCH_BACKUP_FILES (evidence files of 4 KiB, default 10000); rounds of cp and
// snapshot, in alternating order, by CORVANE_BENCH_BACKUP_ROUNDS (default 3), compared by
// medians. It needs three times the database size on the disk of its temporary folder:
//   TMPDIR=$PWD/build/benchtmp build/backup_snapshot_bench
// BACKUP_SNAPSHOT_BENCH_BINARY=<path> serves from another build of the service, to compare.
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_reads.h"
#include "support/bench_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;
namespace fs = std::filesystem;

constexpr const char* kBootstrap = "backup-snapshot-bench-token";

int env_or(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// Grows the database file with a filler table of 64 KiB blobs, behind the service's back.
void grow_database(const std::string& path, int megabytes) {
    db::Connection conn(path);
    conn.exec(kConnectionInitSql);
    conn.exec("CREATE TABLE IF NOT EXISTS bench_filler (id INTEGER PRIMARY KEY, payload BLOB)");
    conn.exec("BEGIN");
    auto insert = conn.prepare("INSERT INTO bench_filler (payload) VALUES (randomblob(65536))");
    for (int i = 0; i < megabytes * 16; ++i) {
        insert.run();
        insert.reset();
    }
    conn.exec("COMMIT");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void write_evidence(const fs::path& folder, int files) {
    const std::string content(4096, 'e');
    for (int i = 0; i < files; ++i) {
        const fs::path sub = folder / std::to_string(i / 500);
        fs::create_directories(sub);
        std::ofstream(sub / ("doc-" + std::to_string(i) + ".pdf"), std::ios::binary) << content;
    }
}

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

}  // namespace

int main() {
    const int megabytes = env_or("CORVANE_BENCH_BACKUP_MB", 2048);
    const int files = env_or("CORVANE_BENCH_BACKUP_FILES", 10000);
    const int rounds = std::max(1, env_or("CORVANE_BENCH_BACKUP_ROUNDS", 3));
    const int connections = 4;
    return bench::run_against_binary("backup-snapshot", kBootstrap, [&](bench::Server& server) {
        bench::BenchBook book;
        {
            Client client(server.port);
            book = bench::set_up_book(client, kBootstrap);
        }
        const std::string db_path = server.dir + "/data/corvane.db";
        auto started = Clock::now();
        grow_database(db_path, megabytes);
        write_evidence(fs::path(server.dir) / "evidence", files);
        std::printf("database %.0f MB, %d evidence files, prepared in %.1f s\n",
                    static_cast<double>(fs::file_size(db_path)) / 1e6, files, seconds_since(started));

        const std::string book_path = "/v1/books/" + book.book_id;
        std::atomic<bool> done = false;
        std::thread timer([&] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            done = true;
        });
        bench::print_get_latencies("GET one book, alone:",
                                   bench::get_until(server.port, book_path, book.owner, connections, done));
        timer.join();

        // The disk is shared, so single timings vary a lot: rounds of cp and snapshot,
        // compared by their medians.
        std::vector<double> cp_copy, cp_synced, snap_copy, snap_synced;
        bench::GetLatencies during;
        const fs::path copy = fs::path(server.dir) / "cp-copy";
        const fs::path backups = fs::path(server.dir) / "backups";
        // Each copy starts after the last one's files are gone and everything is written back.
        const auto clear = [&] {
            fs::remove_all(copy);
            if (fs::exists(backups)) fs::remove_all(backups);
            std::system("sync");
        };
        const auto run_cp = [&] {
            clear();
            fs::create_directories(copy);
            const auto began = Clock::now();
            const std::string command = "cp '" + db_path + "' '" + copy.string() + "/database.db' && cp -r '" +
                                        server.dir + "/evidence' '" + copy.string() + "/evidence'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("cp failed");
            cp_copy.push_back(seconds_since(began));
            std::system("sync");
            cp_synced.push_back(seconds_since(began));
        };
        const auto run_snapshot = [&](int round) {
            clear();
            done = false;
            std::pair<int, std::string> made;
            std::thread snapshot([&] {
                Client client(server.port);
                const auto began = Clock::now();
                made = client.post("/api/admin/backup", book.owner, "bench-snapshot-" + std::to_string(round), "{}");
                snap_copy.push_back(seconds_since(began));
                std::system("sync");
                snap_synced.push_back(seconds_since(began));
                done = true;
            });
            bench::GetLatencies reads = bench::get_until(server.port, book_path, book.owner, connections, done);
            snapshot.join();
            if (made.first != 200) throw std::runtime_error("snapshot failed: " + made.second);
            during.ms.insert(during.ms.end(), reads.ms.begin(), reads.ms.end());
            during.failures += reads.failures;
        };
        // The order alternates, so that neither side always follows the other's deletions.
        for (int round = 1; round <= rounds; ++round) {
            if (round % 2) {
                run_cp();
                run_snapshot(round);
            } else {
                run_snapshot(round);
                run_cp();
            }
            const std::string log = bench::read_file(server.dir + "/server.log");
            const size_t line = log.rfind("snapshot corvane-backup-");
            std::printf("round %d (%s first): cp %.2f s (%.2f s with sync); snapshot %.2f s (%.2f s with sync)\n",
                        round, round % 2 ? "cp" : "snapshot", cp_copy.back(), cp_synced.back(), snap_copy.back(),
                        snap_synced.back());
            if (line != std::string::npos)
                std::printf("  server: %s\n", log.substr(line, log.find('\n', line) - line).c_str());
        }
        clear();
        std::sort(during.ms.begin(), during.ms.end());
        bench::print_get_latencies("GET one book, during snapshots:", during);
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        const double cp_seconds = median(cp_synced);
        const double snapshot_seconds = median(snap_synced);
        std::printf("medians of %d rounds: copy alone cp %.2f s, snapshot %.2f s (ratio %.2f)\n", rounds,
                    median(cp_copy), median(snap_copy), median(snap_copy) / median(cp_copy));
        std::printf("cp of the same files: %.2f s; snapshot: %.2f s; ratio %.2f (each with sync)\n", cp_seconds,
                    snapshot_seconds, snapshot_seconds / cp_seconds);
        std::printf("target: snapshot at most twice cp: %s; GET p99 under 5 ms: %s\n",
                    snapshot_seconds <= 2 * cp_seconds ? "met" : "MISSED",
                    bench::sorted_percentile(during.ms, 0.99) < 5.0 ? "met" : "MISSED");
        return 0;
    }, "BACKUP_SNAPSHOT_BENCH_BINARY");
}
