#pragma once

// Readers of the members of the administrative requests.
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

// Only a string member counts; other JSON types leave the setting alone.
template <typename Apply>
void when_string(const nlohmann::json& body, const char* key, Apply&& apply) {
    if (!body.is_object()) return;
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) apply(it->get<std::string>());
}

}  // namespace corvane
