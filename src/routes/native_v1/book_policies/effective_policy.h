#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Which policy version of a book is in effect on a date. A version covers the inclusive
// range effective_from..effective_to (NULL: open-ended), dates compared as text. The
// lookup is strict: exactly one version must cover the date; no ordering ever picks one
// of several. None of these check the book or the date's shape; callers do. They run on
// the caller's connection, so a write sees its own transaction's changes.

namespace corvane {

// The compact form of the version in effect, as posting and report code use it.
struct PolicyInfo {
    std::string id;
    std::uint32_t scale = 0;
    std::string functional_currency;
    std::string tax_mode;
};

// 404 "POLICY_NOT_FOUND" "no active policy for that date", 409 "POLICY_AMBIGUOUS"
// "multiple policies match that date", 500 "database error: ...".
PolicyInfo effective_policy_info(db::Connection& conn, std::string_view book_id, std::string_view date);

// The same lookup as whole BookPolicy objects: zero or one of them (two or more: 409).
std::vector<nlohmann::json> matching_policy_versions_json(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date);
// Exactly one BookPolicy; none is the 404 of effective_policy_info.
nlohmann::json get_effective_policy_json(db::Connection& conn, std::string_view book_id, std::string_view date);
// The BookPolicy in effect, or none when no version covers the date (ambiguity is still 409).
std::optional<nlohmann::json> find_effective_policy_json(db::Connection& conn, std::string_view book_id,
                                                         std::string_view date);

// The scale of the version in effect on the date, else of the book's newest version: for
// records that post nothing on their own date, such as an asset acquired or opening stock
// counted before the book's first version. A book without versions: the 404 above.
std::uint32_t scale_in_effect_or_newest(db::Connection& conn, std::string_view book_id, std::string_view date);

}  // namespace corvane
