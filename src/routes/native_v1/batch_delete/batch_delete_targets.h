#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// What a batch delete works on: the fixed description of each deletable kind of row, the
// reading of the id list and the labels its messages use. Every table name and SQL
// condition here is a constant; nothing from a request ever becomes SQL text.

namespace corvane {

struct BatchDeleteTarget {
    std::string_view resource;     // canonical name, echoed in answers and audit rows
    std::string_view table;
    std::string_view entity_type;  // of the audit rows
    std::optional<std::string_view> extra_filter;
    bool book_scoped = false;
};

const BatchDeleteTarget& companies_batch_delete_target();
const BatchDeleteTarget& books_batch_delete_target();

// The target of a book resource name: trimmed, ASCII capitals lowered, "-" and blanks made
// "_"; else 400 "resource is not supported for batch delete" at "resource".
const BatchDeleteTarget& resolve_book_batch_delete_target(std::string_view name);

// The trimmed ids of the payload's member `key`, in request order; 400 at `key` when it is
// no non-empty array, at `key[i]` for the first element that is blank, no string or a repeat.
std::vector<std::string> parse_batch_delete_ids(const nlohmann::json& payload, std::string_view key);

// The WHERE text selecting a batch's rows: the book condition (?1), the target's fixed
// filter, then the ids' numbered placeholders.
std::string build_batch_delete_filter_sql(const BatchDeleteTarget& target, size_t id_count);

// Binds the filter's parameters in order: the book first when there is one, then the ids.
void bind_batch_delete_parameters(db::Statement& statement, const std::optional<std::string>& book_id,
                                  const std::vector<std::string>& ids);

// Display label of a resource name ("Bank Lines").
std::string batch_delete_resource_label(std::string_view resource);

// A snake_case name as words: pieces between "_" with their first character upper-cased;
// the text itself when no piece is left.
std::string humanize_identifier(std::string_view text);

}  // namespace corvane
