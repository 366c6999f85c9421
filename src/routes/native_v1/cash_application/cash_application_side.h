#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"

// One side of cash application: a cash document (a customer receipt, a vendor payment)
// whose unapplied cash settles counter-documents (invoices, bills) of the same party.
// The apply and unapply flows and the application workspace are written once and read
// only this descriptor; codes, messages, entry layout and record names all come from it.

namespace corvane {

struct PostedDocumentKind;

struct CashApplicationSide {
    // Words of codes, messages, audit rows and entry references.
    std::string_view cash_word;       // "receipt": messages, audit entity, "receipt-application:{id}"
    std::string_view cash_code;       // "RECEIPT": "RECEIPT_APPLY_NOT_ALLOWED"
    std::string_view counter_word;    // "invoice"
    std::string_view counter_plural;  // "invoices"
    std::string_view party_word;      // "customer": "invoice customer does not match the receipt customer"
    std::string_view party_code;      // "CUSTOMER": "CUSTOMER_MISMATCH"
    std::string_view control_code;    // "AR": "RECEIPT_AR_ACCOUNT_MISMATCH", "AR_ACCOUNT_MISMATCH"
    std::string_view control_word;    // "receivables"
    std::string_view unapplied_word;  // "customer deposits"

    // Record keys and storage.
    std::string_view party_key;      // "customer_id", on both documents
    std::string_view cash_number_key;     // "receipt_number"
    std::string_view counter_number_key;  // "invoice_number"
    std::string_view counter_key;    // "invoice_id": request elements, entry refs, ledger column
    std::string_view control_key;    // "ar_account_id": the request's control account reference
    std::string_view cash_table;     // "receipts"
    std::string_view ledger_table;   // "receipt_applications"
    std::string_view ledger_owner;   // "receipt_id"
    std::string_view counter_table;  // "invoices"
    std::string_view refund_table;   // "customer_refunds": balance refunds draw the unapplied account
    DefaultAccount unapplied_account;
    DefaultAccount control_account;

    // Entry layout. Receipts hold unapplied cash on a liability that an application
    // debits; payments on an asset that it credits.
    bool unapplied_debited_on_apply;
    bool apply_total_line_first;     // receipts: the deposits line leads; payments: it closes
    bool apply_policy_on_posting_date;  // receipts: posting date; payments: application date
    std::string_view apply_status_fallback;    // counter status when still due in full after :apply

    // Readers: the document JSON as its own get answers it (the kind's 404 when missing),
    // and the control accounts, stored or inferred from the posted entry.
    nlohmann::json (*read_cash)(db::Connection& conn, std::string_view book_id, std::string_view id);
    nlohmann::json (*read_counter)(db::Connection& conn, std::string_view book_id, std::string_view id);
    std::optional<std::string> (*cash_control_account)(db::Connection& conn, std::string_view book_id,
                                                       const nlohmann::json& cash);
    std::optional<std::string> (*cash_unapplied_account)(db::Connection& conn, std::string_view book_id,
                                                         const nlohmann::json& cash);
    std::optional<std::string> (*counter_control_account)(db::Connection& conn, std::string_view book_id,
                                                          const nlohmann::json& counter);

    // The kinds of both documents, whose search texts an application keeps again.
    const PostedDocumentKind& (*cash_kind)();
    const PostedDocumentKind& (*counter_kind)();
};

}  // namespace corvane
