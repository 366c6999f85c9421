#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/journal/journal_entry.h"

// The generic reversal as the entry ":reverse" action uses it. Entries that a document
// workflow posted are reversed by that workflow while the document exists (it also
// updates the document), so the action refuses them; the entries it does reverse may
// still have to update the record that produced them (the source effects).

namespace corvane {

// Status and source type of one entry of the book.
struct EntrySourceDescriptor {
    std::string status;
    std::string source_type;
};

// None when the book has no entry with that id.
std::optional<EntrySourceDescriptor> load_entry_source_descriptor(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view entry_id);

// The 409 code and message of a workflow source type (exact match), or none.
struct ReverseBlockMessage {
    std::string_view code;
    std::string_view message;
};
std::optional<ReverseBlockMessage> generic_entry_reverse_block_message(std::string_view source_type);

// Whether the record owning the entry still exists in the book. Undetermined for source
// types without an owner table (every non-workflow type).
enum class OwnerPresence { yes, no, undetermined };
OwnerPresence source_entry_owner_exists(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                        std::string_view source_type);

// The block rule: a posted entry of a workflow source type whose owner exists (or cannot
// be told) is 409 with the workflow's code and message. A posted reversal entry whose chain
// starts at a workflow's entry (a credit note: its document's workflow) is refused the
// same way, whether or not the owner still names that entry. Missing and unposted
// entries pass; the reversal itself refuses them.
void ensure_generic_reverse_allowed(db::Connection& conn, std::string_view book_id, std::string_view entry_id);

// reverse_entry, then the source effect of the target's (trimmed) source_type. Returns
// the reversal entry. The caller has applied the block rule and consumed the approval.
JournalEntry reverse_entry_with_source_effects(db::Connection& conn, std::string_view book_id,
                                               std::string_view entry_id, const nlohmann::json& payload,
                                               const HeaderList& headers);

// The dispatch point of the source effects, run after the target is marked reversed.
// Every source type without an effect passes untouched.
// `target` is the reversed entry as it was read before the reversal, `reversal` the
// reversal entry.
void apply_reversal_source_effect(db::Connection& conn, std::string_view book_id, std::string_view source_type,
                                  const JournalEntry& target, const JournalEntry& reversal,
                                  const HeaderList& headers);

// Sum of one amount column ("debit_functional" or "credit_functional", else internal
// "unsupported entry account total column") over the entry's lines on one account,
// at the book's scale; zero without lines. A stored text that is no decimal is 400
// "invalid decimal" under the column name.
Decimal load_entry_account_functional_total(db::Connection& conn, std::string_view entry_id,
                                            std::string_view account_id, std::string_view column);

}  // namespace corvane
