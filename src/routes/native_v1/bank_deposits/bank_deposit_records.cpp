/*
 * Rebuilds a deposit object from a stored journal entry and decides which accounts a new deposit
 * may draw on. A read by id fetches the entry and hands it to the shaping function, which splits
 * the lines into one bank debit and its source credits, looks up each account in the book and
 * refuses an entry whose parts do not fit together. The resolver serves the write side: it turns a
 * request's account reference into an account row and bans statement accounts, just as the shaping
 * function does for stored source lines.
 */
#include "routes/native_v1/bank_deposits/bank_deposit_records.h"

#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/settlements/settlement_records.h"
#include "routes/native_v1/transfers/journal_resource_list.h"
#include "routes/native_v1/transfers/transfer_records.h"

namespace corvane {

using nlohmann::json;

namespace bank_deposit_records {

// A missing key and a stored null both come out as null, so the deposit carries the same keys
// whatever the account row lacks.
json member_or_null(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

std::string label_of(const json& account) {
    return code_name_label(string_member_or(account, "code"), string_member_or(account, "name"));
}

}  // namespace bank_deposit_records

json bank_deposit_to_json_from_entry(db::Connection& conn, std::string_view book_id, const json& entry) {
    using namespace bank_deposit_records;
    const std::string status = string_member_or(entry, "status");
    // Another source type and an unsuited status, such as a draft, give the same 404, so a caller
    // cannot tell them apart. The shape checks after this one report internal errors instead,
    // because by then the entry claims to be a deposit.
    if (string_member_or(entry, "source_type") != "bank_deposit" || (status != "posted" && status != "reversed"))
        throw ApiError::not_found("BANK_DEPOSIT_NOT_FOUND", "bank deposit not found");
    const json* lines = payload_field(entry, "lines");
    if (!lines || !lines->is_array()) throw ApiError::internal("bank deposit entry lines missing");
    const json* bank_line = nullptr;
    std::vector<std::pair<const json*, Decimal>> sources;
    // The sign of the amounts, not the stored order or line number, decides a line's role. A
    // second debit line is refused, and so is a debit line that also has a credit; a line with
    // neither amount above zero joins neither side.
    for (const json& line : *lines) {
        const Decimal debit = entry_resource_line_decimal(line, "debit_source", "bank deposit");
        const Decimal credit = entry_resource_line_decimal(line, "credit_source", "bank deposit");
        if (debit.signum() > 0) {
            if (bank_line || !credit.is_zero())
                throw ApiError::internal("bank deposit entry must contain exactly one debit bank-account line");
            // Both this pointer and those in sources point into the caller's entry, which must
            // stay alive and unchanged until the deposit is built.
            bank_line = &line;
        } else if (credit.signum() > 0) {
            sources.emplace_back(&line, credit);
        }
    }
    if (!bank_line) throw ApiError::internal("bank deposit bank account line is missing");
    if (sources.empty()) throw ApiError::internal("bank deposit entry must contain at least one source line");
    const Decimal amount = entry_resource_line_decimal(*bank_line, "debit_source", "bank deposit");
    const std::string currency = string_member_or(*bank_line, "source_currency");
    if (currency.empty()) throw ApiError::internal("bank deposit bank line currency is missing");
    const json* bank_account_id = payload_field(*bank_line, "account_id");
    if (!bank_account_id || !bank_account_id->is_string()) throw ApiError::internal("bank deposit bank account is missing");
    const json bank = get_account_columns(conn, book_id, bank_account_id->get<std::string>());
    // The debit side has to pass the bank-asset test, while each source account below has to fail
    // the broader statement-account test.
    if (!is_bank_asset_statement_account(bank))
        throw ApiError::internal("bank deposit bank line must point to a bank statement account");

    json source_lines = json::array();
    std::vector<std::string> labels;
    Decimal total;
    // Line numbers are given afresh in stored order, with 1 left for the bank line: three sources
    // become 2, 3 and 4 whatever their stored numbers are.
    int position = 2;
    for (const auto& [line, credit] : sources) {
        // The credits are added up without conversion, so the total means something only when each
        // line has the bank line's currency.
        if (string_member_or(*line, "source_currency") != currency)
            throw ApiError::internal("bank deposit lines must share one source currency");
        const json* account_id = payload_field(*line, "account_id");
        if (!account_id || !account_id->is_string()) throw ApiError::internal("bank deposit source account is missing");
        const json account = get_account_columns(conn, book_id, account_id->get<std::string>());
        if (is_statement_account(account))
            throw ApiError::internal("bank deposit source lines must not point to statement accounts");
        total += credit;
        labels.push_back(label_of(account));
        const json* description = payload_field(*line, "description");
        // The amount is the stored text, not the parsed decimal, which keeps its trailing zeros. A
        // description that is not text becomes null rather than an error.
        source_lines.push_back({{"line_no", position++},
                                {"account_id", member_or_null(account, "id")},
                                {"account_code", member_or_null(account, "code")},
                                {"account_name", member_or_null(account, "name")},
                                {"account_label", labels.back()},
                                {"amount", string_member_or(*line, "credit_source")},
                                {"description", description && description->is_string() ? *description : json(nullptr)}});
    }
    // The comparison is on exact decimals, with no tolerance: credits of 40.00 and 60.00 need a
    // debit of 100.00, and 99.99 is refused.
    if (total != amount) throw ApiError::internal("bank deposit source lines must total the bank-account amount");
    // Taking the first label needs no check here, since an entry without sources was refused
    // above. One source gives its label alone; three give the first label followed by " + 2 more".
    const std::string summary =
        labels.size() == 1 ? labels.front() : labels.front() + " + " + std::to_string(labels.size() - 1) + " more";

    // The shared journal fields come first and the deposit's own are set on top, so a key present
    // in both ends up with the deposit's value.
    json deposit = journal_resource_from_entry(entry, "deposit_date");
    // The stored texts, as the journal wrote them at the book's scale.
    deposit["amount"] = string_member_or(*bank_line, "debit_source");
    deposit["source_currency"] = currency;
    deposit["bank_account_id"] = member_or_null(bank, "id");
    deposit["bank_account_code"] = member_or_null(bank, "code");
    deposit["bank_account_name"] = member_or_null(bank, "name");
    deposit["bank_account_label"] = label_of(bank);
    deposit["bank_statement_account_kind"] = account_statement_account_kind(bank);
    deposit["source_summary"] = summary;
    deposit["lines"] = std::move(source_lines);
    return deposit;
}

json get_bank_deposit_from_conn(db::Connection& conn, std::string_view book_id, std::string_view deposit_id) {
    // The reverse route passes this function on as its reader, so a change to its parameters has
    // to fit that use as well.
    const json entry = get_source_typed_entry_from_conn(conn, book_id, deposit_id, "bank_deposit",
                                                        "BANK_DEPOSIT_NOT_FOUND", "bank deposit not found");
    return bank_deposit_to_json_from_entry(conn, book_id, entry);
}

// The checks run in a fixed order and the first failure decides the code: an inactive account of a
// type outside the four reports the type, not the inactivity. The field is the request path, such
// as "lines[0].account_id", and also opens each message.
json resolve_bank_deposit_source_account_reference(db::Connection& conn, std::string_view book_id,
                                                   std::string_view reference, std::string_view field) {
    const std::string name(field);
    const std::optional<json> account = find_account_by_reference(conn, book_id, reference);
    if (!account) throw ApiError::validation(name, "ACCOUNT_NOT_FOUND", name + " must reference an existing account");
    const std::string type = string_member_or(*account, "type");
    if (type != "asset" && type != "liability" && type != "equity" && type != "revenue")
        throw ApiError::validation(name, "ACCOUNT_TYPE_MISMATCH",
                                   name + " must reference an active asset, liability, equity, or revenue source account");
    if (string_member_or(*account, "status") != "active")
        throw ApiError::validation(name, "ACCOUNT_INACTIVE", name + " must reference an active account");
    if (is_statement_account(*account))
        throw ApiError::validation(name, "STATEMENT_ACCOUNT_NOT_ALLOWED",
                                   name + " must reference a non-statement source account; use transfers for "
                                          "statement-account-to-statement-account movement");
    return *account;
}

}  // namespace corvane
