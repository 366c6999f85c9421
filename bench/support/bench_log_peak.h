#pragma once

// The longest a database's write-ahead log gets while it is watched: its length sampled
// every millisecond on a thread of its own, for benchmarks that print it beside their rates.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace corvane::bench {

class LogPeak {
public:
    explicit LogPeak(const std::string& db_path) : log_(db_path + "-wal"), sampler_([this] { sample(); }) {}
    ~LogPeak() { stop(); }
    LogPeak(const LogPeak&) = delete;
    LogPeak& operator=(const LogPeak&) = delete;

    // Stops watching; the peak in bytes.
    std::uint64_t stop() {
        if (sampler_.joinable()) {
            done_ = true;
            sampler_.join();
        }
        return peak_;
    }
    double mebibytes() { return static_cast<double>(stop()) / (1024.0 * 1024.0); }

private:
    void sample() {
        while (!done_) {
            struct stat status {};
            if (::stat(log_.c_str(), &status) == 0) peak_ = std::max(peak_, static_cast<std::uint64_t>(status.st_size));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string log_;
    std::atomic<bool> done_{false};
    std::uint64_t peak_ = 0;
    std::thread sampler_;
};

}  // namespace corvane::bench
