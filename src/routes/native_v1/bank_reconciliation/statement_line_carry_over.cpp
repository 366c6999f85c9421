/*
 * Decides whether a ledger entry may be matched to a statement line, and uses that decision to
 * move matches from a replaced entry to its successor. The check returns the entry's signed
 * movement on the statement account, and the carry-over adds up these movements and compares them
 * with the line amount. Snapshots must be taken before the old entry is reversed, because the
 * reversal clears the links they record. A line that fits gets new links first, then its matched
 * status, then an audit row.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/books/profile_fields.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace statement_line_carry_over {

// Reports a refusal against the entry_id field as a validation error. Its status is below 500,
// which the carry-over relies on to tell an entry that does not fit from a real failure.
ApiError entry_refusal(std::string code, std::string message) {
    return ApiError::validation("entry_id", std::move(code), std::move(message));
}

std::string text_member(const nlohmann::json& object, std::string_view key) { return string_member_or(object, key); }

// Makes currency codes comparable despite spacing and letter case: " usd" and "USD" both become
// "USD".
std::string folded_currency(std::string_view text) { return ascii_upper(trim_unicode_view(text)); }

}  // namespace statement_line_carry_over

// Runs the checks in a fixed order and throws at the first that fails, so an unposted entry with a
// distant date is reported as not posted. It writes nothing; a current_line_id names the line
// being matched, so that its own match does not count against it.
ReconcilableBankLineEntry reconcilable_bank_line_entry(db::Connection& conn, std::string_view book_id,
                                                       std::string_view entry_id,
                                                       std::string_view statement_account_id,
                                                       std::string_view statement_date, std::string_view line_currency,
                                                       const std::optional<std::string>& current_line_id) {
    using namespace statement_line_carry_over;
    try {
        // Cached: every match and carry-over checks its entries here. Runs only inside a write.
        db::Statement& entry =
            conn.cached("SELECT status, posting_date FROM journal_entries WHERE book_id = ?1 AND id = ?2");
        entry.bind(1, book_id).bind(2, entry_id);
        if (!entry.step()) throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");
        const std::string status = entry.column_text(0);
        const std::string posting_date = entry.column_text(1);
        entry.reset();
        if (status != "posted")
            throw entry_refusal("ENTRY_NOT_POSTED", "statement lines can only match posted ledger entries");
        // The limit is inclusive: a posting date 14 days from the statement date passes, and 15
        // days is refused.
        if (bank_line_match_day_delta(statement_date, posting_date) > kBankLineMatchWindowDays)
            throw entry_refusal("ENTRY_DATE_MISMATCH",
                                "statement lines can only match entries posted within 14 days of the statement date");

        const nlohmann::json account = statement_account_record(conn, book_id, statement_account_id);
        ensure_statement_account_record(account);

        db::Statement& lines = conn.cached(
            "SELECT l.source_currency, l.debit_source, l.credit_source FROM journal_lines l "
            "WHERE l.entry_id = ?1 AND l.account_id = ?2");
        lines.bind(1, entry_id).bind(2, statement_account_id);
        // Kept apart from the sum because an entry can touch the account and still net to zero; a
        // zero movement does not show that the account was absent.
        bool any = false;
        Decimal movement;
        // An entry may have several lines on the same account. Each must be in the statement
        // line's currency, and one that differs refuses the whole entry. Their amounts are netted,
        // so a debit of 100.00 and a credit of 30.00 leave a movement of 70.00 in size, with its
        // sign set by the account.
        while (lines.step()) {
            any = true;
            if (folded_currency(lines.column_text(0)) != folded_currency(line_currency))
                throw entry_refusal("ENTRY_CURRENCY_MISMATCH",
                                    "statement lines can only match entry lines in the same source currency");
            movement += statement_account_amount_from_source_lines(
                account, decimal_from_text(lines.column_text(1), "debit_source"),
                decimal_from_text(lines.column_text(2), "credit_source"));
        }
        lines.reset();
        if (!any)
            throw entry_refusal("ACCOUNT_MISMATCH", "entry_id must include the same statement account as the statement line");

        // The shared FROM fixes ?1 as the book and ?3 as the entry, so the other values must use
        // the remaining numbers. The search is limited to this account, which lets one entry match
        // a line on each of two statement accounts, as a transfer between them needs. With a NULL
        // ?4, every matched line counts.
        db::Statement& duplicates = conn.cached("SELECT COUNT(*) FROM " CORVANE_LINES_NAMING_ENTRY_SQL
                                                "WHERE l.book_id = ?1 AND l.account_id = ?2 AND l.status = 'matched' "
                                                "AND (?4 IS NULL OR l.id != ?4)");
        duplicates.bind(1, book_id).bind(2, statement_account_id).bind(3, entry_id).bind(4, current_line_id);
        const bool already_matched = duplicates.step() && duplicates.column_int64(0) > 0;
        duplicates.reset();
        if (already_matched)
            throw ApiError::conflict("ENTRY_ALREADY_MATCHED",
                                     "the selected entry is already matched to another statement line for this account");
        return ReconcilableBankLineEntry{std::string(entry_id), movement};
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

// Handles each line separately, so one that no longer fits does not stop the rest. Order matters:
// a line rematched early counts as already matched when a later line of the same account is
// checked against the new entry.
void remap_bank_line_matches_after_entry_replacement(db::Connection& conn, std::string_view book_id,
                                                     const std::vector<BankLineMatchSnapshot>& snapshots,
                                                     std::string_view old_entry_id, std::string_view new_entry_id,
                                                     const HeaderList& headers) {
    using namespace statement_line_carry_over;
    for (const BankLineMatchSnapshot& snapshot : snapshots) {
        // Read at this point, not taken from the snapshot, so the audit row starts from the line's
        // state just before the rematch.
        const nlohmann::json before = get_bank_line_from_conn(conn, book_id, snapshot.bank_line_id);
        const std::string account_id = text_member(before, "account_id");
        const std::string statement_date = text_member(before, "statement_date");
        const std::string currency = text_member(before, "currency");
        const Decimal amount =
            decimal_from_text(string_member_or(before, "amount", "0"), "bank_statement_lines.amount");

        // Entries that shared the line with the old one are kept and checked again, since their
        // match was cleared too. Old entry A with B, replaced by C, gives B then C.
        std::vector<std::string> entry_ids;
        for (const std::string& id : snapshot.matched_entry_ids)
            if (id != old_entry_id) entry_ids.push_back(id);
        entry_ids.emplace_back(new_entry_id);

        bool fits = true;
        Decimal movement;
        for (const std::string& id : entry_ids) {
            try {
                movement += reconcilable_bank_line_entry(conn, book_id, id, account_id, statement_date, currency,
                                                         snapshot.bank_line_id)
                                .signed_movement;
            } catch (const ApiError& error) {
                // A refusal leaves the line as the reversal left it; a failure ends the request.
                if (error.status() >= 500) throw;
                fits = false;
                break;
            }
        }
        // Both sides are kept at their book's places: they match only when exactly equal.
        if (!fits || movement != amount) continue;

        const std::string now = now_or_internal();
        sync_bank_line_match_links(conn, book_id, snapshot.bank_line_id, entry_ids, now);
        try {
            // The links alone do not make the line matched, because searches for an entry's lines
            // also require this status. The exception fields are cleared so that the line no
            // longer reads as a reviewed exception.
            db::Statement& update = conn.cached(
                "UPDATE bank_statement_lines SET status = 'matched', matched_entry_id = ?3, exception_kind = NULL, "
                "reviewed_at = NULL, matched_at = ?4, updated_at = ?4 WHERE book_id = ?1 AND id = ?2");
            update.bind(1, book_id).bind(2, snapshot.bank_line_id);
            // A single id is stored on the line itself; with several entries the column is NULL
            // and the links alone name them.
            update.bind(3, entry_ids.size() == 1 ? std::optional(entry_ids.front()) : std::nullopt).bind(4, now);
            update.step();
            update.reset();
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
        const nlohmann::json after = get_bank_line_from_conn(conn, book_id, snapshot.bank_line_id);
        write_audit(conn, std::string(book_id), "bank_line", snapshot.bank_line_id, "rematch", headers, before, after);
    }
}

}  // namespace corvane
