/*
 * Pages lists by keyset: a request is resolved into a limit, a snapshot and perhaps a position,
 * and a finished page is closed with a token for the next one. Decoding a token restores what
 * encoding stored, so a follow-up request continues with the first page's snapshot and total. The
 * finalizers expect up to one row beyond the limit and take that extra row as the sign that more
 * follow. Lists already in memory are sorted, cut to the snapshot and positioned here before they
 * go through the same finalizer.
 */
#include "routes/native_v1/lists/cursor_page.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "text/json_reader.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

ApiError invalid_cursor_payload() { return validation_failed("cursor payload is invalid", "cursor"); }

bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_view(*text).empty(); }

// The string member as a pointer, or nullptr when missing or not a string.
const std::string* string_member(const json& item, std::string_view key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The reference points into the parsed object, so the caller copies the text before that object
// goes away.
const std::string& required_token_text(const json& object, const char* key) {
    const std::string* text = string_member(object, key);
    if (!text) throw invalid_cursor_payload();
    return *text;
}

json cursor_page_member(size_t returned, const CursorPageState& state, bool has_more, std::optional<std::string> next_cursor,
                 std::uint64_t total) {
    json page = json::object();
    page["mode"] = "cursor";
    page["limit"] = state.limit;
    page["returned"] = returned;
    page["has_more"] = has_more;
    page["next_cursor"] = next_cursor ? json(std::move(*next_cursor)) : json(nullptr);
    page["snapshot"] = state.snapshot;
    page["total_count"] = total;
    return page;
}

json page_envelope(std::vector<json> items, const CursorPageState& state, bool has_more,
                   std::optional<std::string> next_cursor, std::uint64_t total) {
    // The page member is built first because it needs the item count, which is gone once the items
    // are moved into the envelope.
    json page = cursor_page_member(items.size(), state, has_more, std::move(next_cursor), total);
    json envelope = json::object();
    envelope["items"] = json(std::move(items));
    envelope["page"] = std::move(page);
    return envelope;
}

// New tokens carry version 2 even when the chain was continued from a version 1 token.
std::string next_token(const CursorPageState& state, const KeysetPosition& position, std::uint64_t total) {
    return encode_cursor_token(CursorPageToken{2, state.snapshot, position.value, position.id, total});
}

}  // namespace

std::string encode_cursor_token(const CursorPageToken& token) {
    // An ordered object keeps the fields in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json object;
    object["v"] = token.v;
    object["snapshot"] = token.snapshot;
    object["last_timestamp"] = token.last_timestamp;
    object["last_id"] = token.last_id;
    object["total_count"] = token.total_count ? nlohmann::ordered_json(*token.total_count) : nlohmann::ordered_json(nullptr);
    try {
        return crypto::base64_url_nopad_encode(object.dump());
    } catch (const nlohmann::json::exception& e) {
        throw ApiError::internal(std::string("failed to serialize pagination cursor: ") + e.what());
    }
}

CursorPageToken decode_cursor_token(std::string_view text) {
    std::string bytes;
    try {
        bytes = crypto::base64_url_nopad_decode(text);
    } catch (const crypto::DecodeError&) {
        throw validation_failed("cursor must be a valid base64url token", "cursor");
    }
    std::optional<json> value = parse_json_bounded(bytes, {.refuse_duplicate_keys = true});
    if (!value || !value->is_object()) throw invalid_cursor_payload();

    CursorPageToken token;
    auto version = value->find("v");
    // Only a non-negative integer literal passes: -1, 2.0 and "2" are refused here.
    if (version == value->end() || !version->is_number_unsigned()) throw invalid_cursor_payload();
    std::uint64_t v = version->get<std::uint64_t>();
    // The range is checked before narrowing to eight bits, since 257 would otherwise become 1.
    if (v != 1 && v != 2) throw invalid_cursor_payload();
    token.v = static_cast<std::uint8_t>(v);
    token.snapshot = required_token_text(*value, "snapshot");
    token.last_timestamp = required_token_text(*value, "last_timestamp");
    token.last_id = required_token_text(*value, "last_id");
    // An empty last_timestamp is let through because it stands for a last item without a sort
    // value; the other two texts must have content.
    if (token.snapshot.empty() || token.last_id.empty()) throw invalid_cursor_payload();
    auto total = value->find("total_count");
    // A missing or null total is accepted and leaves the field unset, so the caller has to count
    // for itself.
    if (total != value->end() && !total->is_null()) {
        if (!total->is_number_unsigned()) throw invalid_cursor_payload();
        token.total_count = total->get<std::uint64_t>();
    }
    return token;
}

void reject_unsupported_page_mode(const std::optional<std::string>& page_mode) {
    if (!is_blank(page_mode))
        throw validation_failed("page_mode is not supported; use limit and cursor", "page_mode");
}

CursorPageState resolve_cursor_page_state(const std::optional<std::string>& page_mode,
                                          std::optional<std::uint64_t> limit,
                                          const std::optional<std::string>& cursor, std::uint64_t default_limit,
                                          std::uint64_t max_limit) {
    reject_unsupported_page_mode(page_mode);
    CursorPageState state;
    // With the default bounds, no limit gives 100, 0 gives 1 and 900 gives 500. max_limit must be
    // at least 1, as std::clamp needs ordered bounds.
    state.limit = std::clamp<std::uint64_t>(limit.value_or(default_limit), 1, max_limit);
    if (!cursor) {
        try {
            state.snapshot = now_rfc3339();
        } catch (const ClockError& e) {
            throw ApiError::internal(e.what());
        }
        return state;
    }
    CursorPageToken token = decode_cursor_token(*cursor);
    state.snapshot = std::move(token.snapshot);
    // Both position fields are set even when the timestamp text is empty, so has_position() is
    // true for any request that came with a cursor.
    state.last_timestamp = std::move(token.last_timestamp);
    state.last_id = std::move(token.last_id);
    state.total_count = token.total_count;
    return state;
}

// Different values can share one text: null and a blank string both give "", and true and " TRUE "
// both give "true". The id has to break such ties.
std::string canonical_cursor_sort_value(const json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    if (value->is_number()) return write_json_text(*value);
    if (value->is_string()) return ascii_lower(trim_unicode_view(value->get_ref<const std::string&>()));
    return ascii_lower(write_json_text(*value));
}

std::uint64_t query_count(db::Connection& conn, std::string_view sql, const std::vector<SqlValue>& parameters) {
    std::int64_t count;
    try {
        db::Statement statement = conn.prepare(sql);
        bind_sql_values(statement, parameters);
        if (!statement.step()) throw ApiError::internal("count query returned an invalid value");
        count = statement.column_int64(0);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Checked before the cast, which would turn -1 into a huge unsigned total.
    if (count < 0) throw ApiError::internal("count query returned an invalid value");
    return static_cast<std::uint64_t>(count);
}

// With limit 2 and three rows, the third is dropped, has_more is true and the cursor takes
// positions[1]. With two rows or fewer the cursor is null and the positions are not read, so they
// may then be empty.
json finalize_keyset_page(std::vector<json> rows, const std::vector<KeysetPosition>& positions,
                          const CursorPageState& state, std::uint64_t total) {
    bool has_more = rows.size() > state.limit;
    std::optional<std::string> next_cursor;
    if (has_more) {
        rows.resize(state.limit);
        // The position is that of the last kept row, not the dropped one: the next page starts
        // strictly after it, so using the dropped row would skip it.
        next_cursor = next_token(state, positions.at(state.limit - 1), total);
    }
    return page_envelope(std::move(rows), state, has_more, std::move(next_cursor), total);
}

std::string finalize_keyset_page_text(std::vector<std::string> item_texts, const std::vector<KeysetPosition>& positions,
                                      const CursorPageState& state, std::uint64_t total) {
    const bool has_more = item_texts.size() > state.limit;
    std::optional<std::string> next_cursor;
    if (has_more) {
        item_texts.resize(state.limit);
        next_cursor = next_token(state, positions.at(state.limit - 1), total);
    }
    std::string page;
    // This runs after the resize, so "returned" counts the kept items and not the extra one.
    append_json_text(page, cursor_page_member(item_texts.size(), state, has_more, std::move(next_cursor), total));
    // The envelope's two keys, "items" before "page", as the writer orders them. The text
    // is sized once: growing a page of this size copies it and maps it afresh.
    size_t length = 32 + page.size();
    // The extra 1 per item covers its comma; the envelope's fixed characters number 20 and fit in
    // the 32 set aside above.
    for (const std::string& text : item_texts) length += text.size() + 1;
    std::string out;
    out.reserve(length);
    out += R"({"items":[)";
    for (size_t index = 0; index < item_texts.size(); ++index) {
        if (index > 0) out += ',';
        out += item_texts[index];
    }
    out += R"(],"page":)";
    out += page;
    out += '}';
    return out;
}

json finalize_cursor_page_response(std::vector<json> rows, const CursorPageState& state,
                                   std::string_view position_field, std::uint64_t total) {
    std::vector<KeysetPosition> positions;
    if (rows.size() > state.limit) {
        const json& last = rows[state.limit - 1];
        const std::string* value = string_member(last, position_field);
        if (!value) throw ApiError::internal("missing " + std::string(position_field) + " on page item");
        const std::string* id = string_member(last, "id");
        if (!id) throw ApiError::internal("missing id on page item");
        // Just the last slot is filled, since the finalizer reads only the position at limit - 1;
        // the empty ones before it give it the right index.
        positions.resize(state.limit);
        positions.back() = KeysetPosition{*value, *id};
    }
    return finalize_keyset_page(std::move(rows), positions, state, total);
}

// For a snapshot of "2025-03-01", "2025-03-02" is after it, while an equal text is not. "unknown"
// also sorts above the snapshot, but "u" comes after ":", so the answer is false.
bool created_after_snapshot(std::string_view created_at, std::string_view snapshot) {
    // Every time text sorts below ":", the character after the digits.
    return created_at > snapshot && created_at < ":";
}

// Both arguments go into the SQL as they stand: "created_at" and "?4" give "(created_at > ?4 AND
// created_at < ':')". The snapshot itself is bound by the caller.
std::string sql_created_after_snapshot(std::string_view column, std::string_view snapshot_parameter) {
    return "(" + std::string(column) + " > " + std::string(snapshot_parameter) + " AND " + std::string(column) +
           " < ':')";
}

json maybe_paginated_items_response(std::vector<json> items, const CursorPageQuery& query, PagedItemKey key) {
    CursorPageState state = resolve_cursor_page_state(query);
    struct Keyed {
        std::string key;
        std::string id;
        json item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (json& item : items) {
        const std::string* text = string_member(item, key.key_field);
        if (!text) throw ApiError::internal("missing " + std::string(key.key_field) + " on paginated item");
        const std::string* id = string_member(item, "id");
        if (!id) throw ApiError::internal("missing id on paginated item");
        // Braced initializers run left to right, so key and id are copied before the move empties
        // the item they point into.
        keyed.push_back(Keyed{*text, *id, std::move(item)});
    }
    // This order must match the position test below, or a later page could repeat or skip items.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.id < b.id;
    });
    // Rows created after the snapshot did not exist when the chain began.
    if (key.created_field.empty()) {
        std::erase_if(keyed, [&](const Keyed& k) { return k.key > state.snapshot; });
    } else {
        std::erase_if(keyed, [&](const Keyed& k) {
            const std::string* created = string_member(k.item, key.created_field);
            // An item without a creation text is kept.
            return created && created_after_snapshot(*created, state.snapshot);
        });
    }
    // Counted after the snapshot cut but before the position is applied, so a first page counts
    // the whole list; later pages reuse the total in their token.
    std::uint64_t total = state.total_count.value_or(keyed.size());

    auto start = keyed.begin();
    if (state.has_position()) {
        const std::string& last_key = *state.last_timestamp;
        const std::string& last_id = *state.last_id;
        // Finds the first item strictly after the position, so the item the cursor was made from
        // need not exist any more. After ("2025-01-02", "b"), the item ("2025-01-02", "c")
        // qualifies and "b" itself does not.
        start = std::find_if(keyed.begin(), keyed.end(), [&](const Keyed& k) {
            return k.key > last_key || (k.key == last_key && k.id > last_id);
        });
    }
    std::vector<json> rows;
    std::vector<KeysetPosition> positions;
    // The <= lets one item more than the limit through, three for a limit of 2, which is how the
    // finalizer learns that another page follows.
    for (auto it = start; it != keyed.end() && rows.size() <= state.limit; ++it) {
        positions.push_back(KeysetPosition{it->key, it->id});
        rows.push_back(std::move(it->item));
    }
    return finalize_keyset_page(std::move(rows), positions, state, total);
}

}  // namespace corvane
