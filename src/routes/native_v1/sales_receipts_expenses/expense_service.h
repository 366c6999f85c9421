#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Expenses: a purchase paid at once, one posted entry that debits the purchase (with the
// tax that cannot be claimed back), debits the claimable tax and credits the money account
// last. Everything an expense does runs through the shared posted-document flows over this
// descriptor.

namespace corvane {

const PostedDocumentKind& expense_document_kind();


// The document account of an expense: the referenced account (id, then code, then name;
// 400 "ACCOUNT_NOT_FOUND" "{field} must reference an existing account"), else "5000"
// "Operating Expense", found or created. It must be an active, non-statement expense,
// asset, liability or equity account; tax accounts are allowed, so an expense can settle a
// tax balance.
std::string resolve_expense_document_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                             const std::optional<std::string>& reference, std::string_view field);

// A replacement's fallbacks to the stored document: its member when it is a string, exactly
// as stored, else the empty text. Refunds replace with the same rules.
std::string replace_fallback_vendor_id(const nlohmann::json& document);
std::string replace_fallback_currency(const nlohmann::json& document);
std::string replace_fallback_expense_date(const nlohmann::json& document);

}  // namespace corvane
