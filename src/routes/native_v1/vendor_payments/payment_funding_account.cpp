/*
 * Turns an optional account reference into the id of an account that may carry the money side of a
 * posting, and refuses account ids that would make a posting cancel itself. The account is looked
 * up, or the default taken, first; then type, status and tax category are tested in that order, so
 * the first failing test decides the error. The clash check compares ids only, so callers run it
 * after resolving their references.
 */
#include "routes/native_v1/vendor_payments/payment_funding_account.h"

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"

namespace corvane {

namespace payment_funding_account {

std::string account_text(const nlohmann::json& account, const char* key) {
    // A missing key, a null or a non-string value reads as empty text, so an account without a
    // type or status fails the tests below instead of raising a JSON error.
    auto it = account.find(key);
    return it != account.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The rule is appended straight to the field name, so each rule text has to begin with a space.
ApiError funding_refused(std::string_view field, const char* code, std::string_view rule) {
    return ApiError::validation(std::string(field), code, std::string(field) + std::string(rule));
}

}  // namespace payment_funding_account

std::string resolve_payment_funding_account(db::Connection& conn, std::string_view book_id,
                                            const HeaderList& headers,
                                            const std::optional<std::string>& reference,
                                            std::string_view field) {
    using namespace payment_funding_account;
    nlohmann::json account;
    // Only an absent reference selects the default; a given one that matches nothing is an error,
    // not a switch to the default.
    if (reference) {
        auto found = find_account_by_reference(conn, book_id, *reference);
        if (!found) throw funding_refused(field, "ACCOUNT_NOT_FOUND", " must reference an existing account");
        account = std::move(*found);
    } else {
        // The default gets no exemption from the tests below: an inactive one is refused too.
        account = create_default_account(conn, book_id, kOperatingCashAccount, headers);
    }
    const std::string type = account_text(account, "type");
    if (type != "asset" && type != "liability" && type != "equity")
        throw funding_refused(field, "ACCOUNT_TYPE_MISMATCH",
                              " must reference an active asset, liability, or equity funding account");
    if (account_text(account, "status") != "active")
        throw funding_refused(field, "ACCOUNT_INACTIVE", " must reference an active account");
    if (is_tax_control_report_category(account_text(account, "report_category")))
        throw funding_refused(field, "ACCOUNT_TYPE_MISMATCH",
                              " must reference a non-tax balance-sheet funding account");
    return account_text(account, "id");
}

// Example: with one account on both sides, a debit of 100.00 and a credit of 100.00 net to zero
// and the payment leaves no trace in the balances.
void ensure_distinct_payment_settlement_accounts(std::string_view field, std::string_view funding_account_id,
                                                 std::string_view ap_account_id,
                                                 std::string_view unapplied_account_id) {
    using payment_funding_account::funding_refused;
    if (funding_account_id == ap_account_id)
        throw funding_refused(field, "PAYMENT_FUNDING_ACCOUNT_CONFLICT",
                              " must differ from ap_account_id so AP settlement does not self-offset");
    if (funding_account_id == unapplied_account_id)
        throw funding_refused(field, "PAYMENT_FUNDING_ACCOUNT_CONFLICT",
                              " must differ from unapplied_account_id so vendor advances do not self-offset");
}

}  // namespace corvane
