/*
 * Posts the mirror of a posted entry and then ties the two together. The target is first checked
 * by a narrow query for status and date, and read in full only once the request has passed. The
 * mirror goes through the ordinary entry writer, and its new id is what the original is then
 * marked with, so the posting has to come before the mark. Bank matches, search text and audit
 * rows come last because they describe the finished state.
 */
#include "routes/native_v1/journal/entry_reversal.h"

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace {

// What the check keeps of the target: the reference that the reversal's own one is built from, and
// the earliest date the reversal may carry.
struct ReversalTarget {
    std::string source_ref;
    std::string posting_date;
};

// Only a posted entry qualifies: a draft, an entry reversed already and an id of another
// book are all refused alike.
ReversalTarget load_posted_reversal_target(db::Connection& conn, std::string_view book_id,
                                           std::string_view entry_id) {
    std::optional<ReversalTarget> target;
    try {
        auto& select = conn.cached(R"(
            SELECT source_ref, posting_date FROM journal_entries
            WHERE id = ?1 AND book_id = ?2 AND status = 'posted')");
        select.bind(1, entry_id);
        select.bind(2, book_id);
        if (select.step()) target = ReversalTarget{select.column_text(0), select.column_text(1)};
        // The statement is cached on the connection, so it is reset before the result is judged;
        // left mid-row it would keep its read open during the writes that follow.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!target) throw ApiError::bad_request("REVERSAL_NOT_ALLOWED", "only posted, unreversed entries may be reversed");
    return *target;
}

// The update does not test the old status again: it relies on load_posted_reversal_target having
// passed earlier in the same call.
void mark_entry_reversed(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                         const std::string& reversal_id, const std::string& now) {
    try {
        auto& update = conn.cached(R"(
            UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = ?1, updated_at = ?2
            WHERE id = ?3 AND book_id = ?4)");
        update.bind_all(reversal_id, now, entry_id, book_id);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

// Values are copied as they were stored, never computed again, so the mirror cancels the original
// to the last digit. A line with debit_source 100 and credit_source 0 comes out with debit_source
// 0 and credit_source 100, at the same rate and line number.
json build_reversal_lines(const JournalEntry& entry) {
    const json* lines = payload_field(entry, "lines");
    if (!lines || !lines->is_array()) throw ApiError::internal("entry lines missing");
    // Mirrored key <- key of the original line: debit and credit trade places.
    static constexpr std::pair<const char*, const char*> kMirror[] = {
        {"line_no", "line_no"},
        {"account_id", "account_id"},
        {"description", "description"},
        {"source_currency", "source_currency"},
        {"exchange_rate", "exchange_rate"},
        {"debit_source", "credit_source"},
        {"credit_source", "debit_source"},
        {"debit_functional", "credit_functional"},
        {"credit_functional", "debit_functional"},
        {"tax_code_id", "tax_code_id"},
        {"tax_amount_override", "tax_amount_override"},
        {"tax_override_reason", "tax_override_reason"},
        // The tax the line was posted with, not what its code's rules give today: a
        // reversal must cancel exactly that tax (a partly claimable line, a changed rule).
        {"tax_claimable_ratio", "tax_claimable_ratio"},
        {"tax_detail", "tax_detail"},
        {"dimension_json", "dimension_json"},
    };
    json mirrored = json::array();
    for (const json& line : *lines) {
        json out = json::object();
        for (const auto& [key, from] : kMirror) {
            const json* value = payload_field(line, from);
            // A ratio given as null reads as 0 (nothing claimable); a line without one claims all.
            if (std::string_view(key) == "tax_claimable_ratio" && (!value || value->is_null())) continue;
            // A member the line lacks is written as an explicit null, so each mirrored line has
            // the same keys; the ratio is the one exception.
            out[key] = value ? *value : json(nullptr);
        }
        mirrored.push_back(std::move(out));
    }
    return mirrored;
}

JournalEntry reverse_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                           const json& payload, const HeaderList& headers) {
    // Checked before the entry is looked up, so a token without the scope gets the same refusal
    // whatever state the entry is in.
    ensure_scope(conn, headers, Scope::post);
    const ReversalTarget target = load_posted_reversal_target(conn, book_id, entry_id);

    const std::string reversal_date = required_date(payload, "reversal_date");
    // Both texts are YYYY-MM-DD, so byte order is calendar order.
    if (reversal_date < target.posting_date)
        throw ApiError::bad_request("REVERSAL_DATE_INVALID",
                                    "reversal_date cannot be earlier than original posting date " +
                                        target.posting_date);
    // The mirror posts on its own date, so that date's period is the one tested, not the period of
    // the original.
    ensure_posting_period_open(conn, book_id, reversal_date, false);

    const JournalEntry original = get_entry_from_conn(conn, book_id, entry_id);
    json reversal_payload = json::object();
    reversal_payload["transaction_date"] = reversal_date;
    reversal_payload["posting_date"] = reversal_date;
    reversal_payload["source_type"] = "reversal";
    // Prefixes add up: "A-7" becomes "reversal:A-7", and reversing that entry gives
    // "reversal:reversal:A-7".
    reversal_payload["source_ref"] = "reversal:" + target.source_ref;
    reversal_payload["description"] = action_reason(payload, "Reversal of " + std::string(entry_id));
    reversal_payload["lines"] = build_reversal_lines(original);

    const JournalEntry reversal =
        create_posted_entry(conn, book_id, reversal_payload, headers, std::string(entry_id));
    const json* reversal_id = payload_field(reversal, "id");
    if (!reversal_id || !reversal_id->is_string()) throw ApiError::internal("reversal entry id missing");

    mark_entry_reversed(conn, book_id, entry_id, reversal_id->get<std::string>(), now_or_internal());
    clear_bank_line_matches_for_entry(conn, book_id, entry_id, headers);

    // Read again because `original` dates from before the mark; the search text and the audit row
    // should show the reversed status.
    const JournalEntry reversed = get_entry_from_conn(conn, book_id, entry_id);
    keep_entry_search_text(conn, reversed);
    write_audit(conn, std::string(book_id), "journal_entry", entry_id, "reverse_source", headers, std::nullopt,
                reversed);
    write_audit(conn, std::string(book_id), "journal_entry", reversal_id->get<std::string>(), "reverse_created",
                headers, std::nullopt, reversal);
    return reversal;
}

}  // namespace corvane
