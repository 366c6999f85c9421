#pragma once

// The shapes of the book bundles and the view export: export, import preview, import, and the
// desktop view file.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::bundle_shapes {

std::string book_export_request();
std::string book_export_result();
std::string desktop_view_export_request();
std::string desktop_view_export_result();
std::string import_book_request();
std::string import_book_preview_result();
std::string import_book_result();

}  // namespace corvane::bundle_shapes
