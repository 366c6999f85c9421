#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvane::resources {

// Every file under resources/, embedded at build time, keyed by its relative path.
const std::map<std::string, std::string_view, std::less<>>& all();

// The text of one embedded file; throws std::out_of_range for an unknown name.
inline std::string_view text(std::string_view name) {
    auto& table = all();
    auto it = table.find(name);
    if (it == table.end()) throw std::out_of_range("unknown resource: " + std::string(name));
    return it->second;
}

}  // namespace corvane::resources
