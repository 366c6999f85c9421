#include "diagnostics/hold_point.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane {

void hold_point(std::string_view point) {
    static const std::string held = [] {
        const char* value = std::getenv("CORVANE_HOLD_AT");
        return std::string(value ? value : "");
    }();
    if (held.empty() || held != point) return;
    spdlog::warn("holding at {}", point);
    spdlog::default_logger()->flush();
    for (;;) ::pause();
}

}  // namespace corvane
