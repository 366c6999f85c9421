// Export and import of a large book: 1,000,000 journal lines (two per posted entry) and
// 1,000 evidence files, seeded behind the service's back. Prints the export time against
// `zip -6` of the same unpacked files, and the import time against the export.
// Targets: export at most twice zip -6; import at most three times the export.
// Scale by environment: CORVANE_BENCH_BUNDLE_LINES (default 1000000) and
// CORVANE_BENCH_BUNDLE_FILES (default 1000). With CORVANE_BENCH_BUNDLE_SAVE=<folder>, the
// runtime folder after the export (the source book and the archive) is copied there with the
// owner token, for timing imports alone against it, and the benchmark stops.
// BOOK_BUNDLE_BENCH_BINARY=<path> serves from another build of the service, to compare.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/app_state.h"
#include "support/bench_book.h"
#include "support/bench_bundle_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_server.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBootstrap = "book-bundle-bench-token";

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

}  // namespace

int main() {
    const int lines = bench::positive_env_or("CORVANE_BENCH_BUNDLE_LINES", 1000000);
    const int files = bench::positive_env_or("CORVANE_BENCH_BUNDLE_FILES", 1000);
    return bench::run_against_binary("book-bundle", kBootstrap, [&](bench::Server& server) {
        bench::BenchBook book;
        {
            bench::KeepAliveClient client(server.port);
            book = bench::set_up_book(client, kBootstrap);
        }
        auto started = Clock::now();
        bench::seed_bundle_book(server, book, lines, files);
        std::printf("%d journal lines and %d evidence files seeded in %.1f s\n", lines, files, seconds_since(started));

        const fs::path work = fs::path(server.dir) / "bundle-bench";
        fs::create_directories(work);
        const fs::path archive = work / "book.zip";
        // A connection of its own for each long call: an idle one is closed by the server.
        started = Clock::now();
        const auto exported = bench::KeepAliveClient(server.port).post("/api/admin/export-book", book.owner, "bench-export",
                                          json{{"book_id", book.book_id}, {"path", archive.string()}}.dump());
        const double export_seconds = seconds_since(started);
        if (exported.first != 200) throw std::runtime_error("export failed: " + exported.second);
        std::printf("export: %.2f s, archive %.0f MB\n", export_seconds, static_cast<double>(fs::file_size(archive)) / 1e6);
        if (const char* save = std::getenv("CORVANE_BENCH_BUNDLE_SAVE")) {
            kill(server.pid, SIGTERM);
            waitpid(server.pid, nullptr, 0);
            server.pid = -1;
            fs::copy(server.dir, save, fs::copy_options::recursive);
            std::ofstream(fs::path(save) / "owner-token") << book.owner;
            std::printf("runtime folder saved to %s\n", save);
            return 0;
        }

        // zip -6 of the same files: the archive unpacked, then packed again.
        const fs::path unpacked = work / "unpacked";
        fs::create_directories(unpacked);
        if (std::system(("cd '" + unpacked.string() + "' && unzip -q '" + archive.string() + "'").c_str()) != 0)
            throw std::runtime_error("unzip failed");
        started = Clock::now();
        if (std::system(("cd '" + unpacked.string() + "' && zip -q -6 -r -X '" + (work / "zip6.zip").string() +
                         "' bundle.json evidence").c_str()) != 0)
            throw std::runtime_error("zip failed");
        const double zip_seconds = seconds_since(started);
        fs::remove_all(unpacked);

        started = Clock::now();
        const auto imported = bench::KeepAliveClient(server.port).post("/api/admin/import-book", book.owner, "bench-import",
                                          json{{"bundle_path", archive.string()}}.dump());
        const double import_seconds = seconds_since(started);
        if (imported.first != 201) throw std::runtime_error("import failed: " + imported.second);

        std::printf("zip -6 of the same files: %.2f s; export: %.2f s; ratio %.2f\n", zip_seconds, export_seconds,
                    export_seconds / zip_seconds);
        std::printf("import: %.2f s; ratio to export %.2f\n", import_seconds, import_seconds / export_seconds);
        std::printf("target: export at most twice zip -6: %s; import at most three times the export: %s\n",
                    export_seconds <= 2 * zip_seconds ? "met" : "MISSED",
                    import_seconds <= 3 * export_seconds ? "met" : "MISSED");
        return 0;
    }, "BOOK_BUNDLE_BENCH_BINARY");
}
