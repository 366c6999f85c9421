#pragma once

// The list of a posted document kind in a large book: documents written straight into the
// served file, then the first and a following page of 100 in the default order, timed. With
// DOCUMENT_LIST_BENCH_BASELINE naming another corvane_core build ("before"), that build
// serves the same folder beside this one ("after") and both answer each request in turn,
// so that the load of a shared machine weighs on both alike.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "state/app_state.h"
#include "support/bench_http.h"
#include "support/bench_seed.h"
#include "support/bench_server.h"

namespace corvane::bench {

// The three load averages of /proc/loadavg.
inline std::string load_averages() {
    const std::string load = read_file("/proc/loadavg");
    return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

// Writes `count` rows with `insert` in one transaction on the served file (seed_rows).
inline void seed_rows(const Server& server, const std::string& insert, int count,
                      const std::function<void(db::Statement&, int)>& bind) {
    seed_rows(server.dir + "/data/corvane.db", insert, count, bind);
}

// The creation time of seeded row i: distinct, ascending, all in 2023.
inline std::string seeded_created_at(int i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2023-01-01T%02d:%02d:%02d.%03dZ", (i / 3600000) % 24, (i / 60000) % 60,
                  (i / 1000) % 60, i % 1000);
    return stamp;
}

namespace document_list_bench {

// The time of one GET in microseconds and its answer; a failed GET throws.
inline double timed_get(int fd, const std::string& token, const std::string& target, HttpAnswer& answer) {
    std::string buffer;
    const auto start = std::chrono::steady_clock::now();
    answer = round_trip(fd, request_text("GET", target, token), buffer);
    const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (answer.status != 200)
        throw std::runtime_error("GET " + target + " failed: " + std::to_string(answer.status) + " " +
                                 answer.body.substr(0, 200));
    return micros;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Medians of the first page and of the page after it, each build asked in turn.
inline void measure_pages(const std::vector<int>& fds, const std::vector<const char*>& names,
                          const std::string& token, const std::string& label, const std::string& base, int rounds) {
    std::vector<std::vector<double>> first(fds.size()), following(fds.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t turn = 0; turn < fds.size(); ++turn) {
            // Which build goes first alternates.
            const size_t side = (turn + static_cast<size_t>(round)) % fds.size();
            HttpAnswer answer;
            first[side].push_back(timed_get(fds[side], token, base, answer));
            const std::string cursor = nlohmann::json::parse(answer.body)["page"]["next_cursor"];
            const char* joiner = base.find('?') == std::string::npos ? "?" : "&";
            following[side].push_back(timed_get(fds[side], token, base + joiner + "cursor=" + cursor, answer));
        }
    for (size_t side = 0; side < fds.size(); ++side) {
        std::printf("%s%s, first page of 100, default sort: median %9.0f us\n", label.c_str(), names[side],
                    median(first[side]));
        std::printf("%s%s, following page of 100:          median %9.0f us\n", label.c_str(), names[side],
                    median(following[side]));
    }
}

}  // namespace document_list_bench

// Times the first and a following page of 100 of the list at `base` (default sort), on
// this build and, when DOCUMENT_LIST_BENCH_BASELINE is set, on that one alternately.
inline void measure_document_list(const Server& server, const std::string& bootstrap, const std::string& token,
                                  const std::string& label, const std::string& base, int rounds = 10) {
    std::vector<int> fds{connect_to(server.port)};
    std::vector<const char*> names{""};
    Server before;
    if (const char* baseline = std::getenv("DOCUMENT_LIST_BENCH_BASELINE")) {
        before.dir = server.dir;
        before.binary = baseline;
        if (!start_server(before, bootstrap)) throw std::runtime_error("the baseline binary did not start");
        fds.push_back(connect_to(before.port));
        names = {" (after)", " (before)"};
    }
    // The folder is the other server's: only the process stops.
    auto stop = [&] {
        for (int fd : fds) close(fd);
        if (before.pid > 0) {
            kill(before.pid, SIGKILL);
            waitpid(before.pid, nullptr, 0);
        }
    };
    std::printf("(load average %s)\n", load_averages().c_str());
    try {
        document_list_bench::measure_pages(fds, names, token, label, base, rounds);
    } catch (...) {
        stop();
        throw;
    }
    std::printf("(load average %s)\n", load_averages().c_str());
    stop();
}

}  // namespace corvane::bench
