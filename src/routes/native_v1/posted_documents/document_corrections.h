#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "decimal/decimal.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The corrections of a posted document, each one skeleton over the kind's descriptor;
// all run in the write frame's transaction, first the book, then the caller's scope, and
// answer 200 with the document after the change and an audit row on the document.
//
//   void     reverses the entry (approval "entry.reverse"), undoes the stock movements,
//            nothing left due; only while nothing has been settled or credited;
//   reopen   posts a copy of a void document's former entry on a new date, copies its
//            stock movements, stores its lines again, the full gross due;
//   replace  reverses the entry on a correction date and posts the replacement with the
//            same layout as creation; what was settled or credited stays settled, and
//            matched statement lines follow the new entry;
//   replace_tax_code  re-tags the posted lines from one tax code to another, keeping
//            every posted amount.

namespace corvane {

// A posted document about to be corrected in place: the book, the caller, the document
// (its guard_action run with `guard_action` when given); refused when void (409
// "{PREFIX}_{refusal}" "{void_status} {plural} {cannot}"), then `extra_check`, then
// without an entry (409 "SUBLEDGER_NOT_POSTED" "{word} {not_posted}") or with one no
// longer posted (409 "ENTRY_NOT_POSTED" "{word} {entry_not_posted}").
struct PostedDocumentState {
    nlohmann::json document;
    std::string entry_id;
    JournalEntry entry;
};
PostedDocumentState load_posted_for_correction(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                               std::string_view document_id, std::string_view refusal,
                                               std::string_view cannot, std::string_view not_posted,
                                               std::string_view entry_not_posted, const char* guard_action,
                                               const std::function<void(const nlohmann::json&)>& extra_check);

// The replacement of a document's entry: the statement-line matches of the old entry
// taken, the old entry reversed on reversal_date with `reason` (approval "entry.reverse"
// bound to the payload), the new entry posted and the matches moved onto it when they
// still tie. Returns the new entry's id.
std::string repost_document_entry(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                  const std::string& old_entry_id, const nlohmann::json& payload,
                                  const std::string& reversal_date, const std::string& reason,
                                  const nlohmann::json& new_entry);

// The start of every replacement: the book, the caller, the document; 409
// "{PREFIX}_REPLACE_NOT_ALLOWED" "{void_status} {plural} cannot be replaced", 409
// "SUBLEDGER_NOT_POSTED" without an entry, 409 "ENTRY_NOT_POSTED" when its entry is no
// longer posted.
PostedDocumentState load_posted_for_replacement(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                                std::string_view document_id);

// The header values of a replacement, settled before the old entry is reversed.
struct ReplacementHeader {
    std::string party_id;  // paid-at-once kinds only: open items keep their party
    std::string document_date;
    std::string due_date;      // open items only
    std::string posting_date;  // of both the reversal and the new entry
    std::string currency;
    PolicyInfo policy;
    Decimal exchange_rate;
    std::string control_account;
};

// A document paid at once takes every header value from the request, else from the stored
// document (its party checked, its money account resolved as the kind resolves it); the
// posting date defaults to the document date, the rate only from the request.
ReplacementHeader settle_paid_at_once_replacement(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                                  const nlohmann::json& before, const nlohmann::json& payload);

WriteResult void_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                 std::string_view document_id, const nlohmann::json& payload);
WriteResult reopen_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                   std::string_view document_id, const nlohmann::json& payload);
WriteResult replace_posted_document(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                    std::string_view document_id, const nlohmann::json& payload);
WriteResult replace_posted_document_tax_code(Tx& tx, const PostedDocumentKind& kind, std::string_view book_id,
                                             std::string_view document_id, const nlohmann::json& payload);

}  // namespace corvane
