// A restore of a large backup against `cp` of the backup's database file on the same disk.
// The book is filled with posted entries of two lines each and an audit row per entry,
// written straight into the served file (the kept tables' and the search index's triggers
// follow them), then backed up through the route; a batch of entries posted after the
// backup makes the live database differ, and the restore empties and refills tables of the
// full size after its guard copy; the kept tables are then checked and rebuilt.
// Prints both times, their ratio and the service's peak resident memory during the restore
// (VmHWM, reset just before it). Targets: the restore at most twenty times the copy, and
// under 1 GB of resident memory whatever the backup's size. The last line sums it up in the
// form the combined memory bench prints (bench/restore_import_memory.sh).
// Scale: CORVANE_BENCH_RESTORE_MB (the database's size, default 256). The full case:
//   CORVANE_BENCH_RESTORE_MB=2048 build/restore_bench
// With CORVANE_BENCH_RESTORE_SAVED=<folder>, the seeded and backed-up runtime folder is saved
// there on the first run and copied back on the next ones instead of seeding again.
// RESTORE_BENCH_BINARY=<path> serves from another build of the service, to compare.
#include "support/bench_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_memory.h"
#include "support/bench_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using Client = bench::KeepAliveClient;
namespace fs = std::filesystem;

constexpr const char* kBootstrap = "restore-bench-token";
constexpr int kEntriesPerBatch = 20000;

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Entries first..last of the book, posted, each with a debit and a credit line and an audit row.
void seed_entries(db::Connection& conn, const bench::BenchBook& book, const std::string& policy, int first, int last) {
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    auto entries = conn.prepare(R"(
        WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, document_number, description, posted_at, created_at, updated_at)
        SELECT printf('bench-entry-%09d', i), ?3, printf('JV-%09d', i), 'posted',
            date('2024-01-01', '+' || (i % 365) || ' days'), date('2024-01-01', '+' || (i % 365) || ' days'),
            ?4, 'bench:' || i, 'manual', printf('JV-%09d', i), 'Bench sale ' || i || ' ' || hex(randomblob(24)),
            '2024-06-01T00:00:00.000Z', '2024-06-01T00:00:00.000Z', '2024-06-01T00:00:00.000Z'
        FROM n)");
    entries.bind_all(first, last, book.book_id, policy);
    entries.run();
    for (int side = 0; side < 2; ++side) {
        auto lines = conn.prepare(R"(
            WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, description, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            SELECT printf('bench-line-%09d-%d', i, ?4), printf('bench-entry-%09d', i), ?4 + 1, ?3, 'Bench line',
                'USD', '1', CASE WHEN ?4 = 0 THEN (i % 997 + 1) || '.25' ELSE '0' END,
                CASE WHEN ?4 = 0 THEN '0' ELSE (i % 997 + 1) || '.25' END,
                CASE WHEN ?4 = 0 THEN (i % 997 + 1) || '.25' ELSE '0' END,
                CASE WHEN ?4 = 0 THEN '0' ELSE (i % 997 + 1) || '.25' END
            FROM n)");
        lines.bind_all(first, last, side == 0 ? book.accounts[0] : book.accounts[3], side);
        lines.run();
    }
    auto audits = conn.prepare(R"(
        WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2)
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json, request_id,
            agent_id, performed_by, performed_at)
        SELECT printf('bench-audit-%09d', i), ?3, 'journal_entry', printf('bench-entry-%09d', i), 'post', NULL,
            json_object('id', printf('bench-entry-%09d', i), 'status', 'posted', 'note', hex(randomblob(64))),
            'bench', 'bench', 'bench', '2024-06-01T00:00:00.000Z'
        FROM n)");
    audits.bind_all(first, last, book.book_id);
    audits.run();
    tx.commit();
}

}  // namespace

int main() {
    const int megabytes = bench::positive_env_or("CORVANE_BENCH_RESTORE_MB", 256);
    return bench::run_against_binary("restore", kBootstrap, [&](bench::Server& server) {
        bench::BenchBook book;
        {
            Client client(server.port);
            book = bench::set_up_book(client, kBootstrap);
        }
        const std::string db_path = server.dir + "/data/corvane.db";
        const char* saved_env = std::getenv("CORVANE_BENCH_RESTORE_SAVED");
        const fs::path saved = saved_env != nullptr ? saved_env : "";
        const fs::path saved_book = saved / "bench-book.json";

        auto started = Clock::now();
        int seeded = 0;
        std::string policy;
        nlohmann::json made;
        const bool reused = !saved.empty() && fs::exists(saved_book);
        if (reused) {
            const nlohmann::json kept = nlohmann::json::parse(bench::read_file(saved_book.string()));
            book = {kept["owner"], kept["book_id"], kept["accounts"]};
            policy = kept["policy"];
            seeded = kept["seeded"];
            made = kept["backup"];
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
            server.pid = -1;
            for (const auto& entry : fs::directory_iterator(server.dir)) fs::remove_all(entry.path());
            fs::copy(saved, server.dir, fs::copy_options::recursive);
            fs::remove(fs::path(server.dir) / "bench-book.json");
            std::system("sync");
            if (!bench::start_server(server, kBootstrap)) throw std::runtime_error("the server did not start again");
            bench::wait_for_kept_table_check(server, 600);
            std::printf("%d entries copied from %s in %.1f s\n", seeded, saved.c_str(), seconds_since(started));
        } else {
            {
                db::Connection conn(db_path);
                conn.exec(kConnectionInitSql);
                conn.exec("PRAGMA cache_size = -262144");
                policy =
                    conn.query_text("SELECT id FROM book_policies WHERE book_id = '" + book.book_id + "'").value_or("");
                while (static_cast<double>(fs::file_size(db_path)) + fs::file_size(db_path + "-wal") <
                       static_cast<double>(megabytes) * 1e6) {
                    seed_entries(conn, book, policy, seeded + 1, seeded + kEntriesPerBatch);
                    seeded += kEntriesPerBatch;
                    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
                }
                std::printf("%d entries seeded in %.1f s\n", seeded, seconds_since(started));
            }
            Client client(server.port);
            const auto backup = client.post("/api/admin/backup", book.owner, "bench-backup", "{}");
            if (backup.first != 200) throw std::runtime_error("backup failed: " + backup.second);
            made = nlohmann::json::parse(backup.second);
            if (!saved.empty()) {
                // Copied while the server is stopped, then started again on the same files.
                kill(server.pid, SIGTERM);
                waitpid(server.pid, nullptr, 0);
                server.pid = -1;
                fs::create_directories(saved);
                for (const auto& entry : fs::directory_iterator(server.dir))
                    if (entry.path().filename() != "server.log")
                        fs::copy(entry.path(), saved / entry.path().filename(), fs::copy_options::recursive);
                std::ofstream(saved_book) << nlohmann::json{{"owner", book.owner}, {"book_id", book.book_id},
                                                            {"accounts", book.accounts}, {"policy", policy},
                                                            {"seeded", seeded}, {"backup", made}}
                                                 .dump();
                if (!bench::start_server(server, kBootstrap)) throw std::runtime_error("the server did not start again");
                bench::wait_for_kept_table_check(server, 600);
            }
        }

        Client client(server.port);
        const std::string snapshot_db = server.dir + "/backups/" + made["backup_name"].get<std::string>() + "/database.db";
        std::printf("backup database %.0f MB\n", static_cast<double>(fs::file_size(snapshot_db)) / 1e6);
        {
            // Postings after the backup, which the restore takes away again.
            db::Connection conn(db_path);
            conn.exec(kConnectionInitSql);
            seed_entries(conn, book, policy, seeded + 1, seeded + kEntriesPerBatch);
            conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }

        const std::string copy = server.dir + "/cp-copy.db";
        started = Clock::now();
        if (std::system(("cp '" + snapshot_db + "' '" + copy + "' && sync").c_str()) != 0)
            throw std::runtime_error("cp failed");
        const double cp_seconds = seconds_since(started);
        fs::remove(copy);

        // The peak from here on: what the seeding and the backup reached is forgotten.
        std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
        const long resident_before = bench::read_memory(server.pid).hwm_kib;
        started = Clock::now();
        // A saved folder's backup has another id in its new place: named by its path there.
        const nlohmann::json source =
            reused ? nlohmann::json{{"backup_path", server.dir + "/backups/" + made["backup_name"].get<std::string>()}}
                   : nlohmann::json{{"backup_id", made["backup_id"]}};
        const auto restored = client.post("/api/admin/restore", book.owner, "bench-restore", source.dump());
        std::system("sync");
        const double restore_seconds = seconds_since(started);
        if (restored.first != 200) throw std::runtime_error("restore failed: " + restored.second);
        const long peak_kib = bench::read_memory(server.pid).hwm_kib;
        std::printf("cp of the backup's database: %.2f s; restore: %.2f s; ratio %.2f\n", cp_seconds, restore_seconds,
                    restore_seconds / cp_seconds);
        std::printf("resident memory of the service: %.0f MiB before the restore, peak %.0f MiB during it\n",
                    bench::mib(resident_before), bench::mib(peak_kib));
        std::printf("target: restore at most twenty times cp: %s\n", restore_seconds <= 20 * cp_seconds ? "met" : "MISSED");
        std::printf("target: peak resident memory under 1 GB: %s\n", peak_kib * 1024.0 < 1e9 ? "met" : "MISSED");
        std::printf("memory bench | restore of a %.0f MB backup | %.2f s | peak resident %.0f MiB | plain copy with sync "
                    "%.2f s (%.1fx)\n",
                    static_cast<double>(fs::file_size(snapshot_db)) / 1e6, restore_seconds, bench::mib(peak_kib),
                    cp_seconds, restore_seconds / cp_seconds);
        // The service's own account of where the time went.
        std::istringstream log(bench::read_file(server.dir + "/server.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find("restor") != std::string::npos && line.find("request") == std::string::npos)
                std::printf("  %s\n", line.c_str());
        return 0;
    }, "RESTORE_BENCH_BINARY");
}
