#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

// The tax codes of a credit note by amount. Its net is posted as one line per tax code of
// the credited document, each carrying its code and the tax the note takes back for it, so
// that the tax usage reads each code's share. Notes of earlier builds posted the net of a
// document with several codes as one line without a code; they are read here as the lines a
// note of this build posts for every code whose tax line shows its share (on an account of
// its own), leaving out only the codes that share a tax account.

namespace corvane {

// The tax detail of a note's net line of one code: the code's tax on the document taken in
// the note's proportion (credit amount over credit base, or whole), as the note posts it
// (`share` in all), so that what is read back of the line is what its tax line posted.
DocumentTaxBreakdown credited_tax_detail(const DocumentTaxBreakdown& tax, const Decimal& net, const Decimal& share,
                                         const Decimal& credit_amount, const Decimal& credit_base, bool whole,
                                         std::uint32_t places);

// `net` shared over the document's taxes (ascending code order) in proportion to their
// subtotals, at `places`, the rounding left on the last.
std::vector<Decimal> credited_net_by_tax_code(const Decimal& net, const std::vector<DocumentTaxBreakdown>& taxes,
                                              std::uint32_t places);

// A credit note of an earlier build whose net line carries no tax code, on a document of
// several codes, or the entry that reversed one: the lines by code it stands for.
struct UncodedCreditNote {
    std::string entry_id;
    std::string source_ref;    // the note's
    std::string posting_date;
    std::string status;
    std::uint32_t scale = 0;   // what its functional amounts are rounded to
    // The net by code, with its tax detail, of the codes whose share it shows.
    std::vector<JournalLineRow> lines;
    // The codes whose share the note does not show (those sharing a tax account), counted
    // for none.
    std::vector<std::string> unattributed_tax_code_ids;
};

// Such notes (and their reversals) of the book posted on or before `as_of`, in posting order.
// A note's codes left unattributed are named only while it is not reversed by then.
std::vector<UncodedCreditNote> load_uncoded_credit_notes(db::Connection& conn, std::string_view book_id,
                                                         std::string_view as_of);

}  // namespace corvane
