#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The writes of statement lines, each run inside its write transaction after the caller's
// book and scope checks: the creation, the match and the review actions. Each audits the
// line (entity "bank_line") and returns it as read back.

namespace corvane {

// One line from a create payload, in any of the four statuses ("matched" checks and links
// its entries at once); audited "create".
nlohmann::json create_bank_line_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                       const nlohmann::json& payload);

// The ":match" action: the payload's entry ids and optional note.
nlohmann::json match_bank_line_from_payload(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                            const HeaderList& headers, const nlohmann::json& payload);

// The actions that resolve a line without posting, or take a resolution back.
enum class BankLineReview { ignore, review_exception, unmatch, unignore, unreview };

// 409 when the line's status does not allow the action; the note (required for ignore and
// review-exception) and the exception kind from the payload.
nlohmann::json review_bank_line(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                BankLineReview review, const HeaderList& headers, const nlohmann::json& payload);

}  // namespace corvane
