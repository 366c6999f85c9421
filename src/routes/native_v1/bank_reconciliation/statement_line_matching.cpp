/*
 * Decides whether an account may carry statement lines, how many days may lie between a line and
 * an entry, and whether a set of entries explains a line exactly. A match runs in a fixed order:
 * the line is read, an ignored one is refused, the entries are checked and their signed movements
 * summed, and only an equal sum leads to writes. The links are then replaced, the row is updated,
 * and the audit receives the line before and after. No transaction is opened here, so the caller
 * has to hold one for these writes to stand or fall together.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

ApiError statement_account_required() {
    return ApiError::validation("account_id", "BANK_ACCOUNT_REQUIRED",
                                "account_id must reference an active bank/debit or credit card statement account");
}

}  // namespace

std::optional<std::string> statement_account_query_filter(db::Connection& conn, std::string_view book_id,
                                                          const std::optional<std::string>& account_id) {
    if (!account_id || trim_unicode_view(*account_id).empty()) return std::nullopt;
    std::string id(trim_unicode_view(*account_id));
    bool statement_account = false;
    // An ApiError from the lookup is swallowed and leaves statement_account false, so an unknown
    // account ends in the same validation error as an account of another kind.
    try {
        statement_account = is_statement_account(statement_account_record(conn, book_id, id));
    } catch (const ApiError&) {
    }
    if (!statement_account) throw validation_failed("account_id must reference a statement account", "account_id");
    return id;
}

json statement_account_record(db::Connection& conn, std::string_view book_id, std::string_view account_id) {
    return get_account_columns(conn, book_id, account_id);
}

void ensure_statement_account_record(const json& account) {
    // The kind is tested before the status, so an inactive account of the wrong kind is reported
    // as BANK_ACCOUNT_REQUIRED, not as ACCOUNT_INACTIVE.
    const std::string kind = account_statement_account_kind(account);
    if (kind != "bank_asset" && kind != "credit_card_liability") throw statement_account_required();
    if (string_member_or(account, "status") != "active")
        throw ApiError::validation("account_id", "ACCOUNT_INACTIVE", "account_id must be active");
}

// A debit of 30 with a credit of 100 gives -70 on a bank account and 70 on a card account.
Decimal statement_account_amount_from_source_lines(const json& account, const Decimal& debit, const Decimal& credit) {
    const std::string kind = account_statement_account_kind(account);
    if (kind == "credit_card_liability") return credit - debit;
    if (kind == "bank_asset") return debit - credit;
    throw statement_account_required();
}

std::int64_t bank_line_match_day_delta(std::string_view first, std::string_view second) {
    // Subtracting day numbers takes care of month and year ends: 2024-02-28 and 2024-03-01 are 2
    // days apart.
    const std::int64_t days = days_from_civil(parse_date(first)) - days_from_civil(parse_date(second));
    return days < 0 ? -days : days;
}

void ensure_bank_line_match_window(std::string_view statement_date, std::string_view other_date,
                                   std::string_view field) {
    // The window is inclusive: from 2024-01-01, the 15th passes and the 16th is refused. The
    // message spells out the 14, so it has to change together with kBankLineMatchWindowDays.
    if (bank_line_match_day_delta(statement_date, other_date) > kBankLineMatchWindowDays)
        throw validation_failed(std::string(field) + " must fall within 14 days of the statement_date for automatic matching",
                                std::string(field));
}

std::vector<std::string> bank_line_match_entry_ids_from_payload(const json& payload) {
    std::vector<std::string> ids;
    if (auto id = optional_string(payload, "entry_id")) ids.push_back(std::move(*id));
    // A value of another type than an array adds nothing, so without entry_id the request ends in
    // the "required" error below.
    if (const json* listed = payload_field(payload, "entry_ids"); listed && listed->is_array()) {
        for (const json& element : *listed) {
            // A non-string element becomes an empty view and fails the same check as a blank one.
            const std::string_view text =
                element.is_string() ? trim_white_space(element.get_ref<const std::string&>()) : std::string_view();
            if (text.empty()) throw validation_failed("entry_ids must contain non-empty entry ids", "entry_ids");
            ids.emplace_back(text);
        }
    }
    if (ids.empty()) throw validation_failed("entry_id or entry_ids is required", "entry_id");
    // Repeats must go because matching adds up one movement per id: an entry of 50 named twice
    // would count as 100. First-seen order is kept, so entry_id "b" with entry_ids ["a", "b"]
    // gives b, a.
    std::vector<std::string> distinct;
    for (std::string& id : ids)
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(std::move(id));
    return distinct;
}

// Expects ids as bank_line_match_entry_ids_from_payload returns them, not empty and without
// repeats, since it tests neither. A line that is already matched is not refused; its match is
// replaced.
json match_bank_line_to_entries(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                const std::vector<std::string>& entry_ids, const std::optional<std::string>& note,
                                const HeaderList& headers) {
    const json before = get_bank_line_from_conn(conn, book_id, line_id);
    if (string_member_or(before, "status") == "ignored")
        throw ApiError::bad_request("VALIDATION_FAILED", "ignored lines cannot be matched");
    const std::string id = string_member_or(before, "id");
    const Decimal amount =
        decimal_from_text(string_member_or(before, "amount", "0"), "bank_statement_lines.amount");

    // Only the sum has to agree, so movements of 120 and -20 together explain a line of 100, while
    // 120 alone is a mismatch.
    Decimal movement;
    for (const std::string& entry_id : entry_ids)
        movement += reconcilable_bank_line_entry(conn, book_id, entry_id, string_member_or(before, "account_id"),
                                                 string_member_or(before, "statement_date"),
                                                 string_member_or(before, "currency"), id)
                        .signed_movement;
    // The line and the entries are kept at their book's places: a match is exact.
    if (movement != amount)
        throw ApiError::validation("entry_ids", "ENTRY_AMOUNT_MISMATCH",
                                   "statement lines can only match entry movement with the same signed amount");

    const std::string now = now_or_internal();
    sync_bank_line_match_links(conn, book_id, id, entry_ids, now);
    // The column has room for one id. With several entries it is cleared, and the links alone
    // carry the match.
    const std::optional<std::string> sole_entry =
        entry_ids.size() == 1 ? std::optional<std::string>(entry_ids.front()) : std::nullopt;
    // Clearing exception_kind and reviewed_at lets a reviewed exception be matched without keeping
    // marks of its former state. The note is overwritten even when the request gives none.
    run_cached(conn, R"SQL(
        UPDATE bank_statement_lines
        SET status = 'matched',
            matched_entry_id = ?3,
            exception_kind = NULL,
            note = ?4,
            matched_at = ?5,
            reviewed_at = NULL,
            updated_at = ?5
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, id, sole_entry, note, now);
    // Read again after both writes, so that the reply and the audit show the new links.
    json after = get_bank_line_from_conn(conn, book_id, id);
    write_audit(conn, std::string(book_id), "bank_line", id, "match", headers, before, after);
    return after;
}

std::string bank_line_date_field(const json& payload, std::string_view field, std::string_view fallback) {
    const std::optional<std::string> given = optional_string(payload, field);
    // The fallback passes through the same check as a given value, so a malformed one is also
    // reported at `field`.
    return checked_date(given ? std::string_view(*given) : fallback, field);
}

}  // namespace corvane
