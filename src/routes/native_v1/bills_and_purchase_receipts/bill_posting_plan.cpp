/*
 * Works out what a bill posts and which of its lines repeat goods already received. The plan
 * builder packs the bill's data into a cover request, the cover step checks every named receipt
 * and pairs receipt lines with bill lines through a shared text key, and the result goes to the
 * general posting planner. Pairing is all or nothing: one receipt line left over refuses the bill.
 * A separate helper picks the default expense account and, unlike the plan, may create it.
 */
#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"

#include <fmt/format.h>

#include <map>

#include "error/api_error.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"

namespace corvane {

namespace bill_posting_plan {

constexpr std::string_view kReceiptsField = "purchase_receipt_ids";
constexpr std::string_view kLineMismatch = "PURCHASE_RECEIPT_LINE_MISMATCH";

ApiError receipts_refused(std::string_view code, std::string_view message) {
    return ApiError::validation(std::string(kReceiptsField), std::string(code), std::string(message));
}

bool is_inventory_line(const DocumentInputLine& line) { return line.item && line.item->item_type == "inventory"; }

// The receipt may be linked by this posting: free, or already this bill's.
void ensure_receipt_linkable(const nlohmann::json& receipt, const std::optional<std::string>& current_bill_id) {
    const std::optional<std::string> status = document_string(receipt, "status");
    const std::optional<std::string> linked_bill = document_string(receipt, "linked_bill_id");
    const bool free = status == std::string("received") && !linked_bill;
    // current_bill_id must be tested by itself: two empty optionals compare equal, so without the
    // test a billed receipt with no linked bill would pass for a new bill. With it, a receipt
    // billed by B1 passes only while B1 itself is planned again.
    const bool own = status == std::string("billed") && current_bill_id && linked_bill == current_bill_id;
    if (!free && !own)
        throw ApiError::conflict("PURCHASE_RECEIPT_ALREADY_LINKED",
                                 "purchase receipt is already linked to another bill or is not in a receivable state");
}

// Checks one receipt against the bill; returns its clearing account.
std::string check_receipt(const nlohmann::json& receipt, const DocumentCoverRequest& request) {
    // The link state comes first, so a receipt taken by another bill is reported as a conflict
    // even when its vendor or currency differs as well.
    ensure_receipt_linkable(receipt, request.current_document_id);
    if (document_string(receipt, "vendor_id") != request.party_id)
        throw receipts_refused("PURCHASE_RECEIPT_VENDOR_MISMATCH", "purchase receipt vendor must match the bill vendor");
    if (document_string(receipt, "currency") != request.currency)
        throw receipts_refused("PURCHASE_RECEIPT_CURRENCY_MISMATCH",
                               "purchase receipt currency must match the bill currency");
    const std::string receipt_date = document_string(receipt, "receipt_date").value_or("");
    // Dates are compared as text, which follows the calendar for year-month-day text. The same day
    // passes, since only an earlier bill date is refused.
    if (request.document_date < receipt_date)
        throw ApiError::validation("issue_date", "BILL_BEFORE_PURCHASE_RECEIPT",
                                   "bill issue_date must be on or after every linked purchase receipt date");
    if (request.posting_date < receipt_date)
        throw ApiError::validation("posting_date", "BILL_BEFORE_PURCHASE_RECEIPT",
                                   "bill posting_date must be on or after every linked purchase receipt date");
    // A receipt without a rate counts as rate 1. The rates must be equal because the bill's debit
    // has to clear what the receipt posted; at another rate a remainder in the book's currency
    // would stay on the clearing account.
    const Decimal rate =
        decimal_from_text(document_string(receipt, "exchange_rate").value_or("1"), "purchase_receipt.exchange_rate");
    if (rate != request.exchange_rate)
        throw ApiError::validation("exchange_rate", "PURCHASE_RECEIPT_EXCHANGE_RATE_MISMATCH",
                                   "linked purchase receipts currently require the bill to reuse the same "
                                   "exchange_rate that was used when the receipt was posted");
    // An account of blanks only counts as missing. The returned id is therefore never empty, which
    // the caller relies on.
    const std::string accrual(trim_white_space(document_string(receipt, "accrual_account_id").value_or("")));
    if (accrual.empty())
        throw ApiError::conflict("PURCHASE_RECEIPT_ACCRUAL_ACCOUNT_MISSING",
                                 "purchase receipt accrual account could not be resolved");
    return accrual;
}

}  // namespace bill_posting_plan

// Receipt lines and bill lines both get their key here, so equal figures written differently still
// meet. Item I1, account A5, quantity 2 and total 30 at two places give "I1|A5|2.0000|30.00", and
// quantity 2.0 gives the same key. The line's description takes no part.
std::string purchase_receipt_line_match_key(const DocumentInputLine& line, std::string_view field_path) {
    const std::string path(field_path);
    if (!line.item)
        throw ApiError::validation(path, "PURCHASE_RECEIPT_MATCH_ITEM_REQUIRED",
                                   "linked purchase receipt lines must reference inventory items");
    if (line.item->item_type != "inventory")
        throw ApiError::validation(path, "PURCHASE_RECEIPT_MATCH_ITEM_INVALID",
                                   "linked purchase receipt lines must reference inventory items");
    if (!line.quantity)
        throw ApiError::validation(path, "PURCHASE_RECEIPT_MATCH_QUANTITY_REQUIRED",
                                   "linked purchase receipt lines must preserve quantity");
    return line.item->item_id + "|" + line.account_id + "|" + decimal_to_scale_text(*line.quantity, kUnitPlaces) +
           "|" + decimal_to_scale_text(line.amount_total, line.places);
}

DocumentLineCover cover_bill_lines_with_purchase_receipts(db::Connection& conn, const DocumentCoverRequest& request) {
    using namespace bill_posting_plan;
    DocumentLineCover cover;
    if (request.linked_ids.empty()) return cover;
    const std::vector<DocumentInputLine>& lines = *request.lines;
    // Counts the receipt lines still waiting for a bill line, by key, over all receipts together.
    // Two equal lines make a count of 2 and need two bill lines.
    std::map<std::string, int> open_keys;
    for (const std::string& id : request.linked_ids) {
        const nlohmann::json receipt = get_purchase_receipt(conn, request.book_id, id);
        const std::string accrual = check_receipt(receipt, request);
        // An empty account means no receipt has been taken yet: the first one sets it and later
        // ones must agree, as the cover holds a single clearing account.
        if (cover.clearing_account_id.empty())
            cover.clearing_account_id = accrual;
        else if (accrual != cover.clearing_account_id)
            throw receipts_refused("PURCHASE_RECEIPT_ACCRUAL_ACCOUNT_MISMATCH",
                                   "linked purchase receipts must share the same accrual account in this release");
        const std::optional<std::string> entry_id = document_string(receipt, "journal_entry_id");
        if (!entry_id)
            throw ApiError::conflict("SUBLEDGER_NOT_POSTED",
                                     "purchase receipt must be posted before it can be linked to a bill");
        const std::vector<DocumentInputLine> receipt_lines =
            load_document_input_lines_for_entry(conn, request.book_id, *entry_id, "purchase");
        validate_purchase_receipt_document_lines(receipt_lines);
        for (const DocumentInputLine& line : receipt_lines) ++open_keys[purchase_receipt_line_match_key(line, kReceiptsField)];
    }

    // Each receipt line is covered by one bill line; the earliest matching bill line wins.
    cover.covered.assign(lines.size(), false);
    bool any_covered = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Other lines must be skipped before the key is built, because the key function throws for
        // them.
        if (!is_inventory_line(lines[i])) continue;
        const auto open = open_keys.find(purchase_receipt_line_match_key(lines[i], fmt::format("lines[{}]", i)));
        // Used-up keys stay in the map at 0. If the receipts hold a key twice and the bill three
        // times, the first two bill lines are covered and the third posts as an ordinary purchase.
        if (open == open_keys.end() || open->second == 0) continue;
        --open->second;
        cover.covered[i] = any_covered = true;
    }
    // There is no part billing: a receipt line of quantity 10 and a bill line of quantity 6 have
    // different keys, so the receipt's count stays 1 and the bill is refused.
    for (const auto& [key, count] : open_keys)
        if (count > 0)
            throw receipts_refused(kLineMismatch, "bill lines must fully cover every selected purchase receipt line "
                                                  "using the same inventory item, quantity, and subtotal amount");
    // Nothing can be uncovered here unless the receipts brought no lines at all, since a receipt
    // line is either matched or refused above.
    if (!any_covered) throw receipts_refused(kLineMismatch, "selected purchase receipts did not match any inventory bill lines");
    // Stock came in at the receipt's amount; unclaimed tax would change what it cost.
    for (size_t i = 0; i < lines.size(); ++i)
        if (cover.covered[i] && document_line_nonclaimable_tax_amount(lines[i]).is_positive())
            throw ApiError::validation(fmt::format("lines[{}].tax_claimable_ratio", i),
                                       "PURCHASE_RECEIPT_NONCLAIMABLE_TAX_NOT_SUPPORTED",
                                       "linked purchase receipt lines currently require fully claimable tax or no tax "
                                       "so inventory is not revalued after receipt");
    cover.linked_ids = request.linked_ids;
    return cover;
}

BillPostingPlan build_bill_posting_plan(db::Connection& conn, std::string_view book_id, std::string_view vendor_id,
                                        std::string_view currency, const Decimal& exchange_rate,
                                        std::string_view issue_date, std::string_view posting_date,
                                        const std::vector<DocumentInputLine>& lines, std::string_view bill_number,
                                        std::string_view ap_account_id,
                                        const std::vector<std::string>& purchase_receipt_ids,
                                        const std::optional<std::string>& current_bill_id) {
    // Filled by position, and several neighbours are texts, so swapping issue and posting date
    // would still compile. The request points at the caller's lines and must not outlive them.
    const DocumentCoverRequest request{book_id,
                                       std::string(vendor_id),
                                       std::string(currency),
                                       exchange_rate,
                                       std::string(issue_date),
                                       std::string(posting_date),
                                       &lines,
                                       std::string(bill_number),
                                       std::string(ap_account_id),
                                       purchase_receipt_ids,
                                       current_bill_id};
    // The gross is taken over all lines, covered or not: receipts change which account is debited,
    // not what the vendor is owed.
    const DocumentEntryLayout layout{std::string(ap_account_id), std::string(currency), exchange_rate,
                                     document_line_totals(lines).gross, ""};
    return plan_document_posting(conn, bill_document_kind(), book_id, layout, lines, bill_number,
                                 cover_bill_lines_with_purchase_receipts(conn, request));
}

std::string resolve_bill_document_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                          const std::optional<std::string>& reference, std::string_view field) {
    std::optional<std::string> default_id;
    // Only a missing reference brings in the default, which may write a new account to the book; a
    // reference that is given but wrong is not replaced by it.
    if (!reference) default_id = create_default_account(conn, book_id, kOperatingExpenseAccount, headers)["id"];
    return resolve_document_business_account_reference(conn, book_id, reference, default_id, field,
                                                       kPurchaseDocumentAccounts);
}

}  // namespace corvane
