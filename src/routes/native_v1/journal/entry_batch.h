#pragma once

#include <nlohmann/json.hpp>

// Several drafts created in one all-or-nothing request (POST .../entries:batchCreate,
// handler batch_create_entries in routes/handlers.h).

namespace corvane {

// The body's "items": a non-empty array, else 400 "VALIDATION_FAILED" "items must be a
// non-empty array" at "items". Each element is an ordinary entry payload.
const nlohmann::json& read_batch_entry_items(const nlohmann::json& body);

}  // namespace corvane
