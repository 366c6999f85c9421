/*
 * Turns an opening-balance request into one posted journal entry. The dates are read and compared
 * first, then each line's account is looked up in the book, and only then is a new payload built
 * and handed to create_posted_entry. A request refused by these checks therefore reaches neither
 * the journal nor the audit log. The audit row comes last because it needs the id of the entry
 * just posted.
 */
#include "routes/native_v1/fiscal_periods/opening_balances.h"

#include <string>

#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

using nlohmann::json;

// Looks up each line's account and refuses revenue and expense types; any other type passes.
// Amounts are not examined here.
void ensure_balance_sheet_lines(db::Connection& conn, std::string_view book_id, const json& request) {
    const json* lines = payload_field(request, "lines");
    if (!lines || !lines->is_array() || lines->empty())
        throw validation_failed("lines must be a non-empty array", "lines");
    for (std::size_t index = 0; index < lines->size(); ++index) {
        // The index goes into the error path, so a bad account on the third line is reported at
        // "lines[2].account_id".
        const std::string path = "lines[" + std::to_string(index) + "].account_id";
        const std::string account_id = required_value_string(payload_field((*lines)[index], "account_id"), path);
        const json account = get_account_fields(conn, book_id, account_id);
        const json& type = account["type"];
        if (type == "revenue" || type == "expense")
            throw validation_failed("opening balances can only post to asset, liability, or equity accounts", path);
    }
}

}  // namespace

JournalEntry create_opening_balance_entry(db::Connection& conn, std::string_view book_id,
                                          const nlohmann::json& request, const HeaderList& headers) {
    const std::string opening_date = required_date(request, "opening_date");
    // Without a posting_date the entry posts on the opening date itself, and equal dates pass the
    // check below.
    const std::string posting_date = optional_date(request, "posting_date").value_or(opening_date);
    // Both texts have the fixed YYYY-MM-DD form, so text order is date order.
    if (posting_date < opening_date)
        throw validation_failed("posting_date must be on or after opening_date", "posting_date");
    ensure_balance_sheet_lines(conn, book_id, request);

    // Built key by key rather than copied from the request, so a source_ref or source_type sent by
    // the client never reaches the entry.
    json payload = {
        {"transaction_date", opening_date},
        {"posting_date", posting_date},
        {"source_ref", "opening-balance:" + std::string(book_id)},
        {"source_type", kOpeningBalanceSourceType},
        {"description", optional_string(request, "description").value_or("Opening balance entry")},
        {"lines", request["lines"]},
    };
    // Copied only when payload_field finds them; otherwise the key stays out of the payload
    // instead of being added as null.
    for (const char* key : {"attachment_ids", "external_doc_ids", "document_number"}) {
        if (const json* value = payload_field(request, key)) payload[key] = *value;
    }

    JournalEntry entry = create_posted_entry(conn, book_id, payload, headers);
    write_audit(conn, std::string(book_id), "opening_balance", entry["id"].get<std::string>(), "create", headers,
                std::nullopt, entry);
    return entry;
}

}  // namespace corvane
