#pragma once

#include <optional>
#include <string>

namespace corvane {

// CORVANE_BIND_ADDR when not blank, else "127.0.0.1:" and CORVANE_PORT or "26170".
std::string resolve_bind_address(const std::optional<std::string>& bind_addr, const std::optional<std::string>& port);

}  // namespace corvane
