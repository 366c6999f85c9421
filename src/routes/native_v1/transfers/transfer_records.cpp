/*
 * Reads transfers out of the journal: an entry is fetched by id, tested for being a transfer, its
 * debit and credit lines are paired, their accounts loaded, and the result laid out as one JSON
 * object. get_transfer_from_conn does the fetch and hands the entry to
 * transfer_to_json_from_entry, which answers not-found for an entry of another sort and an
 * internal error for a transfer whose lines do not fit. journal_resource_from_entry and
 * reverse_journal_resource look at no lines, so they can serve other entry-backed resources given
 * a date key or a read function. Nothing is kept between calls.
 */
#include "routes/native_v1/transfers/transfer_records.h"

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/transfers/journal_resource_list.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace transfer_records {

// Shared by the lookup and the shaping step, so a missing entry and an entry that is no transfer
// give the caller the same answer.
ApiError transfer_not_found() { return ApiError::not_found("TRANSFER_NOT_FOUND", "transfer not found"); }

// Gives a copy, or null for an absent key, so the built resource keeps a fixed set of keys.
// Indexing a const json with a missing key is undefined, hence the find.
json member_or_null(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// Rebuilt-ledger entries are recognised by their reference alone, trimmed and lower-cased first:
// "Old:Transfer:7" matches, while "transfer:7" does not, because the colon before the word is part
// of the search text.
bool is_transfer_entry(const json& entry) {
    const std::string source_type = string_member_or(entry, "source_type");
    if (source_type == "transfer") return true;
    return source_type == "professional_gl_rebuild" &&
           ascii_lower(trim_white_space(string_member_or(entry, "source_ref"))).find(":transfer:") != std::string::npos;
}

// The five keys of one side's account.
void add_account(json& transfer, const std::string& side, const json& account) {
    // The side, "from" or "to", is the key prefix, giving "from_account_id" and so on. Id, code
    // and name may be null.
    transfer[side + "_account_id"] = member_or_null(account, "id");
    transfer[side + "_account_code"] = member_or_null(account, "code");
    transfer[side + "_account_name"] = member_or_null(account, "name");
    transfer[side + "_account_label"] =
        code_name_label(string_member_or(account, "code"), string_member_or(account, "name"));
    transfer[side + "_statement_account_kind"] = account_statement_account_kind(account);
}

}  // namespace transfer_records

json journal_resource_from_entry(const json& entry, const char* date_key) {
    using transfer_records::member_or_null;
    json resource = json::object();
    resource["id"] = member_or_null(entry, "id");
    resource["journal_entry_id"] = member_or_null(entry, "id");
    for (const char* key : {"book_id", "entry_no", "document_number", "status", "posting_date", "description",
                            "source_ref", "reversed_by_entry_id", "posted_at", "created_at", "attachment_ids",
                            "external_doc_ids"})
        resource[key] = member_or_null(entry, key);
    // A transfer passes "transfer_date", so the entry's transaction_date appears under that name
    // and not under its own.
    resource[date_key] = member_or_null(entry, "transaction_date");
    resource["display_number"] = entry_display_number(entry);
    return resource;
}

// The first read runs before the reversal, so an id that the read function refuses throws with
// nothing reversed. The second read must follow the reversal to show its effect; that image goes
// both to the audit row and to the caller.
json reverse_journal_resource(db::Connection& conn, std::string_view book_id, const std::string& id,
                              const HeaderList& headers, const json& payload, std::string_view entity_type,
                              std::string_view reason_prefix,
                              json (*read)(db::Connection&, std::string_view, std::string_view)) {
    const json before = read(conn, book_id, id);
    // With the prefix "Reversal of transfer " and id "42", a payload that gives no reason gets
    // "Reversal of transfer 42".
    const json reversal_input = {{"reversal_date", optional_action_date(payload, "reversal_date")},
                                 {"reason", action_reason(payload, std::string(reason_prefix) + id)}};
    reverse_entry_with_request_approval(conn, headers, book_id, string_member_or(before, "journal_entry_id"), payload,
                                        reversal_input);
    json after = read(conn, book_id, id);
    write_audit(conn, std::string(book_id), entity_type, id, "reverse", headers, before, after);
    return after;
}

// A line that carries only one side reads as zero on the other. A string that does not parse, such
// as "abc" under debit_source with the label "transfer", throws "transfer line debit_source is
// invalid".
Decimal entry_resource_line_decimal(const json& line, std::string_view key, std::string_view label) {
    const json* value = payload_field(line, key);
    const std::string text = value && value->is_string() ? value->get<std::string>() : "0";
    const std::optional<Decimal> parsed = Decimal::parse(text);
    if (!parsed) throw ApiError::internal(std::string(label) + " line " + std::string(key) + " is invalid");
    return *parsed;
}

json transfer_to_json_from_entry(db::Connection& conn, std::string_view book_id, const json& entry) {
    using namespace transfer_records;
    const std::string status = string_member_or(entry, "status");
    // Up to this point a mismatch means the caller named something that is no transfer. After it
    // the entry counts as one, so each defect found in its lines is an internal error and not a
    // 404.
    if ((status != "posted" && status != "reversed") || !is_transfer_entry(entry)) throw transfer_not_found();
    const json* lines = payload_field(entry, "lines");
    if (!lines || !lines->is_array()) throw ApiError::internal("transfer entry lines missing");
    // Both point into the entry's own lines array, which outlives them because the entry is a
    // const reference for the whole call.
    const json* source = nullptr;
    const json* destination = nullptr;
    for (const json& line : *lines) {
        const Decimal debit = entry_resource_line_decimal(line, "debit_source", "transfer");
        const Decimal credit = entry_resource_line_decimal(line, "credit_source", "transfer");
        // A line debiting 25.00 becomes the destination and a line crediting 25.00 the source. A
        // second debit line, or a debit line that also has a credit, is refused; a line with zero
        // on both sides is passed over.
        if (debit.signum() > 0) {
            if (destination || !credit.is_zero())
                throw ApiError::internal("transfer entry must contain exactly one debit destination line");
            destination = &line;
        } else if (credit.signum() > 0) {
            if (source) throw ApiError::internal("transfer entry must contain exactly one credit source line");
            source = &line;
        }
    }
    if (!source) throw ApiError::internal("transfer source line is missing");
    if (!destination) throw ApiError::internal("transfer destination line is missing");
    const Decimal amount = entry_resource_line_decimal(*source, "credit_source", "transfer");
    // Compared as decimals, not text, so "25.0" and "25.00" agree while 25.00 against 24.99 is an
    // error.
    if (amount != entry_resource_line_decimal(*destination, "debit_source", "transfer") || amount.signum() <= 0)
        throw ApiError::internal("transfer lines must carry the same positive amount");
    const std::string currency = string_member_or(*source, "source_currency");
    if (currency.empty() || currency != string_member_or(*destination, "source_currency"))
        throw ApiError::internal("transfer lines must share one source currency");
    const json* source_account_id = payload_field(*source, "account_id");
    if (!source_account_id || !source_account_id->is_string()) throw ApiError::internal("transfer source account is missing");
    const json* destination_account_id = payload_field(*destination, "account_id");
    if (!destination_account_id || !destination_account_id->is_string())
        throw ApiError::internal("transfer destination account is missing");
    const json from = get_account_columns(conn, book_id, source_account_id->get<std::string>());
    const json to = get_account_columns(conn, book_id, destination_account_id->get<std::string>());
    if (!is_statement_account(from) || !is_statement_account(to))
        throw ApiError::internal("transfer lines must point to statement accounts");

    json transfer = journal_resource_from_entry(entry, "transfer_date");
    // The stored text, as the journal wrote it at the book's scale.
    transfer["amount"] = string_member_or(*destination, "debit_source");
    transfer["source_currency"] = currency;
    add_account(transfer, "from", from);
    add_account(transfer, "to", to);
    return transfer;
}

json get_transfer_from_conn(db::Connection& conn, std::string_view book_id, std::string_view transfer_id) {
    json entry;
    try {
        // Only the lookup sits inside the try. Whatever ApiError it raises turns into the 404,
        // while errors from shaping the entry below reach the caller unchanged.
        entry = get_entry_from_conn(conn, book_id, transfer_id);
    } catch (const ApiError&) {
        throw transfer_records::transfer_not_found();
    }
    return transfer_to_json_from_entry(conn, book_id, entry);
}

// The checks run in a fixed order, existence, then status, then kind, and the first failure
// decides the code: an inactive expense account reports ACCOUNT_INACTIVE, not
// STATEMENT_ACCOUNT_REQUIRED. The whole account is returned, so callers can use its id and code
// without another lookup.
json resolve_transfer_statement_account_reference(db::Connection& conn, std::string_view book_id,
                                                  std::string_view reference, std::string_view field) {
    const std::string name(field);
    const std::optional<json> account = find_account_by_reference(conn, book_id, reference);
    if (!account) throw ApiError::validation(name, "ACCOUNT_NOT_FOUND", name + " must reference an existing account");
    if (string_member_or(*account, "status") != "active")
        throw ApiError::validation(name, "ACCOUNT_INACTIVE", name + " must reference an active statement account");
    const std::string kind = account_statement_account_kind(*account);
    if (kind != "bank_asset" && kind != "credit_card_liability")
        throw ApiError::validation(name, "STATEMENT_ACCOUNT_REQUIRED",
                                   name + " must reference an active bank/debit or credit-card statement account");
    return *account;
}

}  // namespace corvane
