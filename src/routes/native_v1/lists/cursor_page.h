#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_values.h"

// Cursor pagination shared by every paged list. A chain of pages starts without a cursor,
// which fixes the snapshot time; each next_cursor carries the snapshot, the position after
// the last item and the total of the first page, so nothing is kept on the server and the
// chain sees one frozen result set. Every page answers the envelope {"items", "page"}.

namespace corvane {

inline constexpr std::uint64_t kDefaultListLimit = 100;
inline constexpr std::uint64_t kMaxListLimit = 500;

// The decoded cursor. Written with its fields in this order.
struct CursorPageToken {
    std::uint8_t v = 2;
    std::string snapshot;
    std::string last_timestamp;  // position value; empty when the last item had none
    std::string last_id;
    std::optional<std::uint64_t> total_count;
};

// The paging state of one list request.
struct CursorPageState {
    std::uint64_t limit = kDefaultListLimit;
    std::string snapshot;
    std::optional<std::string> last_timestamp;
    std::optional<std::string> last_id;
    std::optional<std::uint64_t> total_count;

    bool has_position() const { return last_timestamp.has_value() && last_id.has_value(); }
};

// The compact JSON of the token in base64url without padding. Internal error "failed to
// serialize pagination cursor: ..." when a text is not valid UTF-8.
std::string encode_cursor_token(const CursorPageToken& token);

// Validation errors at "cursor": "cursor must be a valid base64url token", "cursor
// payload is invalid" (not one token object, a repeated key, v not 1 or 2, an empty
// snapshot or last_id).
CursorPageToken decode_cursor_token(std::string_view text);

// A non-blank page_mode: "page_mode is not supported; use limit and cursor".
void reject_unsupported_page_mode(const std::optional<std::string>& page_mode);

// Limit: the requested one or the default, 0 taken as 1, capped at max_limit. Without a
// cursor the snapshot is now; with one (even empty) the token's snapshot, position and
// total. Run it before any database work.
CursorPageState resolve_cursor_page_state(const std::optional<std::string>& page_mode,
                                          std::optional<std::uint64_t> limit,
                                          const std::optional<std::string>& cursor,
                                          std::uint64_t default_limit = kDefaultListLimit,
                                          std::uint64_t max_limit = kMaxListLimit);
inline CursorPageState resolve_cursor_page_state(const CursorPageQuery& query) {
    return resolve_cursor_page_state(query.page_mode, query.limit, query.cursor);
}

// The comparable text of a sort value: "" for none or null, "true"/"false", a number's
// JSON text, a string trimmed and ASCII-lower-cased, an array or object as compact JSON
// ASCII-lower-cased.
std::string canonical_cursor_sort_value(const nlohmann::json* value);

// Column 0 of the single row of a COUNT statement. Internal errors "database error: ..."
// and "count query returned an invalid value".
std::uint64_t query_count(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& parameters);

// Where a keyset page stands after one row: its sort value and its id, both in exactly
// the form the list's query compares them in.
struct KeysetPosition {
    std::string value;
    std::string id;
};

// Closes a keyset page from rows read in list order with LIMIT limit + 1. `positions`
// holds the position of each row; the one of the last kept row goes into next_cursor.
nlohmann::json finalize_keyset_page(std::vector<nlohmann::json> rows, const std::vector<KeysetPosition>& positions,
                                    const CursorPageState& state, std::uint64_t total);

// The same for items already written as JSON text: the page's whole text, byte for byte
// write_json_text of the page finalize_keyset_page would give for those items.
std::string finalize_keyset_page_text(std::vector<std::string> item_texts, const std::vector<KeysetPosition>& positions,
                                      const CursorPageState& state, std::uint64_t total);

// The same, the position being the raw string `position_field` and the "id" of the last
// kept row (internal errors "missing <field> on page item", "missing id on page item").
nlohmann::json finalize_cursor_page_response(std::vector<nlohmann::json> rows, const CursorPageState& state,
                                             std::string_view position_field, std::uint64_t total);

// What a chain's snapshot bounds is a row's creation time, never a business date: a posting
// date may lie ahead of today, and its row still belongs to every chain over its range. A
// creation text tells only when it is a time (it starts with a digit); a row whose text is
// anything else stays listed.
bool created_after_snapshot(std::string_view created_at, std::string_view snapshot);
// The same as an SQL condition on the creation column `column` against the parameter
// `snapshot_parameter` (such as "?4"); a range of the column, so an index on it serves it.
std::string sql_created_after_snapshot(std::string_view column, std::string_view snapshot_parameter);

// The key a prepared list is paged by, and how its chain is held to the rows it began with.
struct PagedItemKey {
    std::string_view key_field;
    // Empty when the key is the creation time itself: keys after the snapshot are left out.
    // Otherwise the key is a business date: every item is listed whatever today's date is,
    // but those whose creation time in this field is after the snapshot.
    std::string_view created_field;

    static constexpr PagedItemKey creation_time(std::string_view field) { return {field, {}}; }
    static constexpr PagedItemKey business_date(std::string_view field, std::string_view created) {
        return {field, created};
    }
};

// Pages a complete, loaded item list by its text key and then "id", in byte order, holding
// the chain to its snapshot as `key` says; total_count counts the items the chain lists.
// Every item must carry the key and id as strings: internal errors "missing <key_field> on
// paginated item", "missing id on paginated item".
nlohmann::json maybe_paginated_items_response(std::vector<nlohmann::json> items, const CursorPageQuery& query,
                                              PagedItemKey key);

}  // namespace corvane
