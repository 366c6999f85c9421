/*
 * Undoes a posted settlement, either by reversing its journal entry or by reversing it and posting
 * a changed settlement in its place. Both paths load the detail form, insist on status "posted",
 * reverse the entry, update the row, read it back and write an audit record with the before and
 * after forms. Replacement also saves the bank line matches before the reversal and moves them to
 * the new entry afterwards. The steps depend on each other's ids and on one surrounding write, so
 * their order matters.
 */
#include "routes/native_v1/settlements/settlement_corrections.h"

#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_carry_over.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/settlements/settlement_creation.h"
#include "routes/native_v1/settlements/settlement_records.h"

namespace corvane {

using nlohmann::json;

namespace settlement_corrections {

// A posted settlement's detail form and its entry id; 409 with the action's refusal otherwise.
json posted_settlement(db::Connection& conn, std::string_view book_id, std::string_view settlement_id,
                       const char* code, const char* message) {
    json settlement = get_settlement_from_conn(conn, book_id, settlement_id);
    if (string_member_or(settlement, "status") != "posted") throw ApiError::conflict(code, message);
    return settlement;
}

// Reads ids from records the service itself produced, not from the caller's request, which is why
// an absent or non-string id is reported as an internal error and not as a validation refusal.
std::string id_or_internal(const json& object, const char* key, const char* missing) {
    const json* id = payload_field(object, key);
    if (!id || !id->is_string()) throw ApiError::internal(missing);
    return id->get<std::string>();
}

}  // namespace settlement_corrections

// Turns a stored detail form back into a creation payload. The net is carried like the other
// amounts and is not recomputed: with gross 100.00, fee 3.00 and net 97.00 stored, a request
// holding just fee_amount 4.00 merges to a computed net of 96.00 against the carried 97.00, and
// creation refuses it. Such a request has to send net_amount 96.00 as well.
json settlement_replacement_payload(const json& settlement, const json& request, std::string_view settlement_id) {
    // Each pair is the creation key, then the detail-form key it is read from. The names differ
    // for bank_account, read from bank_account_id, and currency, read from source_currency.
    static constexpr std::pair<const char*, const char*> kCarried[] = {
        {"transaction_date", "transaction_date"}, {"posting_date", "posting_date"},
        {"bank_account", "bank_account_id"},     {"currency", "source_currency"},
        {"exchange_rate", "exchange_rate"},      {"gross_amount", "gross_amount"},
        {"tax_amount", "tax_amount"},            {"fee_amount", "fee_amount"},
        {"refund_amount", "refund_amount"},      {"reserve_amount", "reserve_amount"},
        {"net_amount", "net_amount"},            {"gross_account_id", "gross_account_id"},
        {"tax_account_id", "tax_account_id"},    {"fee_account_id", "fee_account_id"},
        {"refund_account_id", "refund_account_id"}, {"reserve_account_id", "reserve_account_id"},
        {"dimensions", "dimensions"},            {"settlement_kind", "settlement_kind"},
        {"party_kind", "party_kind"},            {"party_name", "party_name"},
        {"source_ref", "source_ref"},            {"description", "description"},
        {"attachment_ids", "attachment_ids"},    {"external_doc_ids", "external_doc_ids"},
    };
    json payload = json::object();
    for (const auto& [key, source] : kCarried) {
        auto it = settlement.find(source);
        // A value absent from the detail form becomes an explicit null, so all the carried keys
        // exist before the request is applied.
        payload[key] = it == settlement.end() ? json(nullptr) : *it;
    }
    // Request values replace stored ones whole: an array is not merged, and an explicit null wipes
    // the stored value. Keys outside the table, such as a reason, are copied in too. A request
    // that is not an object changes nothing.
    if (request.is_object())
        for (auto it = request.begin(); it != request.end(); ++it) payload[it.key()] = it.value();
    // Tested after the overlay, so a request that nulls source_ref gets this fallback and not the
    // stored reference.
    if (!payload.contains("source_ref") || payload["source_ref"].is_null())
        payload["source_ref"] = "settlement:" + std::string(settlement_id);
    return payload;
}

json reverse_settlement(db::Connection& conn, std::string_view book_id, std::string_view settlement_id,
                        const HeaderList& headers, const json& payload) {
    using namespace settlement_corrections;
    // Serves as the audit record's before image, so it has to be read ahead of the reversal and
    // the row update.
    const json before = posted_settlement(conn, book_id, settlement_id, "SETTLEMENT_REVERSE_NOT_ALLOWED",
                                          "only posted settlements can be reversed");
    const std::string entry_id = id_or_internal(before, "journal_entry_id", "settlement journal entry id missing");
    const json reversal_input = {
        {"reversal_date", optional_action_date(payload, "reversal_date")},
        {"reason", action_reason(payload, "Reversal of settlement " + std::string(settlement_id))}};
    const json reversal = reverse_entry_with_request_approval(conn, headers, book_id, entry_id, payload, reversal_input);
    // The settlement's entry no longer stands, so statement lines must not stay matched to it. The
    // old entry id is used here, not the id of the reversal.
    clear_bank_line_matches_for_entry(conn, book_id, entry_id, headers);
    const std::string reversal_id = id_or_internal(reversal, "id", "settlement reversal entry id missing");
    // Once the status leaves "posted", a second reversal or a replacement of this settlement is
    // refused by posted_settlement.
    run_cached(conn,
               "UPDATE settlements SET status = 'reversed', reversal_entry_id = ?3, updated_at = ?4 "
               "WHERE book_id = ?1 AND id = ?2",
               book_id, settlement_id, reversal_id, now_or_internal());
    json after = get_settlement_from_conn(conn, book_id, settlement_id);
    write_audit(conn, std::string(book_id), "settlement", settlement_id, "reverse", headers, before, after);
    return after;
}

json replace_settlement(db::Connection& conn, std::string_view book_id, std::string_view settlement_id,
                        const HeaderList& headers, const json& payload) {
    using namespace settlement_corrections;
    const json before = posted_settlement(conn, book_id, settlement_id, "SETTLEMENT_REPLACE_NOT_ALLOWED",
                                          "only posted settlements can be replaced");
    const std::string old_entry_id = id_or_internal(before, "journal_entry_id", "settlement journal entry id missing");
    // Taken before the reversal, which clears the matches.
    const std::vector<BankLineMatchSnapshot> snapshots =
        matched_bank_line_snapshots_for_entry(conn, book_id, old_entry_id);
    // Merged from the form read before the reversal, so the replacement starts from the values as
    // they stood while the settlement was posted.
    const json replacement_payload = settlement_replacement_payload(before, payload, settlement_id);
    // The reversal takes the replacement's posting date, so a posting_date in the request moves
    // both entries together; without one, both use the stored date.
    const json reversal_input = {
        {"reversal_date", replacement_payload.contains("posting_date") ? replacement_payload["posting_date"] : json()},
        {"reason", action_reason(payload, "Replace settlement " + std::string(settlement_id))}};
    // The reversal comes first: a replacement refused below rolls it back with everything else.
    const json reversal =
        reverse_entry_with_request_approval(conn, headers, book_id, old_entry_id, payload, reversal_input);
    // No bank line is passed, even if the old settlement was created from one, so bank account,
    // currency and net come from the merged payload and the new row's bank_line_id is null. The
    // old settlement's id is passed so that creation links the two rows.
    const json replacement = create_settlement_from_payload(conn, book_id, replacement_payload, headers, std::nullopt,
                                                            std::string(settlement_id));
    const std::string replacement_id = id_or_internal(replacement, "id", "replacement settlement id missing");
    const std::string new_entry_id =
        id_or_internal(replacement, "journal_entry_id", "replacement settlement journal entry id missing");
    // Needs the new entry's id, so it can run only after creation; it works from the snapshots
    // because the reversal has already cleared the live matches.
    remap_bank_line_matches_after_entry_replacement(conn, book_id, snapshots, old_entry_id, new_entry_id, headers);
    const std::string reversal_id = id_or_internal(reversal, "id", "settlement reversal entry id missing");
    // Creation has already stored the replacement link on this row. This update writes the same
    // link again together with the status and the reversal entry, which creation leaves alone.
    run_cached(conn,
               "UPDATE settlements SET status = 'replaced', reversal_entry_id = ?3, replacement_settlement_id = ?4, "
               "updated_at = ?5 WHERE book_id = ?1 AND id = ?2",
               book_id, settlement_id, reversal_id, replacement_id, now_or_internal());
    // Both forms are read after the remap and the update, so they show the final links and matched
    // bank lines. The form returned by creation predates the remap.
    json after = get_settlement_from_conn(conn, book_id, settlement_id);
    json replaced = get_settlement_from_conn(conn, book_id, replacement_id);
    // Covers the old settlement; the new one already has its own "create" record from the creation
    // step.
    write_audit(conn, std::string(book_id), "settlement", settlement_id, "replace", headers, before, after);
    return {{"settlement", std::move(after)}, {"replacement_settlement", std::move(replaced)}};
}

}  // namespace corvane
