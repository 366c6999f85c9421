/*
 * Decides which account a document line posts to, under the rules of its document family. One path
 * starts from a line's reference or a default, loads the account as JSON, validates it against the
 * rules and hands back its id. The other path starts from a posted entry: it reads the accounts on
 * the entry's lines, drops those the rules or their role exclude, and accepts the result when
 * exactly one is left. Both paths share the same type list and tax test, but the exclusion of cash
 * and subledger accounts belongs to inference alone.
 */
#include "routes/native_v1/document_lines/document_business_accounts.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

// The values are, in order, the allowed types, whether tax accounts are allowed and whether item
// tax defaults apply. Where the third is left out it stays true, so of these four only the
// purchase receipt rules turn item tax off.
const DocumentAccountRules kSalesDocumentAccounts{{"revenue"}, false};
const DocumentAccountRules kPurchaseDocumentAccounts{{"expense", "asset"}, false};
const DocumentAccountRules kExpenseDocumentAccounts{{"expense", "asset", "liability", "equity"}, true};
const DocumentAccountRules kPurchaseReceiptAccounts{{"asset"}, false, false};

// The direction is derived from the type list, so adding "revenue" to a family also switches the
// direction used for its item defaults and tax. The expense rules, with four types and no revenue,
// give "purchase".
std::string_view DocumentAccountRules::direction() const {
    return std::find(allowed_types.begin(), allowed_types.end(), "revenue") != allowed_types.end() ? "sales"
                                                                                                  : "purchase";
}

// The list order is the wording order: {"expense", "asset"} gives "expense or asset". A single
// type comes out alone, without a separator.
std::string DocumentAccountRules::types_text() const {
    std::string text;
    for (size_t i = 0; i < allowed_types.size(); ++i) {
        if (i > 0) text += " or ";
        text += allowed_types[i];
    }
    return text;
}

namespace {

// The comparison is exact, with no trimming or case folding, unlike the report category tests
// below.
bool type_allowed(const DocumentAccountRules& rules, std::string_view type) {
    return std::find(rules.allowed_types.begin(), rules.allowed_types.end(), type) != rules.allowed_types.end();
}

// Whether the account carries a balance that a subledger explains: stock (an inventory
// account) or what parties owe or are owed (receivables, payables, customer deposits,
// vendor advances, a receipts clearing account). Such a balance moves only with its
// subledger, so it is never a document's business account. Only asset and liability
// accounts can be one.
bool is_subledger_account(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                          std::string_view type, std::string_view report_category, std::string_view control_kind) {
    // Leaving here also spares expense, revenue and equity accounts the query over all the
    // document tables.
    if (type != "asset" && type != "liability") return false;
    if (ascii_lower(trim_white_space(report_category)) == "inventory") return true;
    // An empty kind counts the same as "none"; another kind settles the answer from the account
    // row alone.
    if (!control_kind.empty() && control_kind != "none") return true;
    // The last test looks at use rather than at the account's own fields: one item, document or
    // party row that names the account in such a role is enough. EXISTS stops at the first match.
    // A new table with a control account column needs its own branch here, or inference could
    // offer that account as a business account.
    db::Statement& used = conn.cached(R"SQL(
        SELECT EXISTS (
            SELECT 1 FROM items WHERE book_id = ?1 AND inventory_account_id = ?2
            UNION ALL SELECT 1 FROM invoices WHERE book_id = ?1 AND ar_account_id = ?2
            UNION ALL SELECT 1 FROM bills WHERE book_id = ?1 AND ap_account_id = ?2
            UNION ALL SELECT 1 FROM receipts
                      WHERE book_id = ?1 AND (ar_account_id = ?2 OR unapplied_account_id = ?2)
            UNION ALL SELECT 1 FROM payments
                      WHERE book_id = ?1 AND (ap_account_id = ?2 OR unapplied_account_id = ?2)
            UNION ALL SELECT 1 FROM customer_refunds WHERE book_id = ?1 AND refund_account_id = ?2
            UNION ALL SELECT 1 FROM vendor_refunds WHERE book_id = ?1 AND refund_account_id = ?2
            UNION ALL SELECT 1 FROM purchase_receipts WHERE book_id = ?1 AND accrual_account_id = ?2
            UNION ALL SELECT 1 FROM customers
                      WHERE book_id = ?1 AND (default_ar_account_id = ?2 OR default_unapplied_account_id = ?2)
            UNION ALL SELECT 1 FROM vendors
                      WHERE book_id = ?1 AND (default_ap_account_id = ?2 OR default_unapplied_account_id = ?2)))SQL");
    used.bind(1, book_id).bind(2, account_id);
    const bool found = used.step() && used.column_int64(0) != 0;
    // The statement is cached on the connection and runs again for the next candidate, so it is
    // reset once its value is read. SQLite refuses new bindings on a statement that is still
    // mid-step.
    used.reset();
    return found;
}

}  // namespace

// The whole category must match after folding: " Tax-Payable " is one, "tax_payable_other" is not.
bool is_tax_control_report_category(std::string_view report_category) {
    const std::string category = ascii_lower(trim_white_space(report_category));
    return category == "tax_payable" || category == "tax-payable" || category == "tax_receivable" ||
           category == "tax-receivable";
}

void validate_document_business_account(const nlohmann::json& account, std::string_view field_path,
                                        const DocumentAccountRules& rules) {
    // The checks run in a fixed order and the first that fails decides the error, so an inactive
    // account of the wrong type is reported as inactive.
    const std::string path(field_path);
    const nlohmann::json* status = payload_field(account, "status");
    // A status that is missing or not a string counts as inactive.
    if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>() != "active")
        throw ApiError::validation(path, "ACCOUNT_INACTIVE", path + " must reference an active account");
    if (!type_allowed(rules, string_member_or(account, "type")))
        throw ApiError::validation(path, "ACCOUNT_TYPE_MISMATCH",
                                   path + " must reference a " + rules.types_text() + " account");
    // The type test cannot catch these: a statement account may well be an asset, which the
    // purchase rules allow.
    if (account_statement_account_kind(account) != "none")
        throw ApiError::validation(path, "ACCOUNT_TYPE_MISMATCH",
                                   path + " must reference a non-statement business account");
    if (!rules.allow_tax_accounts && is_tax_control_report_category(string_member_or(account, "report_category")))
        throw ApiError::validation(path, "ACCOUNT_TYPE_MISMATCH", path + " must reference a non-tax business account");
}

std::string resolve_document_business_account_reference(db::Connection& conn, std::string_view book_id,
                                                        const std::optional<std::string>& reference,
                                                        const std::optional<std::string>& default_account_id,
                                                        std::string_view field_path,
                                                        const DocumentAccountRules& rules) {
    const std::string path(field_path);
    nlohmann::json account;
    if (reference) {
        // The reference wins over the default even when it names nothing.
        std::optional<nlohmann::json> found = find_account_by_reference(conn, book_id, *reference);
        if (!found) throw ApiError::validation(path, "ACCOUNT_NOT_FOUND", path + " must reference an existing account");
        account = std::move(*found);
    } else if (default_account_id) {
        // The default passes through the same validation below as a reference, so an unsuitable
        // default is refused at the line's field path.
        account = get_account_fields(conn, book_id, *default_account_id);
    } else {
        throw ApiError::validation(path, "ACCOUNT_REQUIRED",
                                   path + " is required when no document-level default account is set");
    }
    validate_document_business_account(account, field_path, rules);
    // The id is taken from the loaded account, so a reference given as a code or name is turned
    // into an id here.
    return string_member_or(account, "id");
}

std::optional<std::string> resolve_optional_document_business_account_reference(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& reference,
    std::string_view field_path, const DocumentAccountRules& rules) {
    if (!reference) return std::nullopt;
    // With a reference present and no default passed, the "ACCOUNT_REQUIRED" branch cannot be
    // reached from here.
    return resolve_document_business_account_reference(conn, book_id, reference, std::nullopt, field_path, rules);
}

std::string load_document_primary_business_account_id_for_entry(db::Connection& conn, std::string_view book_id,
                                                                std::string_view entry_id, std::string_view label,
                                                                const DocumentAccountRules& rules) {
    // The tax flag is kept beside the id because whether tax accounts may stay is known only after
    // all rows are read.
    struct Candidate {
        std::string id;
        bool tax_control;
    };
    std::vector<Candidate> candidates;
    try {
        // DISTINCT covers account columns only, so an account used on three lines of the entry is
        // one row and does not look ambiguous.
        db::Statement rows = conn.prepare(R"SQL(
            SELECT DISTINCT a.id, a.type, a.report_category, a.code, a.name, a.control_account_kind
            FROM journal_lines jl
            JOIN accounts a ON a.id = jl.account_id
            WHERE jl.entry_id = ?1 AND a.book_id = ?2 AND a.status = 'active'
            ORDER BY a.code ASC, a.id ASC)SQL");
        rows.bind(1, entry_id).bind(2, book_id);
        while (rows.step()) {
            const std::string type = rows.column_text(1);
            const std::string category = rows.column_text(2);
            // The cheap type and cash tests come first, so the subledger query runs just for
            // accounts that pass them.
            if (!type_allowed(rules, type)) continue;
            // The document's cash or bank side is never its business account.
            if (type == "asset" && is_cash_account(category)) continue;
            const std::string id = rows.column_text(0);
            if (is_subledger_account(conn, book_id, id, type, category, rows.column_text(5))) continue;
            candidates.push_back({id, is_tax_control_report_category(category)});
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Tax accounts are a last resort. With an expense account and a tax account on the entry, the
    // tax one is dropped and the expense account is the answer. With the tax account alone, the
    // expense rules keep it, while the other families end with no candidate.
    const bool any_business = std::any_of(candidates.begin(), candidates.end(),
                                          [](const Candidate& candidate) { return !candidate.tax_control; });
    if (any_business || !rules.allow_tax_accounts)
        std::erase_if(candidates, [](const Candidate& candidate) { return candidate.tax_control; });

    if (candidates.size() == 1) return candidates.front().id;
    // After the two tests on size, what remains for the final throw is two or more candidates;
    // none is picked by order.
    if (candidates.empty())
        throw ApiError::conflict("DOCUMENT_ACCOUNT_MISSING",
                                 std::string(label) +
                                     " could not be inferred from the original document entry; provide a " +
                                     rules.types_text() + " account explicitly");
    throw ApiError::conflict("DOCUMENT_ACCOUNT_AMBIGUOUS",
                             std::string(label) +
                                 " matches multiple accounts on the original document entry; provide it explicitly");
}

}  // namespace corvane
