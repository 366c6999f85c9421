/*
 * Decides whether a document of a kind with modes posts lines or a single balance, and works out
 * that balance's amount and account. Line content in the request outranks everything else.
 * Creation gets its answer in one call, while a replacement settles its mode first and then either
 * reads a balance or checks that there are lines to reload. Both balance paths end in the same
 * account check. Apart from the test of whether a document posts lines, the functions expect a
 * kind that has modes.
 */
#include "routes/native_v1/posted_documents/document_modes.h"

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace posted_document_modes {

// The balance account may not be the control account, or the document would offset itself.
std::string resolve_balance_account(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    const HeaderList& headers, const std::optional<std::string>& reference,
                                    std::string_view control_account_id) {
    const DocumentModes& modes = *kind.modes;
    std::string account_id =
        resolve_typed_account(conn, book_id, headers, reference, modes.account_column, modes.account);
    // Comparing the resolved id covers a named, a stored and a default account alike.
    if (account_id == control_account_id)
        throw ApiError::validation(std::string(kind.control_column), document_code(kind, modes.conflict_code),
                                   std::string(modes.conflict_message));
    return account_id;
}

}  // namespace posted_document_modes

// A kind without modes answers before `modes` is dereferenced. A stored document with no mode text
// compares unequal to "document" and so does not post lines.
bool document_posts_lines(const PostedDocumentKind& kind, const nlohmann::json& document) {
    return !kind.modes || document_string(document, kind.modes->column) == std::string(kDocumentMode);
}

std::optional<DocumentBalance> creation_balance(db::Connection& conn, const PostedDocumentKind& kind,
                                                std::string_view book_id, const HeaderList& headers,
                                                const nlohmann::json& payload, std::string_view control_account_id,
                                                std::uint32_t places) {
    if (payload_has_document_line_content(payload)) return std::nullopt;
    const DocumentModes& modes = *kind.modes;
    DocumentBalance balance;
    // The amount is read before the account, so a request wrong in both is refused for its amount.
    balance.amount = required_decimal_positive(payload, modes.amount_field, places);
    balance.account_id = posted_document_modes::resolve_balance_account(
        conn, kind, book_id, headers, optional_string(payload, modes.account_column), control_account_id);
    return balance;
}

std::string replacement_mode(const PostedDocumentKind& kind, const nlohmann::json& payload,
                             const nlohmann::json& stored) {
    const DocumentModes& modes = *kind.modes;
    if (payload_has_document_line_content(payload)) return std::string(kDocumentMode);
    // Only the presence of a field counts here, so a malformed amount still selects balance mode
    // and is judged when the balance is read, instead of quietly falling back to the stored mode.
    const bool names_balance =
        payload_field(payload, modes.amount_field) != nullptr || payload_field(payload, modes.account_column) != nullptr;
    if (names_balance) return std::string(kBalanceMode);
    return document_string(stored, modes.column).value_or(std::string(kDocumentMode));
}

DocumentBalance replacement_balance(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    const HeaderList& headers, const nlohmann::json& payload,
                                    const nlohmann::json& stored, std::string_view control_account_id,
                                    std::uint32_t places) {
    const DocumentModes& modes = *kind.modes;
    DocumentBalance balance;
    // The stored total stands in only when the document was already a balance. For example, a
    // stored balance of 50.00 and a request naming just another account give 50.00 on the new
    // account, while the same request against a document stored with lines is refused for want of
    // an amount.
    if (payload_field(payload, modes.amount_field) != nullptr)
        balance.amount = required_decimal_positive(payload, modes.amount_field, places);
    else if (document_string(stored, modes.column) == std::string(kBalanceMode))
        balance.amount = document_money(stored, "amount_total", "amount_total");
    else
        throw validation_failed(fill_number(modes.amount_required, kind.word), std::string(modes.amount_field));
    // A stored account goes through the same check as a named one, so a replacement that moves the
    // control account onto the stored balance account is refused.
    balance.account_id = posted_document_modes::resolve_balance_account(
        conn, kind, book_id, headers,
        replace_fallback_reference(optional_string(payload, modes.account_column), stored, modes.account_column),
        control_account_id);
    return balance;
}

// Using `kind.modes` inside the branch needs no null test, because a kind without modes always
// posts lines and never gets here.
void ensure_lines_to_reload(const PostedDocumentKind& kind, const nlohmann::json& stored) {
    if (!document_posts_lines(kind, stored))
        throw validation_failed(fill_number(kind.modes->lines_required, kind.word), "lines");
}

}  // namespace corvane
