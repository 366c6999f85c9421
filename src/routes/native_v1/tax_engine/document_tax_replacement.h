#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// Re-tagging the posted lines of a document entry from one tax code to another of the
// same tax control account, without touching any posted amount: a line whose tax the new
// code would compute differently keeps its posted tax as a tax amount override, which
// needs a reason. The journal lines and the document's stored source lines change
// together, in the caller's write transaction.

namespace corvane {

// The tax posted on a line: 0 for a zero base, else the override or |base| x rate,
// rounded to `scale`, with the base's sign.
Decimal signed_tax_amount_for_line(const Decimal& signed_base, const Decimal& rate, std::uint32_t scale,
                                   const std::optional<Decimal>& override_amount);

// `direction` "sales" or "purchase". Returns the number of journal lines re-tagged (at
// least one). The comparison of posted and new tax is made on the lines' source amounts,
// the currency the document was written in, so a foreign-currency document keeps the tax
// it shows.
std::int64_t replace_document_tax_code_for_entry(db::Connection& conn, std::string_view book_id,
                                                 std::string_view entry_id, std::string_view direction,
                                                 const std::string& source_tax_code_id,
                                                 const std::string& replacement_tax_code_id,
                                                 const std::optional<std::string>& override_reason);

}  // namespace corvane
