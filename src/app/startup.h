#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace corvane {

// CORVANE_BIND_ADDR when not blank, else "127.0.0.1:" and CORVANE_PORT or "26170".
std::string resolve_bind_address(const std::optional<std::string>& bind_addr, const std::optional<std::string>& port);

// A connection setting's value: a whole number from 1 to `max`, surrounding white space
// allowed; absent for anything else.
std::optional<std::uint64_t> connection_setting_value(std::string_view text, std::uint64_t max);

// CORVANE_HEADER_TIMEOUT_SECS, CORVANE_BODY_TIMEOUT_SECS, CORVANE_IDLE_TIMEOUT_SECS and
// CORVANE_MAX_CONNECTIONS. An unset or blank one keeps its default; one that is not a valid
// value keeps it too, with a warning.
ConnectionLimits connection_limits_from_env();

}  // namespace corvane
