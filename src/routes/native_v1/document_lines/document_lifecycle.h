#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// The small decisions every posted document shares over its life: its number, its
// status from its amounts, what its credit notes have taken, and the copy of its entry
// that a reopen posts. All run on the caller's connection or transaction.

namespace corvane {

// Where a document kind keeps its number and which sequence draws it.
struct DocumentNumbering {
    std::string_view table;
    std::string_view number_column;
    std::string_view doc_type;
    std::string_view default_prefix;
};

inline constexpr DocumentNumbering kInvoiceNumbering{"invoices", "invoice_number", "invoice", "INV"};
inline constexpr DocumentNumbering kBillNumbering{"bills", "bill_number", "bill", "BILL"};
inline constexpr DocumentNumbering kExpenseNumbering{"expenses", "expense_number", "expense", "EXP"};
inline constexpr DocumentNumbering kSalesReceiptNumbering{"sales_receipts", "sales_receipt_number", "sales_receipt",
                                                          "SALE"};
inline constexpr DocumentNumbering kPurchaseReceiptNumbering{"purchase_receipts", "purchase_receipt_number",
                                                             "purchase_receipt", "PRC"};
inline constexpr DocumentNumbering kReceiptNumbering{"receipts", "receipt_number", "receipt", "RCPT"};
inline constexpr DocumentNumbering kPaymentNumbering{"payments", "payment_number", "payment", "PMT"};
inline constexpr DocumentNumbering kCustomerRefundNumbering{"customer_refunds", "customer_refund_number",
                                                            "customer_refund", "CRF"};
inline constexpr DocumentNumbering kVendorRefundNumbering{"vendor_refunds", "vendor_refund_number", "vendor_refund",
                                                          "VRF"};

// The next number of the kind's sequence that no document of the book holds (taken ones
// are skipped for good); after 256 taken numbers, internal "failed to allocate unique
// document number for {doc_type}".
std::string resolve_document_number(db::Connection& conn, std::string_view book_id, const DocumentNumbering& kind);

// Status sequences; callers allow a leading part of one.
inline constexpr std::string_view kInvoiceStatuses[] = {"issued", "open", "overdue", "partial",
                                                        "paid",   "credited", "void"};
inline constexpr std::string_view kBillStatuses[] = {"open", "overdue", "partial", "paid", "credited", "void"};

// An explicit non-blank status (trimmed, lower-cased) must be allowed (400 "invalid
// status" at field_path); without one: "paid" when nothing is due, "partial" when less
// than the total is, else the default.
std::string derive_open_item_status(const Decimal& amount_total, const Decimal& amount_due,
                                    const std::optional<std::string>& explicit_status,
                                    std::span<const std::string_view> allowed, std::string_view default_status,
                                    std::string_view field_path);

// The status after a replace, an unapplication or a reversal. Never fails.
std::string derive_replaced_document_status(std::string_view current_status, const Decimal& amount_total,
                                            const Decimal& amount_due, const Decimal& credit_note_total,
                                            std::string_view default_status);

// "credit-note:{kind}:{number}", kind "invoice" or "bill".
std::string document_credit_note_source_ref(std::string_view kind, std::string_view number);

// One line of a credit-note entry as its credited amount is read.
struct CreditNoteLine {
    std::string account_id;
    std::string account_type;
    std::string report_category;
    std::string debit_source;
    std::string credit_source;
};

// What one line of a credit note of a document of the kind ("invoice" or "bill") credits
// that document, in source amounts: invoice notes their credits on the control account or
// on a non-tax liability (the excess), bill notes their debits on the control account or on
// a non-tax asset; zero on every other line. 400 "invalid decimal" at "credit_source" or
// "debit_source".
Decimal credit_note_line_credited_amount(std::string_view kind, std::string_view control_account_id,
                                         const CreditNoteLine& line);

// What the posted credit notes of the source ref have credited, in source amounts, at the
// places the journal keeps them: per note only its counterparty side, the lines on the credited document's
// control account plus its excess (invoice notes: credits, excess on a non-tax liability;
// bill notes: debits, excess on a non-tax asset). A stock return or a note in another
// currency's functional amounts therefore never counts.
Decimal load_document_credit_note_total(db::Connection& conn, std::string_view book_id,
                                        std::string_view credit_note_source_ref,
                                        std::string_view control_account_id);

// amount - credited, never below 0.
Decimal remaining_document_credit_capacity(db::Connection& conn, std::string_view book_id,
                                           std::string_view credit_note_source_ref,
                                           std::string_view control_account_id, const Decimal& amount);

// 400 "cannot be negative" below 0, "cannot exceed amount_total" above the total, at field_path.
void validate_remaining_balance(const Decimal& total, const Decimal& remaining, std::string_view field_path);

// Posts a copy of the entry on `posting_date` with source_ref "{prefix}:{old ref}", the
// old source type (or "manual"), the given description, the same attachments, and its
// lines' source amounts, rates, tax codes with their overrides, ratios and details, and
// dimensions, then `extra_lines` numbered on after them. The new entry as JSON.
nlohmann::json clone_posted_document_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                           std::string_view posting_date, std::string_view reference_prefix,
                                           std::string_view description, const HeaderList& headers,
                                           std::vector<nlohmann::json> extra_lines = {});

// The attachment ids of a replacement entry: the payload's member when it has one,
// else the current entry's (null when it has none).
nlohmann::json replacement_attachment_ids(const nlohmann::json& payload, const nlohmann::json& current_entry);

// The id of the invoice ("invoice") or bill ("bill") with exactly this number, or none.
std::optional<std::string> find_credited_document_id(db::Connection& conn, std::string_view book_id,
                                                     std::string_view kind, std::string_view number);

}  // namespace corvane
