#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/posted_documents/document_stock.h"

// Posted documents: records of the receivables and payables side (invoices, bills, and
// later receipts, payments, expenses, sales receipts and refunds) that are each carried
// by one posted journal entry and corrected only by reversing and posting entries.
//
// Design. The flows are written once and read only a kind's descriptor:
//   document_creation      create_posted_document_in_tx: number, dates, policy, rate,
//                          accounts, lines and tax, stock plan, entry, movements, row,
//                          stored source lines, audit;
//   document_entry_layout  the entry of a document: control line, business lines, cost
//                          pairs, tax lines, sides turned round for purchase documents;
//   document_lifecycle     void, reopen, replace and the tax-code correction: one
//                          skeleton each (guards, reversal or copy, stock, row update,
//                          audit);
//   document_credit_notes  the credit-note action and its undoing when the journal
//                          reverses a credit-note entry;
//   action routes          one suffix table each (request_frame/action_suffixes);
// and the attachment actions are attachments/document_attachment_action.
// A new kind is a PostedDocumentKind plus its read hooks; its own steps (receipt links,
// refund modes) plug into the hook members, which are optional.

namespace corvane {

struct PostedDocumentKind {
    // Words of messages and records.
    std::string_view word;         // "invoice": messages, audit entity type, credit-note kind
    std::string_view title;        // "Invoice": "Invoice INV-0001", "Void invoice INV-0001"
    std::string_view plural;       // "invoices": "void invoices cannot be replaced"
    std::string_view code_prefix;  // "INVOICE": "INVOICE_ALREADY_VOID" and the like
    std::string_view control_code;  // "AR": "INVOICE_AR_ACCOUNT_MISMATCH"
    std::string_view control_word;  // "receivables": in the control-account messages
    std::string_view source_type;  // the entry's source_type and source_ref prefix

    // Storage: the table of the numbering and these columns of it.
    DocumentNumbering numbering;
    std::string_view party_column;    // "customer_id"
    std::string_view control_column;  // "ar_account_id"
    std::string_view date_column;     // "issue_date"
    std::string_view due_column;      // "due_date"

    // Party, lines and accounts.
    PartyKind party;
    std::string_view direction;  // "sales" or "purchase": lines, tax and stored source lines
    const DocumentAccountRules* line_accounts;
    DefaultAccount control_account;
    DefaultAccount business_account;
    std::string_view business_field;  // "revenue_account_id"
    DefaultAccount credit_excess_account;
    std::string_view credit_excess_field;  // "unapplied_account_id"
    // Sales documents debit their control account and credit their business lines;
    // purchase documents the other way round.
    bool control_on_debit = true;
    DocumentStockDirection stock_out = DocumentStockDirection::sale;
    DocumentStockDirection stock_return = DocumentStockDirection::sales_return;
    std::string_view stock_reason;         // "Invoice {} inventory issue"
    std::string_view credit_stock_reason;  // "Invoice credit note {} inventory return"

    // Statuses.
    std::span<const std::string_view> create_statuses;  // allowed explicitly at creation
    std::span<const std::string_view> statuses;         // every status
    std::string_view default_status;                    // "issued"
    std::string_view void_status;                       // "void"
    std::string_view reopen_status;                     // "open"
    std::string_view credit_status;                     // "open": a credit note's default
    std::string_view full_due_message;    // creation's refusal of a reduced amount due
    std::string_view void_blocked_message;  // a settled or credited document cannot be voided

    // Hooks.
    // The document JSON as its get route answers it; the kind's 404 when missing.
    nlohmann::json (*read)(db::Connection& conn, std::string_view book_id, std::string_view id);
    // The document by number for the credit-note reversal; 404 naming the credit note.
    nlohmann::json (*read_by_number)(db::Connection& conn, std::string_view book_id, std::string_view number);
    // The document's control account: its stored one, else inferred from its entry.
    std::optional<std::string> (*control_account_of)(db::Connection& conn, std::string_view book_id,
                                                     const nlohmann::json& document);

    // The void action and its hooks; the defaults are those of the line documents.
    std::string_view void_verb = "void";      // "cancel": the audit action, "Cancel receipt RCPT-0001"
    std::string_view voided_word = "voided";  // "must be posted before it can be cancelled"
    std::string_view open_amount_column = "amount_due";  // "0.00" once void
    // Refuses an action ("void", "reopen", "replace") while something outside the
    // document blocks it; runs right after the document is read. None: nothing blocks.
    void (*guard_action)(db::Connection& conn, std::string_view book_id, std::string_view document_id,
                         std::string_view action) = nullptr;
    // Refuses a void while part of the document is settled. None: the amount due must be
    // the gross ("{PREFIX}_VOID_NOT_ALLOWED" void_blocked_message).
    void (*ensure_voidable)(db::Connection& conn, std::string_view book_id, const nlohmann::json& document) = nullptr;
    // Writes the row of a reopened document now carried by entry_id. None: the document's
    // lines and stock are posted again with the full gross due.
    void (*reopen_row)(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                       const nlohmann::json& document, std::string_view former_entry_id, std::string_view entry_id,
                       std::string_view posting_date) = nullptr;
};

// "{prefix}_{suffix}", e.g. "INVOICE_ALREADY_VOID".
std::string document_code(const PostedDocumentKind& kind, std::string_view suffix);
// The number of a document JSON: its number column when a string, else its id.
std::string document_display_number(const PostedDocumentKind& kind, const nlohmann::json& document);
// "{title} {number}" and the like: the pattern's "{}" filled with the number.
std::string fill_number(std::string_view pattern, std::string_view number);
// The member when it is a string, else none.
std::optional<std::string> document_string(const nlohmann::json& document, std::string_view key);
// The member read as money ("0.00" when not a string), "invalid decimal" at the key.
Decimal document_money(const nlohmann::json& document, std::string_view key, std::string_view field_path);

}  // namespace corvane
