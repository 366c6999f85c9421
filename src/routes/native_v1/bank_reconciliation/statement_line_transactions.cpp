/*
 * Turns one unmatched statement line into a posted document: a journal entry, a receipt, a payment
 * or a settlement. create_bank_line_transaction loads the line, its account and its amount once
 * into a CreatableLine and hands it to the creator for the requested kind. The creator prices the
 * line through line_pricing, fills gaps in the payload from the line and calls the document's own
 * writer. Entries, receipts and payments are then matched to the line here by their journal entry
 * id, while a settlement takes the line id as an argument. No transaction is opened here, so
 * undoing a document after a later step throws is left to the caller's transaction.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_transactions.h"

#include <optional>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/customer_receipts/receipt_creation.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/settlements/settlement_creation.h"
#include "routes/native_v1/vendor_payments/payment_service.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace statement_line_transactions {

// An unmatched line on an active statement account, with its account and amount.
struct CreatableLine {
    json line;
    json account;
    // Signed as on the statement: on a bank_asset account a positive amount is money in, on a
    // credit_card_liability account it is a charge.
    Decimal amount;
};

// The status is tested before the account is read, so a line that is already resolved gives the
// conflict whatever state its account is in.
CreatableLine ensure_bank_line_can_create_transaction(db::Connection& conn, std::string_view book_id,
                                                      std::string_view line_id) {
    json line = get_bank_line_from_conn(conn, book_id, line_id);
    if (string_member_or(line, "status") != "unmatched")
        throw ApiError::conflict("BANK_LINE_CREATE_NOT_ALLOWED",
                                 "only unmatched statement lines can create missing transactions");
    json account = statement_account_record(conn, book_id, string_member_or(line, "account_id"));
    ensure_statement_account_record(account);
    // A line without an amount reads as 0 and passes here; the zero is refused later, by
    // bank_line_entry_lines for an entry and by the sign tests for the other kinds.
    const Decimal amount =
        decimal_from_text(string_member_or(line, "amount", "0"), "bank_statement_lines.amount");
    return {std::move(line), std::move(account), amount};
}

// What the line creates is priced under the policy of the line's date: the body's
// exchange_rate, refused without one when the line's currency is not the functional
// currency of that date (the document creators read the same body member; asking first
// refuses every kind alike), and the places of the line's currency there.
struct LinePricing {
    Decimal exchange_rate;
    std::uint32_t places;
};

LinePricing line_pricing(db::Connection& conn, std::string_view book_id, const CreatableLine& creatable,
                         const json& payload) {
    const json& line = creatable.line;
    const std::string currency = string_member_or(line, "currency");
    // The policy is looked up by the statement date, not by a posting_date from the body, so
    // moving the posting date changes neither the need for a rate nor the places.
    const PolicyInfo policy = effective_policy_info(conn, book_id, string_member_or(line, "statement_date"));
    // Braced initialisers run left to right, so a refused rate throws before the places are worked
    // out.
    return {resolve_exchange_rate(payload, currency, policy), cash_money_places(policy, currency)};
}

// The line's description trimmed, when not blank.
std::optional<std::string> line_description(const json& line) { return optional_string(line, "description"); }

// A body member passed on as given, null when missing.
json passed_on(const json& payload, std::string_view key) {
    const json* value = payload_field(payload, key);
    return value ? *value : json(nullptr);
}

json optional_text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The id of the created document's entry; an internal error names what is missing.
std::string created_entry_id(const json& created, std::string_view key, const char* missing) {
    const json* id = payload_field(created, key);
    // A number or null under the key counts as missing too; without the type test get would throw
    // a JSON error instead of an ApiError.
    if (!id || !id->is_string()) throw ApiError::internal(missing);
    return id->get<std::string>();
}

// Posts an entry between the statement account and the body's offset account, then matches the
// line to it. The JSON returned is the entry as it was before the match.
json create_entry(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                  const CreatableLine& creatable, const HeaderList& headers, const json& payload) {
    const json& line = creatable.line;
    const std::string account_id = string_member_or(line, "account_id");
    const std::string statement_date = string_member_or(line, "statement_date");
    const std::string offset_account_id = required_string(payload, "offset_account_id");
    // With the same account on both sides the entry would debit and credit it by the same amount
    // and leave no movement to match the line.
    if (offset_account_id == account_id)
        throw ApiError::validation("offset_account_id", "OFFSET_ACCOUNT_CONFLICT",
                                   "offset_account_id must differ from the statement account");
    // Called only for its throw, the record is dropped. The offset account is not put through
    // ensure_statement_account_record, so it need not be a statement account.
    statement_account_record(conn, book_id, offset_account_id);  // 404 "ACCOUNT_NOT_FOUND"
    // The dates fall back in a chain: posting_date to the statement date, transaction_date to
    // posting_date. A line of the 5th with only a posting_date of the 7th in the body gets the 7th
    // for both. Each is held to the window around the statement date, not compared with the other.
    const std::string posting_date = bank_line_date_field(payload, "posting_date", statement_date);
    ensure_bank_line_match_window(statement_date, posting_date, "posting_date");
    const std::string transaction_date = bank_line_date_field(payload, "transaction_date", posting_date);
    ensure_bank_line_match_window(statement_date, transaction_date, "transaction_date");
    const std::string currency = string_member_or(line, "currency");
    const LinePricing pricing = line_pricing(conn, book_id, creatable, payload);
    // The body can replace source_ref and description, but source_type is fixed. Without a
    // source_ref, line id "L7" gives "bank-line:L7"; the description falls back to the line's own
    // and then to the fixed text.
    const json entry_payload = {
        {"transaction_date", transaction_date},
        {"posting_date", posting_date},
        {"source_ref", optional_string(payload, "source_ref").value_or("bank-line:" + std::string(line_id))},
        {"source_type", "bank_line"},
        {"description",
         optional_string(payload, "description").value_or(line_description(line).value_or("Statement line adjustment"))},
        {"lines", bank_line_entry_lines(creatable.account, account_id, offset_account_id, creatable.amount, currency,
                                        pricing.exchange_rate, pricing.places)},
    };
    json entry = create_posted_entry(conn, book_id, entry_payload, headers);
    const std::string entry_id = created_entry_id(entry, "id", "created journal entry id missing");
    // Matching comes last because it needs the id of the posted entry. The body's note goes to the
    // match, not into the entry.
    match_bank_line_to_entries(conn, book_id, line_id, {entry_id}, optional_string(payload, "note"), headers);
    return entry;
}

// A receipt into, or a payment out of, the line's account for the whole amount, unapplied.
json create_cash_movement(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                          const CreatableLine& creatable, bool receipt, const HeaderList& headers,
                          const json& payload) {
    const json& line = creatable.line;
    const std::string kind = account_statement_account_kind(creatable.account);
    const int sign = creatable.amount.signum();
    // A zero amount fails this test and the payment test below alike, so neither document can be
    // created for nothing.
    if (receipt && !(kind == "bank_asset" && sign > 0))
        throw ApiError::validation("line_id", "BANK_LINE_RECEIPT_NOT_ALLOWED",
                                   "only positive bank/debit statement lines can create receipts");
    // On a bank account -80 is an outflow, on a card +80 is a charge, and both are payments. A
    // negative card line fits neither test, nor the one for settlements, which leaves the entry
    // kind for it.
    if (!receipt && !((kind == "bank_asset" && sign < 0) || (kind == "credit_card_liability" && sign > 0)))
        throw ApiError::validation("line_id", "BANK_LINE_PAYMENT_NOT_ALLOWED",
                                   "only bank outflows and credit-card charges can create payments");
    const std::string statement_date = string_member_or(line, "statement_date");
    const char* date_key = receipt ? "receipt_date" : "payment_date";
    const std::string document_date = bank_line_date_field(payload, date_key, statement_date);
    // posting_date follows the document date when absent, so a body with only receipt_date moves
    // both, and the window check then covers that date as well.
    const std::string posting_date = bank_line_date_field(payload, "posting_date", document_date);
    ensure_bank_line_match_window(statement_date, posting_date, "posting_date");
    const char* party_key = receipt ? "customer_id" : "vendor_id";
    const std::string party = required_string(payload, party_key);
    const LinePricing pricing = line_pricing(conn, book_id, creatable, payload);
    const char* control_key = receipt ? "ar_account_id" : "ap_account_id";

    // The kind of document carries the direction, so the amount loses its sign: -80 at two places
    // is sent as "80.00", both as the total and as the unapplied part.
    const std::string amount = money_text(creatable.amount.abs(), pricing.places);
    std::optional<std::string> description = optional_string(payload, "description");
    if (!description) description = line_description(line);
    // Built afresh rather than copied from the payload: currency, amount and cash account come
    // from the line and cannot be overridden by the body, and body members not named here do not
    // reach the document creator.
    json request = {
        {party_key, party},
        {date_key, document_date},
        {"posting_date", posting_date},
        {"currency", string_member_or(line, "currency")},
        {"amount_total", amount},
        {"unapplied_amount", amount},
        {receipt ? "deposit_account" : "funding_account", string_member_or(line, "account_id")},
        {"description", optional_text_or_null(description)},
        {control_key, passed_on(payload, control_key)},
        {"unapplied_account_id", passed_on(payload, "unapplied_account_id")},
        {"dimensions", passed_on(payload, "dimensions")},
    };
    // Added only when the body has it, so that the creator sees an absent member rather than a
    // null.
    if (const json* rate = payload_field(payload, "exchange_rate")) request["exchange_rate"] = *rate;
    json created = receipt ? create_receipt_record(conn, book_id, request, headers)
                           : create_payment_record(conn, book_id, request, headers);
    // Receipts and payments carry their entry under "journal_entry_id", whereas in create_entry
    // the created resource is the entry itself and "id" is read.
    const std::string entry_id =
        created_entry_id(created, "journal_entry_id",
                         receipt ? "created receipt journal entry id missing" : "created payment journal entry id missing");
    match_bank_line_to_entries(conn, book_id, line_id, {entry_id}, optional_string(payload, "note"), headers);
    return created;
}

// A payout of a processor into the bank account: the settlement creation, linked to the
// line, with the line's defaults filled in where the body has no such key.
json create_processor_settlement(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                 const CreatableLine& creatable, const HeaderList& headers, const json& payload) {
    if (!(account_statement_account_kind(creatable.account) == "bank_asset" && creatable.amount.signum() > 0))
        throw ApiError::validation("line_id", "BANK_LINE_PROCESSOR_SETTLEMENT_NOT_ALLOWED",
                                   "processor settlements are available on positive bank/debit statement lines only");
    // Defaults are filled into the body, which must therefore be an object (null reads as {}).
    if (!payload.is_object() && !payload.is_null())
        throw ApiError::bad_request("VALIDATION_FAILED", "request body must be a JSON object");
    // Only the places are used below, but the call also refuses a body that lacks a needed rate.
    // The rate itself reaches the settlement inside the copied body.
    const LinePricing pricing = line_pricing(conn, book_id, creatable, payload);
    json settlement_payload = payload.is_object() ? payload : json::object();
    const json defaults = {
        {"net_amount", money_text(creatable.amount, pricing.places)},
        {"settlement_kind", "processor_payout"},
        {"party_kind", "processor"},
        {"source_ref", "processor-settlement:" + std::string(line_id)},
        {"description", line_description(creatable.line).value_or("Processor payout settlement")},
    };
    // Presence of the key decides, not its value: a "description" sent as null stays null and is
    // not replaced by the default.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!settlement_payload.contains(it.key())) settlement_payload[it.key()] = it.value();
    // No match call follows as in the other creators; the line id goes along as an argument for
    // the settlement creation to link.
    return create_settlement_from_payload(conn, book_id, settlement_payload, headers, std::string(line_id),
                                          std::nullopt);
}

}  // namespace statement_line_transactions

json bank_line_entry_lines(const json& account, std::string_view statement_account_id,
                           std::string_view offset_account_id, const Decimal& amount, std::string_view currency,
                           const Decimal& exchange_rate, std::uint32_t places) {
    // Zero has no direction, so neither side could be chosen below.
    if (amount.is_zero()) throw validation_failed("statement amount must not be 0", "amount");
    const std::string text = money_text(amount.abs(), places);
    const std::string kind = account_statement_account_kind(account);
    // A bank account is an asset and is debited when money comes in; a card is a liability and is
    // credited by a charge. So -25 on a bank account debits the offset account and credits the
    // bank, while -25 on a card debits the card. With zero refused above, "not positive" means
    // negative.
    bool statement_debited = false;
    if (kind == "bank_asset")
        statement_debited = amount.is_positive();
    else if (kind == "credit_card_liability")
        statement_debited = !amount.is_positive();
    else
        throw ApiError::validation("account_id", "BANK_ACCOUNT_REQUIRED",
                                   "account_id must reference an active bank/debit or credit card statement account");
    // `side` becomes the JSON key, so a line holds either debit_source or credit_source. Both
    // lines share one text, currency and rate, which keeps the entry balanced.
    auto journal_line = [&](int line_no, std::string_view account_id, const char* side) {
        return json{{"line_no", line_no},
                    {"account_id", account_id},
                    {"source_currency", currency},
                    {"exchange_rate", decimal_to_text(exchange_rate)},
                    {side, text}};
    };
    return json::array({journal_line(1, statement_debited ? statement_account_id : offset_account_id, "debit_source"),
                        journal_line(2, statement_debited ? offset_account_id : statement_account_id, "credit_source")});
}

json create_bank_line_transaction(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                  BankLineTransaction kind, const HeaderList& headers, const json& payload) {
    using namespace statement_line_transactions;
    // Runs ahead of every creator, so a line that is not unmatched is reported before any error in
    // the payload.
    const CreatableLine creatable = ensure_bank_line_can_create_transaction(conn, book_id, line_id);
    if (kind == BankLineTransaction::entry) return create_entry(conn, book_id, line_id, creatable, headers, payload);
    if (kind == BankLineTransaction::processor_settlement)
        return create_processor_settlement(conn, book_id, line_id, creatable, headers, payload);
    // Receipt and payment are what is left here. A new enumerator without its own branch above
    // would be handled as a payment.
    return create_cash_movement(conn, book_id, line_id, creatable, kind == BankLineTransaction::receipt, headers,
                                payload);
}

}  // namespace corvane
