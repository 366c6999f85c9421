/*
 * Builds the detail form of a settlement and resolves the bank accounts settlements are paid into.
 * The form joins four sources: the settlements row, its journal entry, the bank lines matched to
 * that entry, and the accounts it names. Creation and the correction flows return this form, and a
 * replacement payload is rebuilt from it, so renaming a key here affects more than display. The
 * account helpers share one test for what counts as a bank statement account.
 */
#include "routes/native_v1/settlements/settlement_records.h"

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace settlement_records {

json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The row's columns under their keys; the currency column shows as source_currency.
json settlement_row_to_json(const db::Statement& statement) {
    const SqlRow row(statement);
    json settlement = json::object();
    // These columns are read as required text; the next group may be NULL and is shown as null, so
    // a reader finds the key either way.
    for (const char* key : {"id", "book_id", "journal_entry_id", "settlement_kind", "party_kind", "gross_amount",
                            "tax_amount", "fee_amount", "refund_amount", "reserve_amount", "net_amount",
                            "bank_account_id", "gross_account_id", "status", "created_at", "updated_at"})
        settlement[key] = row.text(key);
    for (const char* key : {"reversal_entry_id", "replaces_settlement_id", "replacement_settlement_id", "bank_line_id",
                            "party_name", "tax_account_id", "fee_account_id", "refund_account_id",
                            "reserve_account_id"})
        settlement[key] = nullable(row.optional_text(key));
    settlement["source_currency"] = row.text("currency");
    // Only a stored JSON array passes through; anything else shows as no links.
    json dimensions = json::parse(row.optional_text("dimensions_json").value_or("[]"), nullptr, false);
    settlement["dimensions"] = dimensions.is_array() ? dimensions : json::array();
    return settlement;
}

// Each role is a key stem: "_id" is appended to find the account, and "_code", "_name" and
// "_label" to store what was found.
constexpr const char* kAccountRoles[] = {"bank_account", "gross_account", "tax_account",
                                         "fee_account", "refund_account", "reserve_account"};

// Gives null for an absent member, so the keys copied from an entry or account appear in the form
// regardless.
json entry_member(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it == entry.end() ? json(nullptr) : *it;
}

}  // namespace settlement_records

// Credit card accounts do not pass, although they are statement accounts as well; the kind must be
// exactly "bank_asset".
bool is_bank_asset_statement_account(const json& account) {
    return account_statement_account_kind(account) == "bank_asset";
}

json get_settlement_from_conn(db::Connection& conn, std::string_view book_id, std::string_view settlement_id) {
    using namespace settlement_records;
    // The lookup is by book and id together, so a settlement id from another book is reported as
    // not found.
    std::optional<json> found = read_json_row(conn, "SELECT * FROM settlements WHERE book_id = ?1 AND id = ?2",
                                              settlement_row_to_json, book_id, settlement_id);
    if (!found) throw ApiError::not_found("SETTLEMENT_NOT_FOUND", "settlement not found");
    json settlement = std::move(*found);
    const std::string entry_id = settlement["journal_entry_id"];
    // Hands on the settlement's own not-found code and message, so a failed entry lookup can be
    // reported in the same terms as a missing row.
    const json entry =
        get_source_typed_entry_from_conn(conn, book_id, entry_id, "settlement", "SETTLEMENT_NOT_FOUND", "settlement not found");

    // The row has no rate of its own, so it is taken from the entry's first line; creation puts
    // the same rate on each line. A numeric rate is turned into its JSON text, for example 1.25
    // into "1.25", and without a rate the form shows "1".
    std::string exchange_rate = "1";
    if (auto lines = entry.find("lines"); lines != entry.end() && lines->is_array() && !lines->empty())
        if (auto rate = lines->front().find("exchange_rate"); rate != lines->front().end())
            exchange_rate = rate->is_string() ? rate->get<std::string>() : rate->dump();
    // Dates, references, description and attachments live on the entry and not in the row, so they
    // are copied in here.
    for (const char* key : {"entry_no", "document_number", "transaction_date", "posting_date", "source_ref",
                            "description", "posted_at", "reversed_by_entry_id", "attachment_ids", "external_doc_ids"})
        settlement[key] = entry_member(entry, key);
    settlement["display_number"] = entry_display_number(entry);
    settlement["exchange_rate"] = exchange_rate;
    // Looked up by entry, independently of the row's bank_line_id. A replacement therefore lists
    // the lines moved to its entry although its own bank_line_id is null.
    settlement["matched_bank_line_ids"] = matched_bank_line_ids_for_entry(conn, book_id, entry_id);

    // A role with a null or blank id is skipped, and its code, name and label keys are then absent
    // from the form, not null.
    for (const char* role : kAccountRoles) {
        const auto id = settlement.find(std::string(role) + "_id");
        if (id == settlement.end() || !id->is_string() || trim_unicode_view(id->get_ref<const std::string&>()).empty())
            continue;
        const json account =
            get_account_columns(conn, book_id, trim_unicode_view(id->get_ref<const std::string&>()));
        const std::string prefix(role);
        settlement[prefix + "_code"] = entry_member(account, "code");
        settlement[prefix + "_name"] = entry_member(account, "name");
        settlement[prefix + "_label"] = code_name_label(string_member_or(account, "code"), string_member_or(account, "name"));
        if (prefix == "bank_account")
            settlement["bank_account_statement_account_kind"] = account_statement_account_kind(account);
    }
    return settlement;
}

// Existence, active status and account kind are checked in that order, each with its own code, and
// refusals name the field passed in. Creation uses this when no bank line is linked.
json resolve_bank_deposit_bank_account_reference(db::Connection& conn, std::string_view book_id,
                                                 std::string_view reference, std::string_view field) {
    const std::optional<json> account = find_account_by_reference(conn, book_id, reference);
    const std::string name(field);
    if (!account)
        throw ApiError::validation(name, "ACCOUNT_NOT_FOUND", name + " must reference an existing account");
    if (string_member_or(*account, "status") != "active")
        throw ApiError::validation(name, "ACCOUNT_INACTIVE", name + " must reference an active bank statement account");
    if (!is_bank_asset_statement_account(*account))
        throw ApiError::validation(name, "STATEMENT_ACCOUNT_REQUIRED",
                                   name + " must reference an active bank or debit statement account");
    return *account;
}

// Turns an optional account id from a query into a filter value. Absent or blank means no filter
// and gives nullopt; anything else must be a bank statement account, and its trimmed id is
// returned.
std::optional<std::string> bank_statement_account_query_filter(db::Connection& conn, std::string_view book_id,
                                                               const std::optional<std::string>& account_id) {
    if (!account_id || trim_unicode_view(*account_id).empty()) return std::nullopt;
    std::string id(trim_unicode_view(*account_id));
    bool bank_account = false;
    // An ApiError from the lookup is swallowed and leaves the flag false, so an unknown id gets
    // the same account_id refusal as an account of the wrong kind. Other exceptions still
    // propagate.
    try {
        bank_account = is_bank_asset_statement_account(get_account_columns(conn, book_id, id));
    } catch (const ApiError&) {
    }
    if (!bank_account) throw validation_failed("account_id must reference a bank statement account", "account_id");
    return id;
}

}  // namespace corvane
