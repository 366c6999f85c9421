#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Book policy versions: the BookPolicy object, its readers, and the rule that keeps the
// versions of one book from overlapping.

namespace corvane {

// A row read with every book_policies column, by name. A column that cannot be read with
// its type (NULL in a not-null text column, a non-integer scale) throws db::DbError.
nlohmann::json policy_to_json(const db::Statement& row);

// Runs a SELECT * over book_policies with the bound parameters and maps every row.
std::vector<nlohmann::json> load_policy_rows(db::Connection& conn, std::string_view sql,
                                             const std::vector<std::string>& parameters);

// The version with that id in that book. 404 "POLICY_NOT_FOUND" "policy not found".
nlohmann::json get_book_policy_json(db::Connection& conn, std::string_view book_id, std::string_view policy_id);

// The book's newest version (latest effective_from, then created_at), or none.
std::optional<nlohmann::json> latest_book_policy_json(db::Connection& conn, std::string_view book_id);

// Every version of the book, in no particular order.
std::vector<nlohmann::json> load_book_policies(db::Connection& conn, std::string_view book_id);

// 409 "POLICY_OVERLAP" when the inclusive range from..to (none: open-ended) meets a
// version of the book.
void ensure_policy_range_available(db::Connection& conn, std::string_view book_id, std::string_view effective_from,
                                   const std::optional<std::string>& effective_to);

// The scale of a version created without one; what a book without a version prints its
// zero amounts at.
inline constexpr std::int64_t kDefaultPolicyScale = 2;

// The checked fields of a new version, in the order a create payload is read.
struct PolicyVersionInput {
    std::string effective_from;
    std::optional<std::string> effective_to;
    std::string accounting_basis;
    std::int64_t scale = 2;
    std::string rounding_mode;
    std::int64_t fiscal_year_start_month = 1;
    std::string year_close_mode;
    std::string tax_mode;
    std::string functional_currency;
    std::string presentation_currency;
    nlohmann::json document_sequence_policy;
    nlohmann::json change_reason;
    nlohmann::json approved_by;
};

// Reads and checks a create payload; every refusal is 400 "VALIDATION_FAILED" at its key.
PolicyVersionInput read_policy_version_input(const nlohmann::json& payload);


}  // namespace corvane
