/*
 * Carries out softClose, close and reopen on one period. split_period_target turns the route's
 * target into an id and an action word, and apply_period_action uses that word to pick the row of
 * kActions that names the approval and audit actions. It then consumes the approval, checks the
 * transition, updates the row and writes the audit. Only close goes further: close_period tests
 * drafts, bank lines and the trial balance, and stores a close run. The steps share the caller's
 * transaction, so an error in a late step depends on its rollback to undo the earlier ones.
 */
#include "routes/native_v1/fiscal_periods/period_actions.h"

#include <array>
#include <optional>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/unmatched_lines.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/fiscal_periods/close_run_records.h"
#include "routes/native_v1/fiscal_periods/period_service.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"

namespace corvane {

namespace {

using nlohmann::json;

// One row per action: the suffix is matched against the route target, the word selects the branch
// and the transition rule, and the last two are the names passed to the approval and audit calls.
struct ActionRule {
    std::string_view suffix;
    std::string_view word;
    std::string_view approval_action;
    std::string_view audit_action;
};

// Tested in this order; the id is whatever precedes the suffix.
constexpr std::array<ActionRule, 3> kActions = {{
    {":softClose", "softClose", "period.soft_close", "soft_close"},
    {":close", "close", "period.close", "close"},
    {":reopen", "reopen", "period.reopen", "reopen"},
}};

// Words produced by split_period_target are always in the table, so the throw concerns only a
// PeriodTarget filled in some other way. The returned reference points into the static table and
// stays valid.
const ActionRule& rule_for(std::string_view word) {
    for (const auto& rule : kActions)
        if (rule.word == word) return rule;
    throw ApiError::internal("unknown period action " + std::string(word));
}

// The period comes from the database and not from the client, so an absent or non-string value is
// raised as an internal error with the caller's message.
std::string period_text(const json& period, const char* key, const char* missing) {
    auto it = period.find(key);
    if (it == period.end() || !it->is_string()) throw ApiError::internal(missing);
    return it->get<std::string>();
}

// BETWEEN includes both ends, so a draft posted on the first or last day of the period counts.
std::int64_t draft_entries_between(db::Connection& conn, std::string_view book_id, std::string_view start,
                                   std::string_view end) {
    return count_cached(
        conn, "SELECT COUNT(*) FROM journal_entries WHERE book_id = ?1 AND status = 'draft' AND posting_date BETWEEN ?2 AND ?3",
        book_id, start, end);
}

// Tells an absent checklist from an unusable one. A string, a number, {} and [] are all refused by
// the second test; the items inside are not interpreted.
void ensure_checklist(const json& payload) {
    const json* checklist = payload_field(payload, "checklist");
    if (!checklist) throw validation_failed("checklist is required", "checklist");
    if (!(checklist->is_object() || checklist->is_array()) || checklist->empty())
        throw validation_failed("checklist must be a non-empty object or array", "checklist");
}

// The close checks, in order, then the close run built, the period closed and the run
// stored. Returns the close-run object for the audit row.
json close_period(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                  const std::string& period_id, const json& before, const json& payload, const std::string& now,
                  const std::string& request, const std::string& agent) {
    const std::string start = period_text(before, "start_date", "period start_date is missing");
    const std::string end = period_text(before, "end_date", "period end_date is missing");

    // Drafts are counted within the period's own dates, whereas the bank line check below is given
    // only the end date and so also takes in lines from before the period.
    if (const auto drafts = draft_entries_between(conn, book_id, start, end); drafts > 0)
        throw ApiError::bad_request("VALIDATION_FAILED", "period cannot close while " + std::to_string(drafts) +
                                                             " draft entries remain in the period");
    if (const auto unmatched = unmatched_bank_line_count(conn, book_id, end); unmatched > 0)
        throw ApiError::bad_request("VALIDATION_FAILED", "period cannot close while " + std::to_string(unmatched) +
                                                             " unmatched statement lines remain through " + end);
    ensure_trial_balance_reconciled_as_of(conn, book_id, end);

    // Reason and checklist are read after the ledger checks, so a period that still has drafts
    // reports those even when the checklist is missing too.
    const std::string reason = action_reason(payload, "manual close");
    ensure_checklist(payload);

    // This one object supplies the stored run, the period's closed_by and the audit row, which
    // keeps the three in agreement. The same `now` fills created_at, signed_off_at and the
    // period's closed_at.
    json run = json::object();
    run["book_id"] = std::string(book_id);
    run["checklist"] = *payload_field(payload, "checklist");
    run["created_at"] = now;
    run["id"] = crypto::uuid_v4();
    run["period_id"] = period_id;
    run["reason"] = reason;
    run["signed_off_at"] = now;
    run["signed_off_by"] = actor(headers);
    run["status"] = "completed";

    run_cached(conn, R"(
        UPDATE periods SET status = 'closed', closed_at = ?1, closed_by = ?2, last_request_id = ?3, last_agent_id = ?4
        WHERE id = ?5 AND book_id = ?6)",
               now, run["signed_off_by"].get<std::string>(), request, agent, period_id, book_id);
    insert_close_run(conn, run);
    return run;
}

}  // namespace

// "p1:softClose" gives {"p1", "softClose"}. Matching is case-sensitive and includes the colon, so
// ":close" does not match that target. Just one suffix is removed: "p1:close:reopen" gives the id
// "p1:close" with the action "reopen".
PeriodTarget split_period_target(std::string_view target) {
    for (const auto& rule : kActions)
        if (target.size() >= rule.suffix.size() && target.ends_with(rule.suffix))
            return {std::string(target.substr(0, target.size() - rule.suffix.size())), std::string(rule.word)};
    throw validation_failed("period action suffix is required", "period_target");
}

// Sums from the beginning of the ledger through `as_of`, not just within one period, so an
// imbalance that arose in an earlier period also blocks a later close.
void ensure_trial_balance_reconciled_as_of(db::Connection& conn, std::string_view book_id, std::string_view as_of) {
    ensure_trial_balance_reconciled(sum_account_balances(conn, book_id, LedgerBounds::up_to(as_of), {}), as_of,
                                    finest_book_scale(conn, book_id));
}

json apply_period_action(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                         const PeriodTarget& target, const json& payload) {
    const ActionRule& rule = rule_for(target.action);
    // Must be read before the update: this snapshot supplies the status for the transition rule,
    // the dates for the close checks and the "before" side of the audit row.
    const json before = get_period(conn, book_id, target.period_id);

    // The approval binds the whole body except its own id: reason and checklist included.
    const json approval_payload = payload_without_keys(payload, {"approval_id"});
    // Only close may arrive without an approval_id; it is then left to consume_or_auto_approval.
    // For softClose and reopen a missing id is an error.
    if (rule.word == "close") {
        consume_or_auto_approval(conn, headers, book_id, optional_present_string(payload, "approval_id"),
                                 rule.approval_action, target.period_id, approval_payload);
    } else {
        consume_approval(conn, headers, book_id, required_string(payload, "approval_id"), rule.approval_action,
                         target.period_id, approval_payload);
    }

    const std::string status = period_text(before, "status", "period status is missing");
    // Runs after the approval is consumed but before any update, so the branches below can rely on
    // a permitted starting status, such as "open" for softClose.
    ensure_period_transition_allowed(status, rule.word);

    const std::string now = now_or_internal();
    const std::string request = request_id(headers);
    const std::string agent = agent_id(headers);
    const std::string book(book_id);

    // Filled only by the close branch; its presence later decides whether a second audit row is
    // written.
    std::optional<json> close_run;
    if (rule.word == "softClose") {
        // closed_at and closed_by are left alone: softClose starts only from "open", and reopening
        // has already set both to NULL.
        run_cached(conn,
                   "UPDATE periods SET status = 'soft_closed', last_request_id = ?1, last_agent_id = ?2 "
                   "WHERE id = ?3 AND book_id = ?4",
                   request, agent, target.period_id, book);
    } else if (rule.word == "reopen") {
        // Checked only: the reason reaches the record through the approval's payload.
        required_string(payload, "reason");
        // Clears the closing marks so that an open period shows no closer. Close runs are not
        // touched by this branch and remain as a record of the earlier close.
        run_cached(conn,
                   "UPDATE periods SET status = 'open', closed_at = NULL, closed_by = NULL, last_request_id = ?1, "
                   "last_agent_id = ?2 WHERE id = ?3 AND book_id = ?4",
                   request, agent, target.period_id, book);
    } else {
        close_run = close_period(conn, headers, book_id, target.period_id, before, payload, now, request, agent);
    }

    // Read back rather than patched in memory, so the response and the audit row show what the
    // database now holds.
    json after = get_period(conn, book_id, target.period_id);
    write_audit(conn, book, "period", target.period_id, rule.audit_action, headers, before, after);
    if (close_run)
        write_audit(conn, book, "close_run", (*close_run)["id"].get<std::string>(), "create", headers, std::nullopt,
                    *close_run);
    return after;
}

}  // namespace corvane
