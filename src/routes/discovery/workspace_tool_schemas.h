#pragma once

// The shapes of the workspace tools: batch delete of companies, books and book records, and
// the global search with its index rebuild.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::workspace_tool_shapes {

std::string book_resource_batch_delete_request();
std::string batch_delete_result();

std::string global_search_result();
std::string global_search_result_list();
std::string search_index_status();
std::string search_index_rebuild_request();
std::string search_index_rebuild_result();

}  // namespace corvane::workspace_tool_shapes
