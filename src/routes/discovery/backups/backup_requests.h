#pragma once

// Readers of the administrative requests that keep a frame of their own.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/message.h"

namespace corvane {

// The first Idempotency-Key value, trimmed; tabs and visible ASCII only. 400
// "VALIDATION_FAILED" at headers.Idempotency-Key otherwise.
std::string required_idempotency_key(const HeaderList& headers);

// A list of non-blank strings under `field`, trimmed; none when absent or null.
std::vector<std::string> required_string_list(const nlohmann::json& payload, const std::string& field);

// Only a string member counts; other JSON types leave the setting alone.
template <typename Apply>
void when_string(const nlohmann::json& body, const char* key, Apply&& apply) {
    if (!body.is_object()) return;
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) apply(it->get<std::string>());
}

}  // namespace corvane
