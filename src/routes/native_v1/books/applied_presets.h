#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/books/book_presets.h"

// The record of presets applied to a book. attach_book_applied_preset_fields is declared
// with the book record it decorates.

namespace corvane {

nlohmann::json book_preset_application_to_json(const BookPresetDefinition& spec, std::string_view book_id,
                                               std::string_view application_id, std::string_view apply_source,
                                               const nlohmann::json& metadata, std::string_view created_at,
                                               std::string_view updated_at);

// Preset ids of the book's applications, oldest first.
std::vector<std::string> load_applied_book_preset_ids(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
