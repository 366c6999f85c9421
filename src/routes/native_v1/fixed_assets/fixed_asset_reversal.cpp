// Undoing an asset's latest event: the journal reverses its entry, and the asset is put
// back by recomputing its status from the stored amounts, not from its history.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/fixed_assets/fixed_asset_records.h"
#include "routes/native_v1/fixed_assets/fixed_asset_service.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace fixed_asset_reversal {

// Takes back one posted event of an asset on the caller's connection. The checks come first, then
// the approval is used, the journal reverses the entry, the asset row is restored and the event is
// marked reversed. The asset and event are loaded before any of this, and those copies supply both
// the arithmetic and the "before" side of the audit rows. Events come off in the reverse of their
// recording order, because each reversal makes the next older posted event the latest.
constexpr std::string_view kNotAllowed = "FIXED_ASSET_REVERSE_NOT_ALLOWED";

Decimal stored_amount(const std::string& text, std::string_view field_path) {
    return decimal_from_text(text, field_path);
}

// The asset's latest posted event must be this one: "latest" is the recording time, then
// the greater id, whatever the events' dates.
void ensure_latest_posted_event(db::Connection& conn, std::string_view book_id, const std::string& asset_id,
                                std::string_view run_id) {
    // Suppose a March run was recorded before an April run. Reversing March is refused while April
    // is posted; once April is reversed, March is the latest posted event and can be reversed in
    // turn.
    const std::optional<std::string> latest = latest_posted_fixed_asset_run_id(conn, book_id, asset_id);
    if (!latest) throw ApiError::conflict(std::string(kNotAllowed), "fixed asset event is not available for reversal");
    if (*latest != run_id)
        throw ApiError::conflict(std::string(kNotAllowed),
                                 "only the latest posted event for a fixed asset can be reversed");
}

// Counts the characters after the point: "120.50" has 6 characters with the point at index 3, so 6
// - 3 - 1 gives 2. A text without a point gives 0.
std::uint32_t stored_places(std::string_view text) {
    const size_t point = text.find('.');
    return static_cast<std::uint32_t>(point == std::string_view::npos ? 0 : text.size() - point - 1);
}

}  // namespace fixed_asset_reversal

json reverse_fixed_asset_run(db::Connection& conn, std::string_view book_id, std::string_view run_id,
                             const HeaderList& headers, const json& payload) {
    namespace rev = fixed_asset_reversal;
    const json run_before = get_fixed_asset_run(conn, book_id, run_id);
    // This also stops a second reversal, since the first one sets the status to "reversed".
    if (string_member_or(run_before, "status") != "posted")
        throw ApiError::conflict(std::string(rev::kNotAllowed), "only posted fixed asset events can be reversed");
    const auto asset_member = run_before.find("asset_id");
    if (asset_member == run_before.end() || !asset_member->is_string())
        throw ApiError::internal("fixed asset id missing");
    const std::string asset_id = asset_member->get<std::string>();
    rev::ensure_latest_posted_event(conn, book_id, asset_id, run_id);
    const FixedAssetRecord asset = get_fixed_asset_record(conn, book_id, asset_id);
    const json asset_before = fixed_asset_to_json(asset);

    const std::string reversal_date = optional_action_date(payload, "reversal_date");
    const std::string posting_date = string_member_or(run_before, "posting_date");
    // A reversal on the posting date itself is allowed. The dates are compared as text, so they
    // need the same fixed-width form.
    if (reversal_date < posting_date)
        throw ApiError::bad_request("REVERSAL_DATE_INVALID",
                                    "reversal_date cannot be earlier than original posting date " + posting_date);
    // The period tested here is that of the reversal date, not that of the original posting.
    ensure_posting_period_open(conn, book_id, reversal_date, false);
    const std::optional<std::string> approval_id = optional_present_string(payload, "approval_id");
    // The approval id is taken out so that the payload given to the approval check is the same
    // with or without it.
    const json approval_payload = payload_without_keys(payload, {"approval_id"});
    const auto entry_member = run_before.find("journal_entry_id");
    if (entry_member == run_before.end() || !entry_member->is_string())
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED", "fixed asset event must have a linked journal entry");
    const std::string entry_id = entry_member->get<std::string>();
    // The approval is for the journal entry, not the event, and has to be settled before
    // reverse_entry changes the ledger.
    consume_or_auto_approval(conn, headers, book_id, approval_id, "entry.reverse", entry_id, approval_payload);

    const std::string reason = action_reason(payload, "Reverse fixed asset event " + std::string(run_id) + " for " +
                                                          string_member_or(run_before, "asset_code", "asset"));
    // The journal gets the date resolved and checked above together with the reason, not the raw
    // payload.
    const json reversal =
        reverse_entry(conn, book_id, entry_id, {{"reversal_date", reversal_date}, {"reason", reason}}, headers);
    const auto reversal_member = reversal.find("id");
    // The event row links to this entry below, so the reversal cannot go on without its id.
    if (reversal_member == reversal.end() || !reversal_member->is_string())
        throw ApiError::internal("fixed asset reversal entry id missing");
    const std::string reversal_entry_id = reversal_member->get<std::string>();

    const Decimal cost = rev::stored_amount(asset.cost, "fixed_asset.cost");
    const Decimal residual_value = rev::stored_amount(asset.residual_value, "fixed_asset.residual_value");
    const Decimal accumulated =
        rev::stored_amount(asset.accumulated_depreciation, "fixed_asset.accumulated_depreciation");
    const Decimal run_amount = rev::stored_amount(string_member_or(run_before, "depreciation_amount", "0"),
                                                  "fixed_asset_run.depreciation_amount");
    // Kept at the places the register was written with (the policy's scale).
    const std::uint32_t places = rev::stored_places(asset.accumulated_depreciation);
    // The most the asset can depreciate: a cost of 1200.00 and a residual value of 200.00 give
    // 1000.00.
    const Decimal basis = round_money(cost - residual_value, places);

    const std::string now = now_rfc3339();
    const std::string run_type = string_member_or(run_before, "run_type", "depreciation");
    if (run_type == "depreciation") {
        // With a basis of 1000.00, 1000.00 accumulated and a run of 250.00, 750.00 remains. That
        // is below the basis, so a fully depreciated asset becomes active again.
        Decimal restored = accumulated - run_amount;
        // A run larger than the stored total brings it to zero, never below.
        if (restored.is_negative()) restored = Decimal{};
        restored = round_money(restored, places);
        run_cached(conn, "UPDATE fixed_assets SET accumulated_depreciation = ?3, status = ?4, updated_at = ?5 "
                         "WHERE book_id = ?1 AND id = ?2",
                   book_id, asset_id, money_text(restored, places),
                   restored >= basis ? "fully_depreciated" : "active", now);
    } else if (run_type == "sale" || run_type == "scrap" || run_type == "write_off") {
        // A disposal reversal leaves accumulated_depreciation alone and compares it as it stands:
        // 1000.00 against a basis of 1000.00 gives "fully_depreciated", 750.00 gives "active".
        // Clearing the disposal entry is what ends the disposed state, which otherwise blocks a
        // status change by patch.
        run_cached(conn, "UPDATE fixed_assets SET status = ?3, disposed_at = NULL, disposal_type = NULL, "
                         "disposal_entry_id = NULL, updated_at = ?4 WHERE book_id = ?1 AND id = ?2",
                   book_id, asset_id, accumulated >= basis ? "fully_depreciated" : "active", now);
    } else {
        // The journal has already been reversed by now, so this error relies on the caller's
        // transaction rolling that back.
        throw ApiError::internal("fixed asset run type is unsupported");
    }
    // Leaving the posted state is what lets the next older event be reversed.
    run_cached(conn, "UPDATE fixed_asset_depreciation_runs SET reversal_entry_id = ?3, status = 'reversed', "
                     "updated_at = ?4 WHERE book_id = ?1 AND id = ?2",
               book_id, run_id, reversal_entry_id, now);

    // Both are read after the two updates, so the audit rows and the answer show the same final
    // state.
    json run_after = get_fixed_asset_run(conn, book_id, run_id);
    json asset_after = get_fixed_asset(conn, book_id, asset_id);
    write_audit(conn, std::string(book_id), "fixed_asset_depreciation_run", run_id, "reverse", headers, run_before,
                run_after);
    write_audit(conn, std::string(book_id), "fixed_asset", asset_id, "reverse_event", headers, asset_before,
                asset_after);
    // The moves empty both values, so this has to stay after the audit writes.
    return {{"asset", std::move(asset_after)}, {"run", std::move(run_after)}};
}

}  // namespace corvane
