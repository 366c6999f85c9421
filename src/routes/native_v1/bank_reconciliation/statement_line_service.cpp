/*
 * Creates statement lines and carries out the review actions on them; matching an existing line is
 * passed on to match_bank_line_to_entries. Both writers settle the request's fields and the status
 * rules before the first write, use one timestamp throughout, then read the line back and audit
 * it. The status governs the optional fields: matched goes with entries and matched_at,
 * reviewed_exception with exception_kind and reviewed_at. A new line is inserted before its links,
 * while a review action first removes the links where its rule says so and then updates the row.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_service.h"

#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace statement_line_service {

std::string line_status(const json& payload) {
    return optional_status(payload, "status", {"unmatched", "matched", "ignored", "reviewed_exception"}, "unmatched");
}

std::string exception_kind_of(const json& payload) {
    return optional_status(payload, "exception_kind",
                           {"reviewed_exception", "timing_difference", "net_settlement_exception",
                            "processor_settlement_exception"},
                           "reviewed_exception");
}

bool has_key(const json& payload, std::string_view key) { return payload_field(payload, key) != nullptr; }

// What one review action asks of the line and writes on it.
struct ReviewRule {
    std::string_view audit_action;
    std::string_view allowed_status;  // empty: any status but the refused one
    std::string_view refused_status;  // empty: none
    // Used only when one of the two status tests fails, so code and message are empty for ignore,
    // which has neither test.
    std::string_view conflict_code;
    std::string_view conflict_message;
    std::string_view new_status;
    // When false, a missing note is accepted, but the stored note is overwritten all the same.
    bool note_required;
    // False for unignore and unreview: the actions that lead to those two statuses have already
    // removed the links, and creation refuses entries for them.
    bool removes_links;
};

// The rules are function-local statics, so the returned reference stays valid after the call.
// ignore accepts a line in any status, a matched one included; review_exception accepts any but an
// ignored one. The other three each start from a single status and lead back to unmatched.
const ReviewRule& review_rule(BankLineReview review) {
    static const ReviewRule kIgnore{"ignore", "", "", "", "", "ignored", true, true};
    static const ReviewRule kReview{"review_exception",
                                    "",
                                    "ignored",
                                    "BANK_LINE_REVIEW_EXCEPTION_NOT_ALLOWED",
                                    "ignored lines must be restored before they can be reviewed as exceptions",
                                    "reviewed_exception",
                                    true,
                                    true};
    static const ReviewRule kUnmatch{"unmatch",
                                     "matched",
                                     "",
                                     "BANK_LINE_UNMATCH_NOT_ALLOWED",
                                     "only matched lines can be restored to unmatched review",
                                     "unmatched",
                                     false,
                                     true};
    static const ReviewRule kUnignore{"unignore", "ignored", "", "BANK_LINE_UNIGNORE_NOT_ALLOWED",
                                      "only ignored lines can be restored", "unmatched", false, false};
    static const ReviewRule kUnreview{"unreview", "reviewed_exception", "", "BANK_LINE_UNREVIEW_NOT_ALLOWED",
                                      "only reviewed exception lines can be restored", "unmatched", false, false};
    switch (review) {
        case BankLineReview::ignore:
            return kIgnore;
        case BankLineReview::review_exception:
            return kReview;
        case BankLineReview::unmatch:
            return kUnmatch;
        case BankLineReview::unignore:
            return kUnignore;
        // Leaves through break so that the function ends in a return whatever value it is given.
        case BankLineReview::unreview:
            break;
    }
    return kUnreview;
}

std::string required_note(const json& payload) {
    // A blank note counts as none and is refused as well.
    if (auto note = optional_string(payload, "note")) return *note;
    throw validation_failed("note is required", "note");
}

}  // namespace statement_line_service

// Checks run from single fields to rules between fields to the entries themselves, and the insert
// comes after all of them. A request with several faults is answered with the first one in this
// order.
json create_bank_line_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                             const json& payload) {
    using namespace statement_line_service;
    const std::string account_id = required_string(payload, "account_id");
    ensure_statement_account_record(statement_account_record(conn, book_id, account_id));
    // Read ahead of the amount because the policy in force on this date helps decide how many
    // decimal places the amount may have.
    const std::string statement_date = required_common_era_date(payload, "statement_date");
    // The line is kept at the places of its currency under the policy of its date, as
    // the entries it matches are; a missing currency is refused in its turn below.
    const std::uint32_t places = cash_money_places(effective_policy_info(conn, book_id, statement_date),
                                                   ascii_upper(optional_string(payload, "currency").value_or("")));
    const Decimal amount = required_decimal_non_zero(payload, "amount", places);
    // A line is matched against ledger amounts; one the ledger cannot hold would only make
    // the sums over the account's lines leave the decimal's range.
    if (amount.abs() > ledger_total_limit()) throw validation_failed("amount exceeds the range of the ledger", "amount");
    const std::string currency = ascii_upper(required_string(payload, "currency"));
    const std::string description = required_string(payload, "description");
    const std::string source = required_string(payload, "source");
    const std::string status = line_status(payload);
    const std::optional<std::string> matched_entry_id = optional_string(payload, "matched_entry_id");

    // matched_entry_id counts only when neither entry_id nor entry_ids is present. With entry_id
    // "a" and matched_entry_id "b", the line is matched to a alone.
    std::vector<std::string> entry_ids;
    if (has_key(payload, "entry_id") || has_key(payload, "entry_ids"))
        entry_ids = bank_line_match_entry_ids_from_payload(payload);
    else if (matched_entry_id)
        entry_ids.push_back(*matched_entry_id);

    std::optional<std::string> exception_kind;
    if (status == "reviewed_exception")
        exception_kind = exception_kind_of(payload);
    // This test and the next two tie the optional fields to the status: matched needs at least one
    // entry, any other status takes none, and exception_kind belongs to reviewed_exception alone.
    if (status == "matched" && entry_ids.empty())
        throw validation_failed("entry_id, entry_ids, or matched_entry_id is required when status is matched",
                                "entry_id");
    if (status != "matched" && (!entry_ids.empty() || matched_entry_id))
        throw validation_failed("entry_id, entry_ids, and matched_entry_id are only allowed when status is matched",
                                "entry_id");
    // The presence of the key is enough to refuse the request; its value is not looked at.
    if (status != "reviewed_exception" && has_key(payload, "exception_kind"))
        throw validation_failed("exception_kind is only allowed when status is reviewed_exception", "exception_kind");

    const std::string now = now_or_internal();
    // Made before the insert because the entry checks below already take the line's id.
    const std::string id = crypto::uuid_v4();
    const bool matched = status == "matched";
    // The entries are checked before the line is written: the stored match names its entry
    // under a foreign key, so an unknown one must be refused here, not by the insert.
    if (matched) {
        // The same exact test as in match_bank_line_to_entries, but on the request's values, since
        // the row does not exist yet. A line of -75 can be explained by movements of -50 and -25,
        // but not by 75.
        Decimal movement;
        for (const std::string& entry_id : entry_ids)
            movement +=
                reconcilable_bank_line_entry(conn, book_id, entry_id, account_id, statement_date, currency, id)
                    .signed_movement;
        if (movement != amount)
            throw ApiError::validation("entry_ids", "ENTRY_AMOUNT_MISMATCH",
                                       "statement lines can only match entry movement with the same signed amount");
    }
    // At most one of the two stamps is set: matched_at for a matched line, reviewed_at for a
    // reviewed exception, and neither for an unmatched or ignored one.
    const std::optional<std::string> stamp_if_matched = matched ? std::optional(now) : std::nullopt;
    const std::optional<std::string> stamp_if_reviewed = exception_kind ? std::optional(now) : std::nullopt;
    const std::optional<std::string> sole_entry =
        matched && entry_ids.size() == 1 ? std::optional(entry_ids.front()) : std::nullopt;
    // The values are bound by position, so their order must follow the column list. The last two
    // are both `now`, which makes created_at and updated_at equal on a new line.
    run_cached(conn, R"SQL(
        INSERT INTO bank_statement_lines (
            id, book_id, account_id, statement_date, amount, currency, description, source, reference, status,
            matched_entry_id, exception_kind, note, matched_at, reviewed_at, created_at, updated_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))SQL",
               id, book_id, account_id, statement_date, money_text(amount, places), currency,
               description, source, optional_string(payload, "reference"), status, sole_entry, exception_kind,
               optional_string(payload, "note"), stamp_if_matched, stamp_if_reviewed, now, now);

    // Follows the insert because the links refer to the line by its id.
    if (matched) sync_bank_line_match_links(conn, book_id, id, entry_ids, now);

    // Read after the links are written, so the reply and the audit already carry the matched
    // entries.
    json line = get_bank_line_from_conn(conn, book_id, id);
    write_audit(conn, std::string(book_id), "bank_line", id, "create", headers, std::nullopt, line);
    return line;
}

json match_bank_line_from_payload(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                  const HeaderList& headers, const json& payload) {
    // The ids are read before the line is looked up, so a request without them gets the entry_id
    // error even if the line does not exist.
    const std::vector<std::string> entry_ids = bank_line_match_entry_ids_from_payload(payload);
    return match_bank_line_to_entries(conn, book_id, line_id, entry_ids, optional_string(payload, "note"), headers);
}

// One path for all five review actions; what sets them apart comes from ReviewRule, except for the
// exception kind.
json review_bank_line(db::Connection& conn, std::string_view book_id, std::string_view line_id, BankLineReview review,
                      const HeaderList& headers, const json& payload) {
    using namespace statement_line_service;
    const ReviewRule& rule = review_rule(review);
    const json before = get_bank_line_from_conn(conn, book_id, line_id);
    const std::string status = string_member_or(before, "status");
    // An empty rule field switches its test off. unmatch on an ignored line fails the first test,
    // review_exception on an ignored line the second, and ignore passes both. The conflict is
    // raised before the note is looked at, so it wins over a missing note.
    if ((!rule.allowed_status.empty() && status != rule.allowed_status) ||
        (!rule.refused_status.empty() && status == rule.refused_status))
        throw ApiError::conflict(std::string(rule.conflict_code), std::string(rule.conflict_message));

    // The other four actions leave this empty, and the update then clears any kind stored earlier.
    std::optional<std::string> exception_kind;
    if (review == BankLineReview::review_exception)
        exception_kind = exception_kind_of(payload);
    // An optional note that is absent still replaces the stored one: a line ignored with a reason
    // and then restored without a note loses that reason.
    const std::optional<std::string> note =
        rule.note_required ? std::optional(required_note(payload)) : optional_string(payload, "note");

    const std::string id = string_member_or(before, "id");
    const std::string now = now_or_internal();
    // The view is built from links first, so links left behind would make an ignored or unmatched
    // line still show its entries.
    if (rule.removes_links) sync_bank_line_match_links(conn, book_id, id, {}, now);
    const std::optional<std::string> reviewed_at = exception_kind ? std::optional(now) : std::nullopt;
    // matched_entry_id is cleared together with the links. If it stayed, the fallback in
    // get_bank_line_from_conn would find the entry through it and show the line as matched again.
    run_cached(conn, R"SQL(
        UPDATE bank_statement_lines
        SET status = ?3,
            matched_entry_id = NULL,
            exception_kind = ?4,
            note = ?5,
            matched_at = NULL,
            reviewed_at = ?6,
            updated_at = ?7
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, id, rule.new_status, exception_kind, note, reviewed_at, now);
    json after = get_bank_line_from_conn(conn, book_id, id);
    // `before` was read ahead of the link removal, so the audit still names the entries that an
    // unmatch or ignore took away.
    write_audit(conn, std::string(book_id), "bank_line", id, rule.audit_action, headers, before, after);
    return after;
}

}  // namespace corvane
