// Import of a 1,000,000-line bundle: its time and the service's peak resident memory (over
// the import's preview, which checks the bundle's journal, and the import), beside a plain
// copy (with fsync) of the same archive. The bundle is exported from a book seeded
// behind the service's back, or reused: CORVANE_BENCH_IMPORT_BUNDLE=<file.zip> names an
// archive to import (made there first when it does not exist yet).
// Target: peak resident memory of the service under 1 GB.
// Scale by environment: CORVANE_BENCH_BUNDLE_LINES (default 1000000).
// BOOK_IMPORT_MEMORY_BENCH_BINARY=<path> imports with another build of the service, to compare.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bench_book.h"
#include "support/bench_bundle_book.h"
#include "support/bench_http.h"
#include "support/bench_main.h"
#include "support/bench_memory.h"
#include "support/bench_server.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBootstrap = "book-import-memory-bench-token";
constexpr long kTargetKiB = 1000L * 1000 * 1000 / 1024;  // 1 GB

double seconds_since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Copies `from` to `to` through a 1 MiB buffer and syncs the copy: what a plain copy of
// the bundle onto the same disk costs.
void synced_copy(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw std::runtime_error("cannot open the files of the plain copy");
    std::vector<char> buffer(1 << 20);
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (wrote < 0) throw std::runtime_error("plain copy failed");
            done += wrote;
        }
    const bool synced = ::fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!synced) throw std::runtime_error("fsync of the plain copy failed");
}

std::string load_average() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Seeds a book of `lines` lines and exports it to `archive`; the owner's token.
std::string make_bundle(bench::Server& server, int lines, const fs::path& archive) {
    bench::BenchBook book;
    {
        bench::KeepAliveClient client(server.port);
        book = bench::set_up_book(client, kBootstrap);
    }
    const auto started = Clock::now();
    bench::seed_bundle_book(server, book, lines, 0);
    const auto exported = bench::KeepAliveClient(server.port).post(
        "/api/admin/export-book", book.owner, "bench-export", json{{"book_id", book.book_id}, {"path", archive.string()}}.dump());
    if (exported.first != 200) throw std::runtime_error("export failed: " + exported.second);
    std::printf("bundle of %d lines made in %.1f s\n", lines, seconds_since(started));
    return book.owner;
}

// An owner's token, for a service that imports a bundle made elsewhere.
std::string enrol_owner(const bench::Server& server) {
    auto answer = bench::KeepAliveClient(server.port)
                      .post("/api/settings/tokens", kBootstrap, "enrol",
                            R"({"label":"bench owner","principal_id":"bench","preset":"owner"})");
    if (answer.first != 201) throw std::runtime_error("enrolment failed: " + answer.second);
    return json::parse(answer.second)["secret"];
}

}  // namespace

int main() {
    const int lines = bench::positive_env_or("CORVANE_BENCH_BUNDLE_LINES", 1000000);
    const char* reuse = std::getenv("CORVANE_BENCH_IMPORT_BUNDLE");
    return bench::run_against_binary("book-import-memory", kBootstrap, [&](bench::Server& server) {
        const fs::path work = fs::path(server.dir) / "import-bench";
        fs::create_directories(work);
        const fs::path archive = reuse && *reuse ? fs::path(reuse) : work / "book.zip";
        const std::string owner = fs::exists(archive) ? enrol_owner(server) : make_bundle(server, lines, archive);
        const double megabytes = static_cast<double>(fs::file_size(archive)) / 1e6;

        auto started = Clock::now();
        synced_copy(archive, work / "copy.zip");
        const double copy_seconds = seconds_since(started);
        fs::remove(work / "copy.zip");

        // A fresh process, so that its peak memory is the import's alone.
        if (!bench::restart_server(server, kBootstrap)) throw std::runtime_error("the service did not start again");
        const long idle_kib = bench::read_memory(server.pid).hwm_kib;
        const std::string load_before = load_average();
        started = Clock::now();
        const auto previewed = bench::KeepAliveClient(server.port).post(
            "/api/admin/import-book:preview", owner, "bench-preview", json{{"bundle_path", archive.string()}}.dump());
        const double preview_seconds = seconds_since(started);
        if (previewed.first != 200) throw std::runtime_error("preview failed: " + previewed.second.substr(0, 500));
        if (json::parse(previewed.second)["importable"] != true)
            throw std::runtime_error("the bundle is not importable: " + previewed.second.substr(0, 500));
        started = Clock::now();
        const auto imported = bench::KeepAliveClient(server.port).post(
            "/api/admin/import-book", owner, "bench-import", json{{"bundle_path", archive.string()}}.dump());
        const double import_seconds = seconds_since(started);
        if (imported.first != 201) throw std::runtime_error("import failed: " + imported.second.substr(0, 500));
        const long peak_kib = bench::read_memory(server.pid).hwm_kib;

        std::printf("bundle %s: %.0f MB; load before %s, after %s\n", archive.filename().c_str(), megabytes,
                    load_before.c_str(), load_average().c_str());
        std::printf("plain copy with fsync: %.2f s\n", copy_seconds);
        std::printf("preview: %.2f s; import: %.2f s (%.1f times the copy)\n", preview_seconds, import_seconds,
                    import_seconds / copy_seconds);
        std::printf("service peak resident memory (VmHWM): %.0f MiB (%.0f MiB before the import); target under 1 GB: %s\n",
                    bench::mib(peak_kib), bench::mib(idle_kib), peak_kib < kTargetKiB ? "met" : "MISSED");
        return 0;
    }, "BOOK_IMPORT_MEMORY_BENCH_BINARY");
}
