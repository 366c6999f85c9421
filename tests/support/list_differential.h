#pragma once

// Differential tests of a list against its plain rule: random shaping of a query, and the
// walk that compares every page of both ways, or the errors they raise.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "error/api_error.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "support/random_picks.h"

namespace corvane::testing {

// One comparable form of a list answer or of the error it raised. The snapshot is the
// clock's and the two ways write their cursor positions differently, so only the cursor's
// presence is kept; each way walks on with its own.
inline nlohmann::json list_page_outcome(const std::function<nlohmann::json()>& call) {
    try {
        nlohmann::json answer = call();
        answer["page"]["snapshot"] = "<now>";
        answer["page"]["next_cursor"] = answer["page"]["next_cursor"].is_string();
        return answer;
    } catch (const ApiError& e) {
        return {{"error", e.text()}, {"field", e.details() ? e.details()->at(0).field_path : ""}};
    }
}

// A piece of the item's search text (it may span two members), now and then upper-cased.
inline std::string random_search_piece(std::mt19937& rng, const nlohmann::json& item) {
    const std::string blob = value_search_blob(item);
    if (blob.empty()) return "";
    const size_t length = std::uniform_int_distribution<size_t>(1, 16)(rng);
    std::string term = blob.substr(std::uniform_int_distribution<size_t>(0, blob.size() - 1)(rng), length);
    if (chance(rng, 30))
        for (char& c : term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return term;
}

// A generic filter over the pools: a field, an operator and a value, now and then a
// value_to (now and then null).
template <std::size_t Fields, std::size_t Operators, std::size_t Values>
inline nlohmann::json random_list_filter(std::mt19937& rng, const char* const (&fields)[Fields],
                                         const char* const (&operators)[Operators],
                                         const char* const (&values)[Values]) {
    nlohmann::json filter = {{"field", pick(rng, fields)}, {"operator", pick(rng, operators)}};
    filter["value"] = std::string(pick(rng, values));
    if (chance(rng, 60)) filter["value_to"] = chance(rng, 80) ? nlohmann::json(pick(rng, values)) : nlohmann::json();
    return filter;
}

// No search term `none_percent` times in a hundred; else now and then a word of the pool,
// mostly a piece of the search text of one of the items (read by `item`).
template <std::size_t Words>
inline std::optional<std::string> random_list_search(
    std::mt19937& rng, int none_percent, const char* const (&words)[Words], const std::vector<std::string>& ids,
    const std::function<nlohmann::json(const std::string& id)>& item) {
    if (chance(rng, none_percent) || ids.empty()) return std::nullopt;
    if (chance(rng, 25)) return std::string(pick(rng, words));
    return random_search_piece(rng, item(ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]));
}

// A direction, well or badly written, and a page size, each now and then.
inline void add_random_direction_and_limit(std::mt19937& rng, CursorPageQuery& query) {
    static const char* kDirections[] = {"asc", "desc", " DESC ", "up"};
    if (chance(rng, 50)) query.sort_dir = pick(rng, kDirections);
    static const std::uint64_t kLimits[] = {1, 2, 3, 7, 1000};
    if (chance(rng, 80)) query.limit = pick(rng, kLimits);
}

// A posted entry of a generated document, "{owner_kind}:{8 characters of its id}", with
// none to two links to the journal fixture's attachments, created at one of `link_times`.
inline std::string insert_random_linked_entry(db::Connection& conn, std::mt19937& rng, const std::string& book_id,
                                              const std::string& owner_kind, const std::string& source_type,
                                              std::span<const char* const> link_times) {
    const std::string id = crypto::uuid_v4();
    auto insert = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES (?1, ?2, 'posted', '2024-01-15', '2024-01-15', ?3, ?4, 'd', 't', 't'))");
    insert.bind_all(id, book_id, owner_kind + ":" + id.substr(0, 8), source_type);
    insert.run();
    const int links = std::uniform_int_distribution<int>(0, 2)(rng);
    for (int i = 0; i < links; ++i) {
        static const char* kAttachments[] = {"att-1", "att-2"};
        auto link = conn.prepare(R"(
            INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at)
            VALUES (?1, ?2, ?3, ?4, 's', ?5))");
        const std::string attachment = pick(rng, kAttachments);
        link.bind_all(crypto::uuid_v4(), book_id, id, attachment,
                      std::string(link_times[std::uniform_int_distribution<size_t>(0, link_times.size() - 1)(rng)]));
        link.run();
    }
    return id;
}

using ListPage = std::function<nlohmann::json(const CursorPageQuery&)>;

// Walks up to twelve pages of the query both ways, each with its own cursors, and fails
// at the first page or error that differs.
inline void expect_same_pages(const ListPage& fast, const ListPage& plain, const CursorPageQuery& query,
                              const std::string& context) {
    CursorPageQuery fast_query = query;
    CursorPageQuery plain_query = query;
    for (int page = 0; page < 12; ++page) {
        SCOPED_TRACE(context + " page " + std::to_string(page) + " search " + query.search.value_or("-") +
                     " filters " + query.filters.value_or("-") + " sort " + query.sort_by.value_or("-") + " " +
                     query.sort_dir.value_or("-"));
        nlohmann::json fast_raw, plain_raw;
        const nlohmann::json fast_outcome = list_page_outcome([&] { return fast_raw = fast(fast_query); });
        const nlohmann::json plain_outcome = list_page_outcome([&] { return plain_raw = plain(plain_query); });
        ASSERT_EQ(fast_outcome, plain_outcome);
        if (!fast_raw.is_object() || !fast_raw["page"]["next_cursor"].is_string()) return;
        fast_query.cursor = fast_raw["page"]["next_cursor"].get<std::string>();
        plain_query.cursor = plain_raw["page"]["next_cursor"].get<std::string>();
    }
}

}  // namespace corvane::testing
