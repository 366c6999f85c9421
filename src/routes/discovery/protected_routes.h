#pragma once

#include <string_view>

namespace corvane {

// Whether a catalog template is one of the twelve report templates (the eleven named
// reports and the generic "/v1/books/{book_id}/reports/{report_name}").
bool is_report_contract_path(std::string_view path);

// Whether clients need a bearer token for the catalog template `path`. Exact text only:
// a concrete path, a trailing slash or another placeholder name answer false. Descriptive:
// handlers check tokens themselves.
bool is_protected_route(std::string_view path);

}  // namespace corvane
