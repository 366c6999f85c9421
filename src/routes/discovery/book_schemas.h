#pragma once

// The shapes of companies, books and the presets applied to books: the book record stands
// in full in the answers that return a book beside something else.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::book_shapes {

std::string company_payload(schema_members::Payload payload);
std::string company();

std::string book_create_request();
std::string book_settings_patch_request();
std::string book();
std::string book_preset_account_spec();
std::string book_preset_dimension_spec();
std::string book_preset_report_view_spec();
std::string book_preset_definition();
std::string book_preset_application();
std::string book_preset_catalog();
std::string book_preset_apply_result();
std::string book_replace_result();

}  // namespace corvane::book_shapes
