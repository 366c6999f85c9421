/*
 * Turns text settings into the listening address and the connection limits.
 * connection_limits_from_env starts from the defaults of ConnectionLimits and passes them through
 * setting, which reads the environment and leaves parsing and range to connection_setting_value.
 * resolve_bind_address reads no environment itself; its caller hands it both texts.
 */
#include "app/startup.h"

#include <charconv>
#include <cstdlib>
#include <spdlog/spdlog.h>

#include "state/runtime_dirs.h"
#include "text/unicode.h"

namespace corvane {

std::string resolve_bind_address(const std::optional<std::string>& bind_addr, const std::optional<std::string>& port) {
    if (bind_addr) {
        std::string trimmed = trim_unicode(*bind_addr);
        if (!trimmed.empty()) return trimmed;
    }
    std::string port_text = port ? trim_unicode(*port) : "";
    if (port_text.empty()) port_text = "26170";
    return "127.0.0.1:" + port_text;
}

std::optional<std::uint64_t> connection_setting_value(std::string_view text, std::uint64_t max) {
    std::string trimmed = trim_unicode(text);
    // Digits alone pass: from_chars by itself would stop at the first other character and take
    // "30s" as 30.
    if (trimmed.empty() || trimmed.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // Overflow of 64 bits arrives as an error; with max 86400, "86400" passes, "0" and "86401" do
    // not.
    if (error != std::errc() || value < 1 || value > max) return std::nullopt;
    return value;
}

namespace {

// A day bounds every deadline: beyond it a setting is surely a typing error.
constexpr std::uint64_t kMaxTimeoutSecs = 24 * 60 * 60;
constexpr std::uint64_t kMaxConnections = 1'000'000;

std::uint64_t setting(const char* name, std::uint64_t fallback, std::uint64_t max) {
    auto text = env_text_trimmed(name);
    if (!text) return fallback;
    if (auto value = connection_setting_value(*text, max)) return *value;
    spdlog::warn("ignoring {}={}: not a whole number from 1 to {}; using {}", name, *text, max, fallback);
    return fallback;
}

}  // namespace

ConnectionLimits connection_limits_from_env() {
    ConnectionLimits limits;
    // The limit's present value goes in as its own fallback, so the defaults are not repeated
    // here.
    auto seconds = [](const char* name, std::chrono::seconds fallback) {
        return std::chrono::seconds(setting(name, static_cast<std::uint64_t>(fallback.count()), kMaxTimeoutSecs));
    };
    limits.header_timeout = seconds("CORVANE_HEADER_TIMEOUT_SECS", limits.header_timeout);
    limits.body_timeout = seconds("CORVANE_BODY_TIMEOUT_SECS", limits.body_timeout);
    limits.idle_timeout = seconds("CORVANE_IDLE_TIMEOUT_SECS", limits.idle_timeout);
    limits.max_connections = setting("CORVANE_MAX_CONNECTIONS", limits.max_connections, kMaxConnections);
    return limits;
}

}  // namespace corvane
