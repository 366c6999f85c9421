/*
 * Blocks the calling thread at the one point the environment names and returns at once from
 * others.
 */
#include "diagnostics/hold_point.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace corvane {

void hold_point(std::string_view point) {
    // Read once, on the first call; later changes to the environment go unseen.
    static const std::string held = [] {
        const char* value = std::getenv("CORVANE_HOLD_AT");
        return std::string(value ? value : "");
    }();
    if (held.empty() || held != point) return;
    static const std::string release = [] {
        const char* value = std::getenv("CORVANE_HOLD_RELEASE");
        return std::string(value ? value : "");
    }();
    spdlog::warn("holding at {}", point);
    // A process killed while it waits would lose a line still buffered.
    spdlog::default_logger()->flush();
    if (release.empty())
        for (;;) ::pause();
    struct stat released {};
    while (::stat(release.c_str(), &released) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    spdlog::info("released at {}", point);
}

}  // namespace corvane
