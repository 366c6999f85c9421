#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The business account of a document line: which accounts a document family may post
// its lines to, the resolution of a line's account reference, and the inference of a
// posted document's business account from its entry.

namespace corvane {

// The account rules of one document family.
struct DocumentAccountRules {
    std::vector<std::string_view> allowed_types;  // in message order
    bool allow_tax_accounts = false;
    // Whether a line without a tax code takes its item's default one. Goods received ahead
    // of the supplier's tax document carry no tax, whatever the item's bills default to.
    bool item_tax_defaults = true;

    // "sales" when revenue accounts are allowed, else "purchase".
    std::string_view direction() const;
    // The allowed types joined with " or ".
    std::string types_text() const;
};

// Invoices, sales receipts, customer refunds, sales templates.
extern const DocumentAccountRules kSalesDocumentAccounts;
// Bills, vendor refunds, purchase templates, an item's purchase account.
extern const DocumentAccountRules kPurchaseDocumentAccounts;
// Expenses, which may also post to liability, equity and tax accounts.
extern const DocumentAccountRules kExpenseDocumentAccounts;
// Purchase receipts.
extern const DocumentAccountRules kPurchaseReceiptAccounts;

// Tax payable or receivable (trimmed, ASCII case ignored, "_" or "-").
bool is_tax_control_report_category(std::string_view report_category);

// The account (its JSON) must be active, of an allowed type, no statement account and,
// unless allowed, no tax control account: 400 "ACCOUNT_INACTIVE" / "ACCOUNT_TYPE_MISMATCH"
// at field_path.
void validate_document_business_account(const nlohmann::json& account, std::string_view field_path,
                                        const DocumentAccountRules& rules);

// The reference (id, code or name; 400 "ACCOUNT_NOT_FOUND" "{path} must reference an
// existing account" when it names nothing) or, without one, the default account (404 when
// not in the book; 400 "ACCOUNT_REQUIRED" without either), validated for the family.
std::string resolve_document_business_account_reference(db::Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& reference,
                                                        const std::optional<std::string>& default_account_id,
                                                        std::string_view field_path,
                                                        const DocumentAccountRules& rules);

// As above without a default: no reference gives none.
std::optional<std::string> resolve_optional_document_business_account_reference(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& reference,
    std::string_view field_path, const DocumentAccountRules& rules);

// The one active account of an allowed type (cash assets, inventory accounts and the
// accounts of receivables, payables, deposits, advances and receipts clearing left out;
// tax control accounts only when nothing else is left and they are allowed) on the
// entry's lines. None: 409
// "DOCUMENT_ACCOUNT_MISSING"; several: 409 "DOCUMENT_ACCOUNT_AMBIGUOUS"; `label` names
// the document-level field in both messages.
std::string load_document_primary_business_account_id_for_entry(db::Connection& conn, std::string_view book_id,
                                                                std::string_view entry_id, std::string_view label,
                                                                const DocumentAccountRules& rules);

}  // namespace corvane
