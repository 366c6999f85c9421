/*
 * Creates and changes tax codes, whose content is a sales rule and a purchase rule. A client may
 * send full rules or flat fields (rate, direction, two accounts); flat fields are first turned
 * into one rule per side, which then serves as fallback where no rule is given. Direction, rate
 * and account columns are derived from the resulting rules, not copied from the request, so they
 * follow the rules. A change starts from the stored code, is refused for posting attributes once
 * the code is in use, and ends like a creation with a read back and an audit record.
 */
#include "routes/native_v1/tax_engine/tax_code_writes.h"

#include <array>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_codes.h"
#include "routes/native_v1/tax_engine/tax_rules.h"
#include "state/timestamps.h"

namespace corvane {

namespace {

// The two sides of a code: which rule key, legacy component, account key and type.
struct TaxCodeSide {
    // The keys name payload members; the component code and name label the single component built
    // for this side from flat fields.
    std::string_view rule_key;
    std::string_view component_code;
    std::string_view component_name;
    std::string_view account_key;
    std::string_view account_type;
    std::string_view enabling_direction;  // besides "both"
};

// Tax on sales is owed, hence a liability account, while tax on purchases can be claimed, hence an
// asset account. The account checks and the choice of primary account both rely on this pairing.
constexpr TaxCodeSide kSalesSide{"sales_rule", "OUTPUT", "Output Tax", "tax_payable_account_id", "liability", "sales"};
constexpr TaxCodeSide kPurchaseSide{"purchase_rule", "INPUT", "Input Tax", "tax_receivable_account_id", "asset",
                                    "purchase"};

// The flat fields a client may describe a code with.
struct LegacyTaxFields {
    std::string direction;
    Decimal rate;
    std::optional<std::string> payable_account_id;
    std::optional<std::string> receivable_account_id;
};

// What is stored besides name and status: the rules and the columns derived from them.
struct DerivedTaxCode {
    TaxDirectionRule sales_rule;
    TaxDirectionRule purchase_rule;
    std::string direction;
    Decimal rate;
    std::optional<std::string> payable_account_id;
    std::optional<std::string> receivable_account_id;
};

// On a change, one of these keys is enough to lock a used code and to rebuild both rules, so a new
// flat field has to be added here too.
constexpr std::array<std::string_view, 4> kLegacyKeys{"rate", "direction", "tax_payable_account_id",
                                                      "tax_receivable_account_id"};

bool has_key(const nlohmann::json& payload, std::string_view key) { return payload_field(payload, key) != nullptr; }

bool has_any_legacy_key(const nlohmann::json& payload) {
    for (std::string_view key : kLegacyKeys)
        if (has_key(payload, key)) return true;
    return false;
}

void ensure_legacy_accounts(db::Connection& conn, std::string_view book_id, const LegacyTaxFields& fields) {
    // An account that is not given is not checked; whether a rule can do without one is not
    // decided here.
    if (fields.payable_account_id)
        ensure_tax_account_role(conn, book_id, *fields.payable_account_id, kSalesSide.account_type,
                                kSalesSide.account_key);
    if (fields.receivable_account_id)
        ensure_tax_account_role(conn, book_id, *fields.receivable_account_id, kPurchaseSide.account_type,
                                kPurchaseSide.account_key);
}

TaxDirectionRule legacy_rule(const TaxCodeSide& side, const LegacyTaxFields& fields,
                             const std::optional<std::string>& account_id) {
    // Direction "sales" enables the sales side and disables the purchase side; "both" enables the
    // two. A disabled side still gets a rule object, so both rules exist for every code.
    const bool enabled = fields.direction == "both" || fields.direction == side.enabling_direction;
    return legacy_tax_direction_rule(enabled, fields.rate, account_id, side.component_code, side.component_name);
}

TaxDirectionRule legacy_sales_rule(const LegacyTaxFields& fields) {
    return legacy_rule(kSalesSide, fields, fields.payable_account_id);
}

TaxDirectionRule legacy_purchase_rule(const LegacyTaxFields& fields) {
    return legacy_rule(kPurchaseSide, fields, fields.receivable_account_id);
}

Decimal component_rate_sum(const TaxDirectionRule& rule) {
    Decimal sum;
    // A plain sum of the rates: 5 and 9.975 give 14.975. A rate text that does not parse is left
    // out of the sum.
    for (const auto& component : rule.components)
        if (auto rate = Decimal::parse(component.rate)) sum += *rate;
    return sum;
}

// Both rules normalised from the payload over their fallbacks, then the derived columns.
DerivedTaxCode derive_tax_code(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                               const TaxDirectionRule& sales_fallback, const TaxDirectionRule& purchase_fallback) {
    DerivedTaxCode derived;
    derived.sales_rule = normalize_tax_direction_rule(conn, book_id, payload_field(payload, kSalesSide.rule_key),
                                                      kSalesSide.rule_key, sales_fallback);
    derived.purchase_rule = normalize_tax_direction_rule(
        conn, book_id, payload_field(payload, kPurchaseSide.rule_key), kPurchaseSide.rule_key, purchase_fallback);
    // Must follow the normalising of both rules, since all columns are derived from them. A
    // direction sent by the client has an effect just through the fallback rules.
    derived.direction = tax_code_direction_from_rules(derived.sales_rule, derived.purchase_rule);
    // The column holds a single rate while the sides may differ, so the higher one is kept: 20 on
    // sales and 5 on purchases store 20.
    derived.rate = std::max(component_rate_sum(derived.sales_rule), component_rate_sum(derived.purchase_rule))
                       .round_dp(kRatePlaces);
    derived.payable_account_id =
        tax_code_primary_account_for_rule(conn, book_id, derived.sales_rule, kSalesSide.account_type);
    derived.receivable_account_id =
        tax_code_primary_account_for_rule(conn, book_id, derived.purchase_rule, kPurchaseSide.account_type);
    return derived;
}

void reject_variant(db::Connection& conn, std::string_view book_id, const std::optional<std::string>& own_id,
                    std::string_view code, const DerivedTaxCode& derived) {
    reject_rounding_variant_tax_code(conn, book_id, own_id, code, derived.rate, derived.direction,
                                     derived.payable_account_id, derived.receivable_account_id);
}

// A missing status reads as "active". The change path must therefore test for the key first, or a
// patch of the name would switch an inactive code back on.
std::string read_status(const nlohmann::json& payload) {
    return optional_status(payload, "status", {"active", "inactive"}, "active");
}

std::string read_direction(const nlohmann::json& payload) {
    return optional_status(payload, "direction", {"sales", "purchase", "both"}, "both");
}

}  // namespace

bool tax_code_has_posted_usage(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id) {
    // Reversed entries count as use because their lines stay in the journal with this code.
    // Entries in any other status do not lock it.
    return count_cached(conn, R"SQL(
            SELECT COUNT(*)
            FROM journal_lines jl
            JOIN journal_entries je ON je.id = jl.entry_id
            WHERE jl.tax_code_id = ?2 AND je.book_id = ?1 AND je.status IN ('posted', 'reversed'))SQL",
                        book_id, tax_code_id) > 0;
}

nlohmann::json create_tax_code_from_payload(db::Connection& conn, std::string_view book_id,
                                            const HeaderList& headers, const nlohmann::json& payload) {
    std::optional<std::string> requested_code = optional_present_string(payload, "code");
    // Uppercased before the uniqueness check, so "vat20" and "VAT20" count as the same code.
    if (requested_code) requested_code = uppercase_code(*requested_code);
    const std::string code = resolve_book_scoped_entity_code(conn, "tax_codes", "code", book_id, requested_code,
                                                             "TAX_CODE_EXISTS", "code already exists", "tax_code",
                                                             "TAX");
    const std::string name = required_string(payload, "name");
    LegacyTaxFields legacy;
    legacy.direction = read_direction(payload);
    // Without a rate the field stays 0, which is acceptable just when a rule is supplied, as
    // enforced below.
    if (has_key(payload, "rate")) legacy.rate = required_decimal_zero_or_positive(payload, "rate");
    legacy.payable_account_id = optional_string(payload, kSalesSide.account_key);
    legacy.receivable_account_id = optional_string(payload, kPurchaseSide.account_key);
    // Flat accounts are checked even when the payload also brings full rules that may not use
    // them.
    ensure_legacy_accounts(conn, book_id, legacy);
    if (!has_key(payload, "sales_rule") && !has_key(payload, "purchase_rule") && !has_key(payload, "rate"))
        throw validation_failed("rate is required unless sales_rule or purchase_rule is supplied", "rate");

    // Each side is settled separately: a payload with a sales_rule alone still gets its purchase
    // rule from the flat fields.
    const DerivedTaxCode derived =
        derive_tax_code(conn, book_id, payload, legacy_sales_rule(legacy), legacy_purchase_rule(legacy));
    reject_variant(conn, book_id, std::nullopt, code, derived);
    const std::string status = read_status(payload);

    // One timestamp for both columns, so a new code has equal created_at and updated_at.
    const std::string now = now_rfc3339();
    const std::string id = crypto::uuid_v4();
    try {
        db::Statement insert = conn.prepare(R"SQL(
            INSERT INTO tax_codes (id, book_id, code, name, rate, direction, tax_payable_account_id,
                                   tax_receivable_account_id, sales_rule_json, purchase_rule_json, status,
                                   created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))SQL");
        // The rate and direction written are the derived ones, so they agree with the stored rules
        // even if the payload named others beside a full rule.
        insert.bind_all(id, book_id, code, name, decimal_to_scale_text(derived.rate, kRatePlaces), derived.direction,
                        derived.payable_account_id, derived.receivable_account_id,
                        tax_direction_rule_to_value(derived.sales_rule).dump(),
                        tax_direction_rule_to_value(derived.purchase_rule).dump(), status, now, now);
        insert.run();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Read back so that the response and the audit record show the row as stored.
    nlohmann::json created = get_tax_code(conn, book_id, id);
    write_audit(conn, std::string(book_id), "tax_code", id, "create", headers, std::nullopt, created);
    return created;
}

nlohmann::json patch_tax_code_from_payload(db::Connection& conn, std::string_view book_id,
                                           std::string_view tax_code_id, const HeaderList& headers,
                                           const nlohmann::json& payload) {
    // Serves as the source of the values the payload leaves out and as the "before" state of the
    // audit record, so it must be read ahead of the update.
    const nlohmann::json before = get_tax_code(conn, book_id, tax_code_id);
    const TaxDirectionRule stored_sales = tax_direction_rule_from_json_value(payload_field(before, "sales_rule"),
                                                                             "sales_rule");
    const TaxDirectionRule stored_purchase =
        tax_direction_rule_from_json_value(payload_field(before, "purchase_rule"), "purchase_rule");

    // Any posting attribute present locks, even one equal to the stored value.
    const bool posting_attribute_present =
        has_any_legacy_key(payload) || has_key(payload, "sales_rule") || has_key(payload, "purchase_rule");
    // Name and status are not posting attributes, so a used code can still be renamed or made
    // inactive.
    if (posting_attribute_present && tax_code_has_posted_usage(conn, book_id, tax_code_id))
        throw ApiError::conflict("TAX_CODE_LOCKED",
                                 "tax code posting attributes cannot change after the tax code is used in posted "
                                 "entries; create a new tax code version instead");

    std::string name = string_member_or(before, "name");
    if (auto given = optional_string(payload, "name")) name = *given;

    // Gaps in the flat fields are filled from the stored code, so a patch with one field rebuilds
    // complete rules. A patch of rate 17.5 on a code for "both" keeps both sides and their
    // accounts.
    LegacyTaxFields legacy;
    if (has_key(payload, "rate")) {
        legacy.rate = required_decimal_zero_or_positive(payload, "rate");
    } else {
        legacy.rate = decimal_from_text(string_member_or(before, "rate", "0.0000"), "rate");
    }
    legacy.direction = has_key(payload, "direction") ? read_direction(payload)
                                                     : string_member_or(before, "direction", "both");
    auto account_value = [&](std::string_view key) -> std::optional<std::string> {
        // A member found in the payload decides alone, even if it yields no text; the stored
        // account is used when the payload has no such member.
        if (const nlohmann::json* given = payload_field(payload, key)) return nullable_json_text(given);
        return nullable_json_text(payload_field(before, key));
    };
    legacy.payable_account_id = account_value(kSalesSide.account_key);
    legacy.receivable_account_id = account_value(kPurchaseSide.account_key);
    ensure_legacy_accounts(conn, book_id, legacy);

    // A flat field replaces the stored rules of both sides with newly built ones, so a stored rule
    // of several components is not carried over. Without flat fields, a side whose rule is not in
    // the payload keeps its stored rule.
    const bool rebuild_from_legacy = has_any_legacy_key(payload);
    const DerivedTaxCode derived =
        derive_tax_code(conn, book_id, payload, rebuild_from_legacy ? legacy_sales_rule(legacy) : stored_sales,
                        rebuild_from_legacy ? legacy_purchase_rule(legacy) : stored_purchase);
    // Passes the code's own id, which a creation does not have yet, so the check can tell this row
    // from the others.
    reject_variant(conn, book_id, std::string(tax_code_id), string_member_or(before, "code"), derived);
    const std::string status =
        has_key(payload, "status") ? read_status(payload) : string_member_or(before, "status", "active");

    const std::string now = now_rfc3339();
    try {
        db::Statement update = conn.prepare(R"SQL(
            UPDATE tax_codes
            SET name = ?1, rate = ?2, direction = ?3, tax_payable_account_id = ?4, tax_receivable_account_id = ?5,
                sales_rule_json = ?6, purchase_rule_json = ?7, status = ?8, updated_at = ?9
            WHERE book_id = ?10 AND id = ?11)SQL");
        // Every column is written, changed or not, which is why each value above falls back to the
        // stored one.
        update.bind_all(name, decimal_to_scale_text(derived.rate, kRatePlaces), derived.direction,
                        derived.payable_account_id, derived.receivable_account_id,
                        tax_direction_rule_to_field_order_text(derived.sales_rule),
                        tax_direction_rule_to_field_order_text(derived.purchase_rule), status, now, book_id,
                        tax_code_id);
        update.run();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    nlohmann::json after = get_tax_code(conn, book_id, tax_code_id);
    write_audit(conn, std::string(book_id), "tax_code", tax_code_id, "update", headers, before, after);
    return after;
}

}  // namespace corvane
