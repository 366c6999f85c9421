#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/write_frame.h"

// Credit notes of posted documents. A credit note is no record of its own: it is one
// posted entry, source type "credit_note", source reference "credit-note:{kind}:{number}",
// that takes back business lines and tax for the credited amount and settles the
// document's control account (the part above what was due goes to the kind's excess
// account). What a next credit note may take is read back from those entries.
//
// Capacity: the credit base is the document's gross (taxed lines at their gross, untaxed
// lines at their amount), less what the posted notes credited on the counterparty side
// in source amounts, so a stock return or a foreign rate never eats capacity.

namespace corvane {

// The :credit-note action: by lines (a non-empty "lines" array) or by amount
// ("credit_amount", split over the document's taxes in proportion).
WriteResult credit_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                   std::string_view document_id, const nlohmann::json& payload);

// amount x part / whole rounded to `places`, half away from zero. The whole must not be zero.
Decimal proportional_share(const Decimal& amount, const Decimal& part, const Decimal& whole, std::uint32_t places);

// Run by the journal after it reversed a credit-note entry: the document gets back what
// the note settled on its control account (capped at its gross), its status is derived
// again, the note's stock returns are undone; audited "reverse_credit_note".
void reverse_credit_note_source_effect(db::Connection& conn, std::string_view book_id, const JournalEntry& target,
                                       const JournalEntry& reversal, const HeaderList& headers);

// Run by the journal before it reverses a credit-note entry: the reversal takes back what
// the note left on the party's deposits or advances, refused with the party-deposit
// conflict when the party no longer holds it.
void ensure_credit_note_reversible(db::Connection& conn, std::string_view book_id, const JournalEntry& target);

// The kind whose credit notes carry this kind word ("invoice"), or none.
const PostedDocumentKind* credit_note_document_kind(std::string_view kind_word);
// Every kind whose documents take credit notes.
std::vector<const PostedDocumentKind*> credited_document_kinds();

// Refuses taking back the excess of the credit note `note_entry_id` of a document of `kind`
// that its party no longer holds.
void ensure_credit_note_excess_held(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    std::string_view note_entry_id);

}  // namespace corvane
