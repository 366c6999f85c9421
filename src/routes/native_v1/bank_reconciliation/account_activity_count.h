#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// The number of lines the bank account activity lists without search or filters, read from
// the kept per-account day line counts instead of counting every line of the accounts.

namespace corvane {

// The activity's own narrowing: one book, optionally one statement account and a range of
// posting dates (texts compared as such).
struct AccountActivityScope {
    std::string book_id;
    std::optional<std::string> account_id;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};

// The lines of posted entries in the scope on the book's statement accounts whose entry was
// created no later than `snapshot`; nullopt when the kept counts cannot tell (not yet
// checked since the start, a count lost to a REPLACE, or a posted entry that may have been
// created after the snapshot), and the lines must be counted. Throws db::DbError.
std::optional<std::uint64_t> kept_account_activity_count(db::Connection& conn, const AccountActivityScope& scope,
                                                         std::string_view snapshot);

}  // namespace corvane
