#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// Tax returns (table tax_returns): a draft freezes the rows due as of its period end and
// their net tax; filing posts a tax posting run for the same cut-off and marks it "filed",
// which is final. One return per book and exact period.

namespace corvane {

// 404 "TAX_RETURN_NOT_FOUND" "tax return not found".
nlohmann::json get_tax_return(db::Connection& conn, std::string_view book_id, std::string_view tax_return_id);

// Every return of the book, latest period end first.
std::vector<nlohmann::json> load_tax_returns(db::Connection& conn, std::string_view book_id);

// Payable tax less receivable tax of the rows, exactly: their texts are at the book's scale.
Decimal tax_return_net_tax_from_rows(const nlohmann::json& rows);

// Drafts a return inside the caller's write transaction and audits it ("tax_return",
// "create"). 409 "TAX_RETURN_EXISTS" for a period the book has a return for.
nlohmann::json create_tax_return(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                 const HeaderList& headers);

// Files a draft: posts its run, marks it "filed" and audits it ("tax_return", "file").
// 409 "TAX_RETURN_FILE_NOT_ALLOWED" for a return that is not a draft.
nlohmann::json file_tax_return(db::Connection& conn, std::string_view book_id, std::string_view tax_return_id,
                               const nlohmann::json& payload, const HeaderList& headers);

}  // namespace corvane
