/*
 * Settles which account a posted document or its correction uses, and what a replacement falls
 * back to when the request leaves a value out. For a control account under correction the sources
 * run from the nearest to the most general: the request's reference, the document's own column,
 * the lines of its journal entry, then the kind's default. The functions that read the stored
 * document answer none when they find nothing, so that the next source can be tried. The caller
 * looks up the document's account first and hands it to resolve_correction_control_account, which
 * checks the request against it.
 */
#include "routes/native_v1/posted_documents/document_accounts.h"

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/items_and_inventory/document_item_defaults.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

std::optional<std::string> infer_entry_account_id(db::Connection& conn, std::string_view book_id,
                                                  std::string_view entry_id, std::string_view account_type,
                                                  std::string_view side) {
    // Amount texts are compared as text, as stored: any amount but zero sorts above '0'.
    static constexpr std::string_view kDebit = R"SQL(
        SELECT DISTINCT a.id FROM journal_lines jl JOIN accounts a ON a.id = jl.account_id
        WHERE jl.entry_id = ?1 AND a.book_id = ?2 AND a.status = 'active' AND a.type = ?3
          AND jl.debit_functional > '0' ORDER BY a.code ASC, a.id ASC)SQL";
    // DISTINCT makes the rows count accounts, not lines: an entry that credits one account with 60
    // and again with 40 gives a single row and so still has one clear answer.
    static constexpr std::string_view kCredit = R"SQL(
        SELECT DISTINCT a.id FROM journal_lines jl JOIN accounts a ON a.id = jl.account_id
        WHERE jl.entry_id = ?1 AND a.book_id = ?2 AND a.status = 'active' AND a.type = ?3
          AND jl.credit_functional > '0' ORDER BY a.code ASC, a.id ASC)SQL";
    try {
        // Only the exact text "credit" picks the credit query; any other side is read as debit.
        db::Statement& rows = conn.cached(side == "credit" ? kCredit : kDebit);
        rows.bind(1, entry_id).bind(2, book_id).bind(3, account_type);
        std::optional<std::string> found;
        int count = 0;
        // Two rows already prove the choice ambiguous, so counting stops there. With accounts A
        // and B, found holds A and count reaches 2, and the return below drops A rather than
        // favour the lower code.
        while (rows.step() && count < 2) {
            if (count++ == 0) found = rows.column_text(0);
        }
        // The statement is cached for reuse, and the loop can leave before the rows run out, so
        // the read is ended here instead of staying open on the connection.
        rows.reset();
        return count == 1 ? found : std::nullopt;
    } catch (const db::DbError& error) {
        // A database failure must not come out as none, which callers take to mean that no single
        // account was found.
        throw internal_db(error);
    }
}

std::optional<std::string> document_account_from_value(db::Connection& conn, std::string_view book_id,
                                                       const nlohmann::json& document, std::string_view column,
                                                       std::string_view account_type, std::string_view side) {
    // A stored account is returned as it stands, without checking its type or status against the
    // accounts table; only the inferred one is held to both.
    if (auto stored = document_string(document, column)) {
        const std::string_view trimmed = trim_white_space(*stored);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Reached when the column is absent or blank. The entry id is trimmed before the lookup
    // because the query matches it exactly.
    if (auto entry = document_string(document, "journal_entry_id")) {
        const std::string_view trimmed = trim_white_space(*entry);
        if (!trimmed.empty()) return infer_entry_account_id(conn, book_id, trimmed, account_type, side);
    }
    return std::nullopt;
}

std::optional<std::string> document_control_account_from_value(db::Connection& conn, std::string_view book_id,
                                                               const PostedDocumentKind& kind,
                                                               const nlohmann::json& document) {
    // The side matters because the entry balances: a kind with control_on_debit finds its control
    // account among the debited lines, and the credited ones are ignored even where their account
    // has the same type.
    return document_account_from_value(conn, book_id, document, kind.control_column, kind.control_account.type,
                                       kind.control_on_debit ? "debit" : "credit");
}

std::string resolve_correction_control_account(db::Connection& conn, std::string_view book_id,
                                               const HeaderList& headers, const PostedDocumentKind& kind,
                                               const nlohmann::json& payload,
                                               const std::optional<std::string>& document_account,
                                               std::string_view mismatch_message) {
    // The reference is resolved before it is compared, so that account id is held against account
    // id. If the document is on A, a reference resolving to A passes and one resolving to B is
    // refused; when no account is known for the document, whatever resolves is accepted.
    if (const std::optional<std::string> reference = optional_string(payload, kind.control_column)) {
        std::string resolved =
            resolve_typed_account(conn, book_id, headers, reference, kind.control_column, kind.control_account);
        if (document_account && *document_account != resolved)
            throw ApiError::validation(std::string(kind.control_column),
                                       document_code(kind, std::string(kind.control_code) + "_ACCOUNT_MISMATCH"),
                                       std::string(mismatch_message));
        return resolved;
    }
    // The document's own account is kept without passing through resolve_typed_account; only a
    // reference or the default does.
    if (document_account) return *document_account;
    return resolve_typed_account(conn, book_id, headers, std::nullopt, kind.control_column, kind.control_account);
}

bool lines_need_document_business_account(db::Connection& conn, std::string_view book_id,
                                          const PostedDocumentKind& kind,
                                          const std::vector<ParsedDocumentInputLine>& lines) {
    // The first line that needs the fallback decides. A line with its own account followed by one
    // whose item gives an account yields false; a further line with neither yields true. No lines
    // at all yield false.
    for (const ParsedDocumentInputLine& line : lines) {
        // A line's own account wins over its item's, so the item is not even looked up.
        if (line.account_id) continue;
        if (!line.item_id) return true;
        std::optional<ResolvedDocumentItemDefaults> item;
        try {
            item = resolve_document_item_defaults(conn, book_id, line.item_id, kind.direction, "item_id");
        } catch (const ApiError&) {
            continue;  // resolving the lines reports it, in line order
        }
        // An item can resolve and still carry no account for the kind's direction; such a line
        // needs the document-level account as much as one without an item.
        if (!item || !item->account_id) return true;
    }
    return false;
}

std::optional<std::string> replace_fallback_description(const std::optional<std::string>& requested,
                                                        const nlohmann::json& document) {
    // Only presence is tested, so an empty description in the request counts as given and replaces
    // the stored one.
    if (requested) return requested;
    if (auto stored = document_string(document, "description")) {
        const std::string_view trimmed = trim_white_space(*stored);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> replace_fallback_reference(const std::optional<std::string>& requested,
                                                      const nlohmann::json& document, std::string_view key) {
    if (requested) return requested;
    return document_string(document, key);
}

std::string resolve_document_business_account(db::Connection& conn, const PostedDocumentKind& kind,
                                              std::string_view book_id, const HeaderList& headers,
                                              const std::optional<std::string>& reference) {
    // When the kind sets its own resolver, that resolver alone decides, and business_account is
    // not consulted here.
    if (kind.resolve_business_account)
        return kind.resolve_business_account(conn, book_id, headers, reference, kind.business_field);
    return resolve_typed_account(conn, book_id, headers, reference, kind.business_field, kind.business_account);
}

std::string resolve_document_control_account(db::Connection& conn, const PostedDocumentKind& kind,
                                             std::string_view book_id, const HeaderList& headers,
                                             const std::optional<std::string>& reference) {
    // This hook applies only here: resolve_correction_control_account goes to
    // resolve_typed_account directly, so a change to a kind's resolver does not reach that path.
    if (kind.resolve_control_account)
        return kind.resolve_control_account(conn, book_id, headers, reference, kind.control_column);
    return resolve_typed_account(conn, book_id, headers, reference, kind.control_column, kind.control_account);
}

std::string replace_fallback_text(const nlohmann::json& document, std::string_view key) {
    // A missing member and a stored empty text come out alike, whereas replace_fallback_reference
    // keeps the two apart.
    return document_string(document, key).value_or("");
}

}  // namespace corvane
