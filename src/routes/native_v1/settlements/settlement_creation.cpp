/*
 * Validates a settlement payload, posts it as one journal entry and stores the settlement row
 * beside that entry. A linked bank statement line, when given, takes over as the source of
 * currency, bank account and net amount; otherwise these come from the payload, with the
 * functional currency as default. Amounts must satisfy net = gross + tax - fee - refund - reserve,
 * which is also what makes the entry balance in its source currency. The function runs top to
 * bottom: dates, policy and rate, bank account, amounts, component accounts, texts, entry, row,
 * links and match, audit. Later steps rely on checks made earlier, so blocks cannot be moved
 * freely.
 */
#include "routes/native_v1/settlements/settlement_creation.h"

#include <array>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/decimal.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/settlements/settlement_records.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace settlement_creation {

// A settlement's exchange rate is a rate, not money: it has always been read rounded to 2
// places, with refusals of its own rather than those of the documents' rate reader, and
// the book's scale leaves it as it is.
constexpr std::uint32_t kSettlementRatePlaces = 2;

// Trimmed and with ASCII capitals lowered when a non-blank string, else the default.
std::string settlement_normalized_text(const json& payload, std::string_view key, std::string_view fallback) {
    const std::optional<std::string> text = optional_string(payload, key);
    return text ? ascii_lower(*text) : std::string(fallback);
}

// An absent amount counts as zero and a negative one is refused. The sign is fixed by the
// component's role, so a fee of 3.00 is sent as 3.00 and subtracted later.
Decimal settlement_optional_nonnegative_decimal(const json& payload, std::string_view key, std::uint32_t places) {
    const Decimal value = optional_decimal(payload_field(payload, key), key, places).value_or(Decimal());
    if (value.signum() < 0) throw validation_failed(std::string(key) + " must be zero or positive", std::string(key));
    return value;
}

// Absent dimensions give an empty list, while a value that is not an array is refused. The
// normalized list is used twice by the caller: on each line of the entry and in the settlement
// row.
std::vector<json> settlement_dimensions_from_payload(db::Connection& conn, std::string_view book_id,
                                                     const json& payload) {
    const json* dimensions = payload_field(payload, "dimensions");
    if (!dimensions) return {};
    if (!dimensions->is_array()) throw validation_failed("dimensions must be an array", "dimensions");
    return normalize_dimension_links(conn, book_id, dimensions->get<std::vector<json>>(), "dimensions");
}

// Resolves the gross, tax, fee, refund or reserve account. The checks run from existence to status
// to conflict to kind, and the first failure decides the refusal code. The field name is passed in
// so the refusal points at the payload key the caller sent.
json resolve_settlement_component_account_reference(db::Connection& conn, std::string_view book_id,
                                                     std::string_view reference, std::string_view field,
                                                     std::string_view bank_account_id) {
    const std::string name(field);
    const std::optional<json> account = find_account_by_reference(conn, book_id, reference);
    if (!account) throw ApiError::validation(name, "ACCOUNT_NOT_FOUND", name + " must reference an existing account");
    if (string_member_or(*account, "status") != "active")
        throw ApiError::validation(name, "ACCOUNT_INACTIVE", name + " must reference an active account");
    // A component posted to the bank account would distort the deposit: with net 97.00 and a fee
    // of 3.00 both debited there, the bank would show 100.00 although 97.00 arrived.
    if (string_member_or(*account, "id") == bank_account_id)
        throw ApiError::validation(name, "SETTLEMENT_ACCOUNT_CONFLICT",
                                   "settlement component accounts must differ from the bank statement account");
    // Refuses other bank and credit card accounts too, not just the one receiving this deposit.
    const std::string kind = account_statement_account_kind(*account);
    if (kind == "bank_asset" || kind == "credit_card_liability")
        throw ApiError::validation(name, "ACCOUNT_TYPE_MISMATCH", name + " must reference a non-statement business account");
    return *account;
}

// One component of the settlement: its amount and, when one was given, its account.
struct Component {
    // Both keys do double duty: they name the payload field to read and the field reported in a
    // refusal.
    const char* amount_key;
    const char* account_key;
    Decimal amount;
    // May be set while the amount is zero. The account is then stored on the row, but no entry
    // line is posted for it.
    std::optional<std::string> account_id;
};

std::string account_id_or_internal(const json& account, const char* missing) {
    const json* id = payload_field(account, "id");
    if (!id || !id->is_string()) throw ApiError::internal(missing);
    return id->get<std::string>();
}

// Sums of amounts each below 10^17 at the book's places; beyond that the decimal type is not asked.
void ensure_amount_in_range(const Decimal& value, std::string_view key) {
    // The limit itself is refused: 99999999999999999 passes and 100000000000000000 does not. It is
    // parsed once, on first use.
    static const Decimal kLimit = *Decimal::parse("100000000000000000");
    if (value.abs() >= kLimit) throw validation_failed(std::string(key) + " is too large", std::string(key));
}

}  // namespace settlement_creation

json create_settlement_from_payload(db::Connection& conn, std::string_view book_id, const json& payload,
                                    const HeaderList& headers, const std::optional<std::string>& bank_line_id,
                                    const std::optional<std::string>& replaced_settlement_id) {
    using namespace settlement_creation;
    // 1-5: the linked line and the dates.
    std::optional<json> line;
    // Loaded first because the dates, currency, bank account and net below all branch on whether a
    // line is linked.
    if (bank_line_id) line = get_bank_line_from_conn(conn, book_id, *bank_line_id);
    const std::string statement_date = line ? string_member_or(*line, "statement_date") : std::string();
    // Without a line the transaction date is mandatory. With one, the line's statement date is
    // handed to the reader along with the payload.
    const std::string transaction_date =
        line ? bank_line_date_field(payload, "transaction_date", statement_date)
             : checked_date(required_string(payload, "transaction_date"), "transaction_date");
    // Defaults to the transaction date, which satisfies the ordering check below by itself.
    const std::string posting_date =
        checked_date(optional_string(payload, "posting_date").value_or(transaction_date), "posting_date");
    // This compares text, so it depends on checked_date returning a form whose alphabetical order
    // is also date order.
    if (posting_date < transaction_date)
        throw validation_failed("posting_date must be on or after transaction_date", "posting_date");
    if (line) {
        // Both dates are held to the matching window here, before anything is posted, since the
        // line is matched to the new entry at the end.
        ensure_bank_line_match_window(statement_date, transaction_date, "transaction_date");
        ensure_bank_line_match_window(statement_date, posting_date, "posting_date");
    }

    // 6-8: policy, currency, rate.
    const PolicyInfo policy = effective_policy_info(conn, book_id, posting_date);
    std::string currency;
    // A linked line's currency wins and the payload's currency is not consulted. A blank currency
    // on a stored line is an internal error, as the caller did not supply it.
    if (line) {
        currency = string_member_or(*line, "currency");
        if (trim_white_space(currency).empty()) throw ApiError::internal("bank line currency is missing");
    } else {
        currency = optional_string(payload, "currency").value_or(policy.functional_currency);
    }
    // The rate of 1 survives only when no rate was sent and the currency is the functional one. A
    // rate sent for the functional currency is used as given.
    Decimal exchange_rate = *Decimal::parse("1");
    if (auto rate = optional_decimal(payload_field(payload, "exchange_rate"), "exchange_rate", kSettlementRatePlaces)) {
        // The sign is tested on the rate as read at two places, so a rate of 0.004 is already 0.00
        // here and is refused.
        if (rate->signum() <= 0) throw validation_failed("exchange_rate must be greater than zero", "exchange_rate");
        exchange_rate = *rate;
    } else if (currency != policy.functional_currency) {
        throw validation_failed("exchange_rate is required when currency differs from the functional currency",
                                "exchange_rate");
    }
    const std::string rate_text = decimal_to_text(exchange_rate);
    // Amounts are read, compared, posted and stored with this one number of places, so the
    // equality tests on the net below compare like with like.
    const std::uint32_t places = cash_money_places(policy, currency);

    // 9: the bank account.
    json bank_account;
    // The linked line also fixes the bank account, and a bank_account in the payload is not read.
    // A wrong account kind is reported at bank_line_id, the field that brought the account in.
    if (line) {
        const json* account_id = payload_field(*line, "account_id");
        if (!account_id || !account_id->is_string()) throw ApiError::internal("bank line account id missing");
        bank_account = get_account_columns(conn, book_id, account_id->get<std::string>());
        if (!is_bank_asset_statement_account(bank_account))
            throw validation_failed("linked bank line must reference a bank statement account", "bank_line_id");
    } else {
        bank_account = resolve_bank_deposit_bank_account_reference(conn, book_id,
                                                                   required_string(payload, "bank_account"),
                                                                   "bank_account");
    }
    const std::string bank_account_id = account_id_or_internal(bank_account, "settlement bank account id missing");

    // 10-13: amounts, the computed net and the identity.
    const Decimal gross = required_decimal_positive(payload, "gross_amount", places);
    // The order matters: the named references below pick tax, fee, refund and reserve by position.
    std::array<Component, 4> components = {{
        {"tax_amount", "tax_account_id", Decimal(), std::nullopt},
        {"fee_amount", "fee_account_id", Decimal(), std::nullopt},
        {"refund_amount", "refund_account_id", Decimal(), std::nullopt},
        {"reserve_amount", "reserve_account_id", Decimal(), std::nullopt},
    }};
    for (Component& component : components)
        component.amount = settlement_optional_nonnegative_decimal(payload, component.amount_key, places);
    // References, not copies: the account ids filled in by the later loop over the array must be
    // visible through these names when the lines and the row are written.
    Component& tax = components[0];
    Component& fee = components[1];
    Component& refund = components[2];
    Component& reserve = components[3];
    // Each amount is bounded before the sum is formed, so the addition below works on limited
    // operands.
    ensure_amount_in_range(gross, "gross_amount");
    for (const Component& component : components) ensure_amount_in_range(component.amount, component.amount_key);
    // For example, gross 100.00 + tax 20.00 - fee 3.50 - refund 10.00 - reserve 5.00 gives 101.50.
    const Decimal computed_net = round_money(gross + tax.amount - fee.amount - refund.amount - reserve.amount, places);
    // Zero is refused as well, so deductions that use up the whole takings cannot be recorded as a
    // settlement.
    if (computed_net.signum() <= 0)
        throw validation_failed("gross/tax/fee/refund/reserve must produce a positive net_amount", "net_amount");
    Decimal net;
    if (!line) {
        net = required_decimal_positive(payload, "net_amount", places);
    } else {
        // A line without an amount reads as zero and is refused along with negative ones, since a
        // settlement is money arriving at the bank.
        net = round_money(decimal_from_text(string_member_or(*line, "amount", "0"), "amount"), places);
        if (net.signum() <= 0)
            throw ApiError::validation("bank_line_id", "BANK_LINE_SETTLEMENT_NOT_ALLOWED",
                                       "settlements require a positive bank statement line amount");
        // With a linked line, net_amount is optional and serves as a cross-check; the line's
        // amount is what gets posted.
        if (payload_field(payload, "net_amount") &&
            required_decimal_positive(payload, "net_amount", places) != net)
            throw validation_failed("net_amount must equal the linked bank line amount", "net_amount");
    }
    // This identity balances the entry in its source currency. In the example above, debits of
    // 101.50 + 3.50 + 10.00 + 5.00 equal credits of 100.00 + 20.00, both 120.00.
    if (net != computed_net)
        throw validation_failed("net_amount must equal gross_amount + tax_amount - fee_amount - refund_amount - reserve_amount",
                                "net_amount");

    // 14-16: accounts.
    const json gross_account = resolve_settlement_component_account_reference(
        conn, book_id, required_string(payload, "gross_account_id"), "gross_account_id", bank_account_id);
    const std::string gross_account_id = account_id_or_internal(gross_account, "gross account id missing");
    // An account that was sent is resolved even when its amount is zero, so a bad reference is
    // refused although no line would use it.
    for (Component& component : components)
        if (auto reference = optional_string(payload, component.account_key))
            component.account_id = account_id_or_internal(
                resolve_settlement_component_account_reference(conn, book_id, *reference, component.account_key,
                                                               bank_account_id),
                "component account id missing");
    // Guarantees an account for each positive amount. The line building below dereferences
    // account_id on the strength of this check.
    for (const Component& component : components)
        if (component.amount.signum() > 0 && !component.account_id)
            throw validation_failed(std::string(component.account_key) + " is required when " + component.amount_key +
                                        " is provided",
                                    component.account_key);

    // 17-21: kinds, party, links, references, number.
    const std::string settlement_kind = settlement_normalized_text(payload, "settlement_kind", "external_net");
    const std::string party_kind = settlement_normalized_text(payload, "party_kind", "external_counterparty");
    const std::optional<std::string> party_name = optional_string(payload, "party_name");
    const std::vector<json> dimensions = settlement_dimensions_from_payload(conn, book_id, payload);
    const json* attachment_field = payload_field(payload, "attachment_ids");
    const json* external_field = payload_field(payload, "external_doc_ids");
    const std::vector<std::string> attachment_ids = optional_string_array(attachment_field, "attachment_ids");
    const std::vector<std::string> external_doc_ids = optional_string_array(external_field, "external_doc_ids");
    std::string source_ref = optional_string(payload, "source_ref").value_or("");
    // Falls back to the linked line's id, or to a fresh random id without hyphens when there is no
    // line, so the entry always carries a non-empty reference.
    if (source_ref.empty()) {
        std::string uuid = crypto::uuid_v4();
        std::erase(uuid, '-');
        source_ref = "settlement:" + (line ? *bank_line_id : uuid);
    }
    // The first text found wins: description, memo, the linked line's description, then a phrase
    // built from the party name, and last a fixed one. The dereference of description further down
    // depends on this chain ending in a value.
    std::optional<std::string> description = optional_string(payload, "description");
    if (!description) description = optional_string(payload, "memo");
    if (!description && line) description = optional_string(*line, "description");
    if (!description) description = party_name ? "Settlement from " + *party_name : "External settlement";
    // Requested after the checks above, so a payload they refuse does not reach the numbering.
    const std::string document_number = resolve_journal_resource_document_number(conn, book_id, "settlement", "SET");

    // 22-23: the lines, in their fixed order, and the entry.
    json lines = json::array();
    // Numbers lines from 1 by the count already added, and puts the amount under either
    // debit_source or credit_source. The lambda captures by reference, so it writes straight into
    // lines.
    auto add_line = [&](const std::string& account_id, const Decimal& amount, bool credit) {
        lines.push_back({{"line_no", lines.size() + 1},
                         {"account_id", account_id},
                         {"source_currency", currency},
                         {"exchange_rate", rate_text},
                         {credit ? "credit_source" : "debit_source", money_text(amount, places)},
                         {"dimensions", dimensions}});
    };
    // The bank line has to stay first: the rounding step below addresses it as index 0, and the
    // detail form later reads the settlement's exchange rate from the entry's first line.
    add_line(bank_account_id, net, false);
    // Components with a zero amount get no line, so the simplest settlement posts two lines: bank
    // against gross.
    for (const Component* component : {&fee, &refund, &reserve})
        if (component->amount.signum() > 0) add_line(*component->account_id, component->amount, false);
    add_line(gross_account_id, gross, true);
    if (tax.amount.signum() > 0) add_line(*tax.account_id, tax.amount, true);
    // Converted line by line, the lines may not balance in the functional currency: the bank
    // line takes the rounding, as the amount that reached the bank is what the others explain.
    balance_functional_rounding(lines, 0, policy.scale);
    // Attachment and document ids keep the difference between not sent, which is passed on as
    // null, and sent as an empty array, which stays an empty array.
    const json entry_payload = {
        {"transaction_date", transaction_date},
        {"posting_date", posting_date},
        {"source_ref", source_ref},
        {"source_type", "settlement"},
        {"document_number", document_number},
        {"description", *description},
        {"attachment_ids", attachment_field && !attachment_field->is_null() ? json(attachment_ids) : json(nullptr)},
        {"external_doc_ids", external_field && !external_field->is_null() ? json(external_doc_ids) : json(nullptr)},
        {"lines", lines},
    };
    // Posted before the row is inserted because the row stores the entry's id.
    const json entry = create_posted_entry(conn, book_id, entry_payload, headers);
    const json* entry_id_value = payload_field(entry, "id");
    if (!entry_id_value || !entry_id_value->is_string()) throw ApiError::internal("settlement journal entry id missing");
    const std::string entry_id = entry_id_value->get<std::string>();

    // 24-26: the row, the replacement link and the line's match.
    const std::string now = now_or_internal();
    const std::string id = crypto::uuid_v4();
    auto money = [places](const Decimal& value) { return money_text(value, places); };
    // Unused components store a zero amount, while an account that was not given stays NULL. The
    // new row points back to the settlement it replaces; its own reversal and replacement columns
    // start NULL and are filled by a later correction.
    run_cached(conn, R"SQL(
        INSERT INTO settlements (
            id, book_id, journal_entry_id, reversal_entry_id, replaces_settlement_id, replacement_settlement_id,
            bank_line_id, settlement_kind, party_kind, party_name, currency, gross_amount, tax_amount, fee_amount,
            refund_amount, reserve_amount, net_amount, bank_account_id, gross_account_id, tax_account_id,
            fee_account_id, refund_account_id, reserve_account_id, dimensions_json, status, created_at, updated_at
        ) VALUES (?1, ?2, ?3, NULL, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
                  ?20, ?21, ?22, 'posted', ?23, ?23))SQL",
               id, book_id, entry_id, replaced_settlement_id, bank_line_id, settlement_kind, party_kind, party_name,
               currency, money(gross), money(tax.amount), money(fee.amount), money(refund.amount),
               money(reserve.amount), money(net), bank_account_id, gross_account_id, tax.account_id, fee.account_id,
               refund.account_id, reserve.account_id, serialize_dimension_links(dimensions), now);
    // Completes the link in the other direction, from the old row to the new one. The old row's
    // status is left for the caller to change.
    if (replaced_settlement_id)
        run_cached(conn, "UPDATE settlements SET replacement_settlement_id = ?3, updated_at = ?4 WHERE book_id = ?1 AND id = ?2",
                   book_id, *replaced_settlement_id, id, now);
    // Needs the posted entry's id, and runs before the detail form is read so that the form lists
    // the matched line.
    if (line)
        match_bank_line_to_entries(conn, book_id, *bank_line_id, {entry_id}, optional_string(payload, "note"), headers);

    // 27-29.
    json settlement = get_settlement_from_conn(conn, book_id, id);
    // There is no before image, as the settlement did not exist until now.
    write_audit(conn, std::string(book_id), "settlement", id, "create", headers, std::nullopt, settlement);
    return settlement;
}

}  // namespace corvane
