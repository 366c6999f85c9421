/*
 * Finds the policy version that covers a date by selecting every match and counting them, so an
 * overlap shows up as a conflict. One path reads four columns into a PolicyInfo, while the JSON
 * functions all go through matching_policy_versions_json and differ only in what they do with an
 * empty result. The scale lookup builds on those and falls back to the newest version. No state is
 * kept between calls beyond the SQL texts, which are built once.
 */
#include "routes/native_v1/book_policies/effective_policy.h"

#include "error/api_error.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// Both ends inclusive; dates compare as text, which is calendar order for YYYY-MM-DD.
constexpr std::string_view kMatchingVersions = R"(
    FROM book_policies
    WHERE book_id = ?1
      AND effective_from <= ?2
      AND (effective_to IS NULL OR effective_to >= ?2)
    ORDER BY effective_from DESC, created_at DESC)";

ApiError policy_not_found() { return ApiError::not_found("POLICY_NOT_FOUND", "no active policy for that date"); }
ApiError policy_ambiguous() { return ApiError::conflict("POLICY_AMBIGUOUS", "multiple policies match that date"); }

}  // namespace

// Runs its own narrow SELECT instead of the JSON path. The rows are all collected before any
// verdict: a LIMIT 1 would hide a second match, and the ORDER BY would silently choose the winner.
PolicyInfo effective_policy_info(db::Connection& conn, std::string_view book_id, std::string_view date) {
    std::vector<PolicyInfo> matches;
    try {
        static const std::string sql =
            std::string("SELECT id, scale, functional_currency, tax_mode") + std::string(kMatchingVersions);
        auto& query = conn.cached(sql);
        query.bind_all(book_id, date);
        while (query.step()) {
            // The scale keeps its low 32 bits, as the column's integer is narrowed.
            matches.push_back(PolicyInfo{text_column(query, "id"),
                                         static_cast<std::uint32_t>(integer_column(query, "scale")),
                                         text_column(query, "functional_currency"), text_column(query, "tax_mode")});
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (matches.empty()) throw policy_not_found();
    if (matches.size() > 1) throw policy_ambiguous();
    return std::move(matches.front());
}

std::vector<nlohmann::json> matching_policy_versions_json(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date) {
    static const std::string sql = std::string("SELECT *") + std::string(kMatchingVersions);
    // The order of the parameters matters: the book becomes ?1 and the date ?2, as
    // kMatchingVersions expects.
    std::vector<nlohmann::json> matches = load_policy_rows(conn, sql, {std::string(book_id), std::string(date)});
    if (matches.size() > 1) throw policy_ambiguous();
    return matches;
}

nlohmann::json get_effective_policy_json(db::Connection& conn, std::string_view book_id, std::string_view date) {
    std::vector<nlohmann::json> matches = matching_policy_versions_json(conn, book_id, date);
    // More than one match has already been refused by the call above, so only the empty case is
    // left to handle.
    if (matches.empty()) throw policy_not_found();
    return std::move(matches.front());
}

std::optional<nlohmann::json> find_effective_policy_json(db::Connection& conn, std::string_view book_id,
                                                         std::string_view date) {
    std::vector<nlohmann::json> matches = matching_policy_versions_json(conn, book_id, date);
    if (matches.empty()) return std::nullopt;
    return std::move(matches.front());
}

// With a single version from 2024-01-01, a date of 2023-06-30 is covered by nothing and takes that
// version's scale. Two versions covering the date still end in the conflict; the fallback does not
// soften it.
std::uint32_t scale_in_effect_or_newest(db::Connection& conn, std::string_view book_id, std::string_view date) {
    std::optional<nlohmann::json> policy = find_effective_policy_json(conn, book_id, date);
    if (!policy) policy = latest_book_policy_json(conn, book_id);
    // Reached only when the book has no version at all. The strict lookup then finds nothing
    // either and throws its 404, so that error is worded in one place.
    if (!policy) return effective_policy_info(conn, book_id, date).scale;
    return policy->at("scale").get<std::uint32_t>();
}

}  // namespace corvane
