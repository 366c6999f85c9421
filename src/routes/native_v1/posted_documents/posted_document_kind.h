#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/request_frame/write_frame.h"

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

// Lines of a new posting that clear what earlier documents of the party already took in
// (a bill's purchase receipts): they post to the clearing account and move no stock.
struct DocumentLineCover {
    std::vector<std::string> linked_ids;  // the linked documents, as requested
    std::string clearing_account_id;      // empty when nothing is linked
    std::vector<bool> covered;            // per line; empty when nothing is linked
};

// What a kind's cover hook is given: the posting about to be written.
struct DocumentCoverRequest {
    std::string_view book_id;
    std::string party_id;
    std::string currency;
    Decimal exchange_rate;
    std::string document_date;
    std::string posting_date;
    const std::vector<DocumentInputLine>* lines = nullptr;
    std::string number;
    std::string control_account_id;
    std::vector<std::string> linked_ids;
    // The document being posted again (replace), whose own links stay acceptable.
    std::optional<std::string> current_document_id;
};

struct PostedDocumentKind;
struct DocumentEntryLayout;
struct DocumentEntryLines;

// A kind whose documents post in one of two modes (refunds), stored in `column`:
// "document", from lines as every kind posts, or "balance", one amount drawn from a balance
// account against the control account, with no lines. A request with line content makes a
// document; creation takes anything else as a balance, a replacement only when it names the
// amount or the account, else the stored mode.
struct DocumentModes {
    std::string_view column;          // "refund_mode"
    std::string_view amount_field;    // "refund_amount": a positive decimal
    std::string_view account_column;  // "refund_account_id": NULL in document mode
    DefaultAccount account;           // the balance account when none is named
    // A balance account that is the control account is refused at the control field with
    // "{PREFIX}_{conflict_code}": the document would offset itself.
    std::string_view conflict_code;
    std::string_view conflict_message;
    // A replacement's refusals of a switch of mode without what the new mode needs; "{}"
    // is the kind's word.
    std::string_view amount_required;
    std::string_view lines_required;
    // The kind's entry lines in either mode, its business lines marked; `layout.balance` is
    // set in balance mode.
    DocumentEntryLines (*entry_lines)(const PostedDocumentKind& kind, const DocumentEntryLayout& layout,
                                      const std::vector<DocumentInputLine>& lines, const DocumentStockPlan& stock);
    // Refuses a balance the party does not hold; `document_id` is the document being
    // replaced, whose own draw is given back first; `places` are the document's money's.
    // None: any balance is drawn.
    void (*ensure_balance_held)(db::Connection& conn, std::string_view book_id, const std::string& party_id,
                                const std::string& currency, const Decimal& amount, std::uint32_t places,
                                const std::optional<std::string>& document_id) = nullptr;
};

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

    // Optional members; kinds without them leave them empty.
    // `read` without the document's "lines", which go to `lines` as `read` reads them: a
    // created document is answered without a tree of its lines. With a `written_entry_id`,
    // `lines` holds on the call the lines of that entry as `read` would read them (just
    // written), taken instead of read again when the document is on that entry. None: `read`.
    nlohmann::json (*read_apart_from_lines)(db::Connection& conn, std::string_view book_id, std::string_view id,
                                            std::vector<DocumentInputLine>& lines,
                                            std::string_view written_entry_id) = nullptr;
    // The audit entity and source-line owner when they differ from `word`.
    std::string_view entity{};
    // The entry's source_ref prefix when it differs from `source_type`.
    std::string_view source_ref_prefix{};
    // Kinds without an amount due (purchase receipts) neither check nor store one, and
    // take their default status at creation and reopen.
    bool has_amount_due = true;
    // Whether creation merges the party's document defaults into the request.
    bool party_defaults = true;
    // The rate column, for kinds that store the document's exchange rate.
    std::string_view rate_column{};
    // The document-level default business account; none resolves `business_account`
    // as a typed account.
    std::string (*resolve_business_account)(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                            const std::optional<std::string>& reference,
                                            std::string_view field) = nullptr;
    // Checks of the resolved lines before anything is planned.
    void (*check_lines)(const std::vector<DocumentInputLine>& lines) = nullptr;
    // A refusal of :void beyond the shared ones, after the already-void check.
    void (*guard_void)(const nlohmann::json& document) = nullptr;
    // Linked documents (a bill's purchase receipts): the request key and document member,
    // the row column holding them as a compact JSON array, the cover of the lines, and the
    // links made to follow the list (those no longer listed let go, the listed ones linked).
    std::string_view linked_field{};
    std::string_view linked_column{};
    DocumentLineCover (*cover_lines)(db::Connection& conn, const DocumentCoverRequest& request) = nullptr;
    void (*sync_links)(db::Connection& conn, std::string_view book_id, std::string_view document_id,
                       const std::vector<std::string>& previous, const std::vector<std::string>& next) = nullptr;
    // Documents paid on the spot (expenses, sales receipts; no amount due): their control
    // account is the money account, they are cancelled rather than voided, and a
    // replacement takes party, dates, currency and money account from the request or the
    // stored document, the posting date defaulting to the document date.
    bool paid_at_once = false;
    // The control line after the business and tax lines instead of first.
    bool control_line_last = false;
    // Creation checks the posting date before it plans the stock (a kind without linked
    // documents otherwise plans first, so a stock refusal comes first).
    bool dates_before_stock = false;
    std::string_view cancel_action = "void";     // or "cancel": audit action, reason verb
    std::string_view cancelled_word = "voided";  // or "cancelled": "must be posted before it can be ..."
    // The control account from the request's reference (none when not given); none
    // resolves `control_account` as a typed account.
    std::string (*resolve_control_account)(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                           const std::optional<std::string>& reference,
                                           std::string_view field) = nullptr;
    // Without an amount due, the amount column a void sets to zero at the document's places
    // ("unapplied_amount").
    std::string_view cleared_amount_column{};
    // Refuses an action ("void", "cancel", "reopen", "replace") while something outside the
    // document blocks it; runs right after the document is read. None: nothing blocks.
    void (*guard_action)(db::Connection& conn, std::string_view book_id, std::string_view document_id,
                         std::string_view action) = nullptr;
    // Writes the row of a reopened document now carried by entry_id. None: the document's
    // lines and stock are posted again with the full gross due.
    void (*reopen_row)(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                       const nlohmann::json& document, std::string_view former_entry_id, std::string_view entry_id,
                       std::string_view posting_date) = nullptr;
    // The two modes of a kind that may post without lines (refunds); none: always lines.
    const DocumentModes* modes = nullptr;
    // Whether its writers keep each document's search text (posted_documents/document_search_text.h).
    bool keeps_search_text = false;
    // The row's account columns whose blank value its completed form infers from the entry's
    // lines and the accounts: a document with one of them blank keeps no search text.
    std::span<const std::string_view> inferred_account_columns = {};
};

// The statuses of a document paid at once.
inline constexpr std::string_view kPaidAtOnceStatuses[] = {"posted", "cancelled"};

// What a kind paid at once (sales receipts, refunds) shares with the others of its party's
// side: no amount due, "posted" until "cancelled", the operating cash account as its money
// account, and the party's lines: a customer's sales to revenue, a vendor's purchases to
// operating expense. The kind sets its words, storage, sides and hooks over it.
constexpr PostedDocumentKind paid_at_once_document_kind(PartyKind party) {
    const bool customer = party == PartyKind::customer;
    PostedDocumentKind kind{};
    kind.party = party;
    kind.party_column = customer ? "customer_id" : "vendor_id";
    kind.direction = customer ? "sales" : "purchase";
    kind.line_accounts = customer ? &kSalesDocumentAccounts : &kPurchaseDocumentAccounts;
    kind.control_account = kOperatingCashAccount;
    kind.business_account = customer ? kRevenueAccount : kOperatingExpenseAccount;
    kind.business_field = customer ? "revenue_account_id" : "expense_account_id";
    kind.statuses = kPaidAtOnceStatuses;
    kind.default_status = "posted";
    kind.void_status = "cancelled";
    kind.reopen_status = "posted";
    kind.has_amount_due = false;
    kind.paid_at_once = true;
    kind.cancel_action = "cancel";
    kind.cancelled_word = "cancelled";
    return kind;
}

// The audit entity type and source-line owner kind of the kind's documents.
std::string_view document_entity(const PostedDocumentKind& kind);
// The ids the document lists under the kind's linked field (strings only).
std::vector<std::string> document_linked_ids(const PostedDocumentKind& kind, const nlohmann::json& document);

// "{prefix}_{suffix}", e.g. "INVOICE_ALREADY_VOID".
std::string document_code(const PostedDocumentKind& kind, std::string_view suffix);
// The number of a document JSON: its number column when a string, else its id.
std::string document_display_number(const PostedDocumentKind& kind, const nlohmann::json& document);
// "{title} {number}" and the like: the pattern's "{}" filled with the number.
std::string fill_number(std::string_view pattern, std::string_view number);
// The member when it is a string, else none.
std::optional<std::string> document_string(const nlohmann::json& document, std::string_view key);
// The member read as money (0 when not a string), "invalid decimal" at the key.
Decimal document_money(const nlohmann::json& document, std::string_view key, std::string_view field_path);
// The member read as money and settled at `places`, those of the document's currency in its
// book: a document an earlier build kept with more places (13579.50 yen, whose entry posted
// 13,580) is paid, credited and summed at what its currency has.
Decimal document_money_at(const nlohmann::json& document, std::string_view key, std::string_view field_path,
                          std::uint32_t places);
// The places of a stored document's money: those its amount_total is written with.
std::uint32_t document_money_places(const nlohmann::json& document);
// The places of a document's money in this currency under this policy: the book's scale in
// its functional currency, else the currency's own minor units.
std::uint32_t document_currency_places(const PolicyInfo& policy, std::string_view currency);

}  // namespace corvane
