#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// Creating a posted document is one indivisible write on the caller's connection: the
// party and its defaults, the number, the dates, the policy on the document date, the
// rate, the control and default business accounts, the lines and their tax, the stock
// plan, the amount due and status, the entry, the movements, the row, the stored source
// lines and the audit row. It never commits; the caller's rollback removes everything
// written before a failure.

namespace corvane {

// The caller check at its place in the flow (after the book check): the write frame's
// tx.ensure_caller(), or ensure_scope with "post" for callers owning their transaction.
using CallerCheckStep = std::function<void()>;

nlohmann::json create_posted_document_in_tx(db::Connection& conn, const PostedDocumentKind& kind,
                                            std::string_view book_id, const HeaderList& headers,
                                            nlohmann::json request, const CallerCheckStep& check_caller);

// The same, answering with the document written as write_json_text writes it, the text
// its audit row holds: a large document is written once.
std::string create_posted_document_text_in_tx(db::Connection& conn, const PostedDocumentKind& kind,
                                              std::string_view book_id, const HeaderList& headers,
                                              nlohmann::json request, const CallerCheckStep& check_caller);

// The first steps of every creation: the party must be the book's, its defaults enter
// the request (`payload`, read by every later step), the request must not carry the
// number ("{number_column} is system-generated and must be omitted") and the number is
// drawn from the kind's sequence.
struct PostedDocumentOpening {
    std::string party_id;
    nlohmann::json payload;
    std::string number;
};
PostedDocumentOpening open_posted_document(db::Connection& conn, const PostedDocumentKind& kind,
                                           std::string_view book_id, nlohmann::json request);

// The row every posted document kind stores, written by creation.
struct PostedDocumentRow {
    std::string id;
    std::string book_id;
    std::string party_id;
    std::string journal_entry_id;
    std::string control_account_id;
    std::string number;
    std::string document_date;
    std::string due_date;
    std::string currency;
    Decimal amount_total;
    Decimal amount_due;
    std::string status;
    std::optional<std::string> description;
    std::string created_at;
    Decimal exchange_rate;                // stored by kinds with a rate column
    std::vector<std::string> linked_ids;  // stored by kinds with a linked column
    // Stored by kinds with modes: the mode text and, in balance mode, the balance account.
    std::string mode;
    std::optional<std::string> balance_account_id;
    std::uint32_t places = 0;  // of its money: the book's scale, or its foreign currency's
};
void insert_posted_document_row(db::Connection& conn, const PostedDocumentKind& kind, const PostedDocumentRow& row);

}  // namespace corvane
