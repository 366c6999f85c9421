/*
 * Answers the questions that actions on a cash document share: which status its amounts give, how
 * a posted entry moved an account, what is still applied per counter-document, and whether an
 * action may go ahead. The readers work from journal lines and ledger rows on the caller's
 * connection and keep no state of their own. The two ensure functions return nothing and stop the
 * action by throwing, so they must run before the writes they protect. Only the reopening function
 * writes, and it takes its status from the same derivation as the others.
 */
#include "routes/native_v1/cash_application/cash_application_support.h"

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "decimal/money.h"
#include "text/ascii.h"

namespace corvane {

std::uint32_t cash_money_places(const PolicyInfo& policy, std::string_view currency) {
    return document_currency_places(policy, currency);
}

// A status given explicitly wins and is not compared with the amounts. Otherwise the unapplied
// amount decides: with a total of 100, unapplied 100 gives "unapplied", 40 gives "partial" and 0
// gives "applied".
std::string derive_cash_application_status(const Decimal& amount_total, const Decimal& unapplied_amount,
                                           const std::optional<std::string>& explicit_status,
                                           std::string_view field_path) {
    // A blank status counts as none given, so it falls through to the amounts instead of failing
    // as invalid.
    if (explicit_status && !trim_white_space(*explicit_status).empty()) {
        const std::optional<std::string> status = folded_choice(explicit_status);
        for (std::string_view allowed : {"void", "partial", "applied", "unapplied"})
            if (status == allowed) return *status;
        throw validation_failed("invalid status", std::string(field_path));
    }
    // Zero is tested before the comparison with the total, so a document whose total is itself 0
    // is "applied", not "unapplied".
    if (unapplied_amount.is_zero()) return "applied";
    if (unapplied_amount >= amount_total) return "unapplied";
    return "partial";
}

// The net is debits minus credits in functional currency, so a credit balance comes out negative.
// Lines of debit 100 and credit 30 on the account give 70.
Decimal load_entry_account_functional_net(db::Connection& conn, std::string_view entry_id,
                                          std::string_view account_id) {
    const auto lines = read_cached_rows<std::pair<std::string, std::string>>(
        conn,
        "SELECT debit_functional, credit_functional FROM journal_lines WHERE entry_id = ?1 AND account_id = ?2"
        " ORDER BY line_no ASC",
        [](const db::Statement& row) { return std::pair(row.column_text(0), row.column_text(1)); }, entry_id,
        account_id);
    // An account missing from the entry is a conflict, which keeps it apart from an account whose
    // lines cancel out to a net of 0.
    if (lines.empty())
        throw ApiError::conflict("SOURCE_ENTRY_ACCOUNT_NOT_FOUND",
                                 "source document account could not be resolved from the posted entry");
    Decimal net;
    for (const auto& [debit, credit] : lines)
        net += decimal_from_text(debit, "debit_functional") - decimal_from_text(credit, "credit_functional");
    return net;
}

// Folds the dimension links of the account's lines into one list, merging in line_no order so that
// the result is repeatable. Unlike the net above, an account without lines is no error here and
// gives an empty list.
std::vector<nlohmann::json> load_entry_account_dimensions(db::Connection& conn, std::string_view entry_id,
                                                          std::string_view account_id) {
    DimensionLinkList merged;
    for (const DimensionLinkList& links : read_cached_rows<DimensionLinkList>(
             conn, "SELECT dimension_json FROM journal_lines WHERE entry_id = ?1 AND account_id = ?2 ORDER BY line_no ASC",
             [](const db::Statement& row) { return extract_dimensions_from_text(row.column_optional_text(0)); },
             entry_id, account_id))
        merged = merge_dimension_link_arrays(merged, links);
    return merged;
}

// Sums the signed ledger rows of one owner per key: rows of 100 and -40 leave 60. The map hands
// the keys back in ascending order, whatever order the rows were read in.
std::map<std::string, Decimal> load_net_application_amounts(db::Connection& conn, std::string_view table,
                                                            std::string_view owner_column,
                                                            std::string_view key_column, std::string_view owner_id) {
    // Table and column names cannot be bound as parameters, so they are quoted into the text; the
    // owner id is a value and is bound.
    const std::string sql = "SELECT " + quote_sql_identifier(key_column) + ", amount_applied FROM " +
                            quote_sql_identifier(table) + " WHERE " + quote_sql_identifier(owner_column) + " = ?1";
    std::map<std::string, Decimal> net;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind(1, owner_id);
        while (select.step()) net[select.column_text(0)] += decimal_from_text(select.column_text(1), "amount_applied");
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Every row is kept at its document's places, so their sums need no rounding.
    std::erase_if(net, [](const auto& entry) { return entry.second.is_zero(); });
    // Only zero nets were dropped, so a key applied and fully taken back is absent, while a
    // negative net would still be here. Callers that want positive nets must test the sign.
    return net;
}

Decimal sum_decimal_amounts(const std::vector<Allocation>& allocations) {
    Decimal total;
    for (const Allocation& allocation : allocations) total += allocation.amount;
    return total;
}

// A requested account is returned as it came, without trimming. The stored one is trimmed, and a
// blank one counts as no account.
std::optional<std::string> replace_fallback_deposit_account(const std::optional<std::string>& requested,
                                                            const nlohmann::json& document) {
    if (requested) return requested;
    const std::optional<std::string> stored = document_string(document, "deposit_account");
    if (!stored) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*stored);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> replace_fallback_ar_account(const std::optional<std::string>& requested,
                                                       const nlohmann::json& document) {
    return requested ? requested : document_string(document, "ar_account_id");
}

std::optional<std::string> replace_fallback_unapplied_account(const std::optional<std::string>& requested,
                                                              const nlohmann::json& document) {
    return requested ? requested : document_string(document, "unapplied_account_id");
}

void ensure_cash_document_action_allowed(db::Connection& conn, std::string_view book_id, std::string_view word,
                                         std::string_view document_id, std::string_view action) {
    // Any action other than the four named here is worded as "replaced".
    const std::string_view done = action == "apply"     ? "applied"
                                  : action == "unapply" ? "unapplied"
                                  : action == "cancel"  ? "cancelled"
                                  : action == "reopen"  ? "reopened"
                                                        : "replaced";
    // The code and the message are both built from the word and the action: "receipt" with
    // "unapply" gives RECEIPT_UNAPPLY_NOT_ALLOWED and "cannot be unapplied".
    ensure_document_without_active_recognition_schedule(
        conn, book_id, word, document_id, ascii_upper(word) + "_" + ascii_upper(action) + "_NOT_ALLOWED",
        std::string(word) + " is linked to an active recognition schedule and cannot be " + std::string(done));
}

// The two amounts must be equal, so even a small applied part raises the caller's conflict. A
// document with a total of 0 and nothing unapplied passes.
void ensure_cash_document_fully_unapplied(const nlohmann::json& document, std::string_view word,
                                          std::string_view code, std::string_view message) {
    const Decimal amount_total = document_money(document, "amount_total", std::string(word) + ".amount_total");
    const Decimal unapplied = document_money(document, "unapplied_amount", std::string(word) + ".unapplied_amount");
    if (unapplied != amount_total)
        throw ApiError::conflict(std::string(code), std::string(message));
}

// Points the row at the given entry and makes its whole total unapplied again. The application
// ledger is not touched here.
void reopen_cash_document_row(db::Connection& conn, std::string_view table, std::string_view book_id,
                              const nlohmann::json& document, std::string_view entry_id) {
    const Decimal amount_total = document_money(document, "amount_total", "amount_total");
    // The table is a fixed text of the caller's kind, never request input.
    run_cached(conn,
               "UPDATE " + quote_sql_identifier(table) +
                   " SET journal_entry_id = ?3, unapplied_amount = ?4, status = ?5, updated_at = ?6 "
                   "WHERE book_id = ?1 AND id = ?2",
               book_id, document_string(document, "id").value_or(""), entry_id,
               document_string(document, "amount_total").value_or(""),
               derive_cash_application_status(amount_total, amount_total, std::nullopt, "status"), now_or_internal());
}

}  // namespace corvane
