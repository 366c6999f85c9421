// Registering an asset and changing its descriptive fields; neither posts anything.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/fixed_assets/fixed_asset_records.h"
#include "routes/native_v1/fixed_assets/fixed_asset_service.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace fixed_asset_register {

// Writes the descriptive side of an asset on the caller's connection. Creation reads the payload
// into locals, copies them into one FixedAssetRecord, inserts that record and answers JSON built
// from it without reading the row back. A patch loads the stored row first, uses it as the
// fallback for absent keys, updates the row and reads it again for the answer. Both end with an
// audit row, after the table write has succeeded. Amounts are fixed at creation, and a patch
// leaves them alone.
constexpr std::string_view kCodeExists = "FIXED_ASSET_CODE_EXISTS";
constexpr std::string_view kCodeExistsMessage = "code already exists";

// A JSON integer from 1 up to the largest signed 64-bit value; nothing else.
std::int64_t useful_life_months(const json& payload) {
    // The pointer leads into the payload itself, so it is only good while the payload lives.
    const json* value = payload_field(payload, "useful_life_months");
    if (value) {
        // The JSON library keeps a parsed non-negative integer as unsigned, so 60 takes this
        // branch. The upper bound has to be tested before the cast: 9223372036854775808 fits the
        // unsigned type but not the signed one. A number written as 12.0 is a float and passes
        // neither branch.
        if (value->is_number_unsigned()) {
            const auto months = value->get<std::uint64_t>();
            if (months >= 1 && months <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(months);
        } else if (value->is_number_integer() && value->get<std::int64_t>() >= 1) {
            // A parsed negative number is stored as signed and stops at the test above; a positive
            // value gets here only when the JSON was built from a signed C++ integer.
            return value->get<std::int64_t>();
        }
    }
    // An absent field, zero, a negative number, a fraction and a string all end in this one error.
    throw validation_failed("useful_life_months must be a positive integer", "useful_life_months");
}

// An account field of the request: only a non-blank string names an account.
std::optional<std::string> account_reference(db::Connection& conn, std::string_view book_id, const json& payload,
                                             std::string_view field, std::string_view type) {
    return resolve_optional_typed_account_reference(conn, book_id, optional_string(payload, field), field, type);
}

// SQLite's built-in lower() folds ASCII letters, so "fa-7" and "FA-7" count as the same code.
// Leaving out the asset's own id lets a patch resend the code the asset already has.
bool code_taken_by_other_asset(db::Connection& conn, std::string_view book_id, std::string_view code,
                               std::string_view asset_id) {
    return count_cached(conn, R"SQL(
        SELECT COUNT(*) FROM fixed_assets WHERE book_id = ?1 AND lower(code) = lower(?2) AND id <> ?3)SQL",
                        book_id, code, asset_id) > 0;
}

}  // namespace fixed_asset_register

// The steps run from reading to writing: code, name and dates first, then the scale the amounts
// depend on, then the account and entry references, and the insert after all of them. A refused
// field therefore leaves no row in fixed_assets.
json create_fixed_asset_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                               const json& payload) {
    namespace reg = fixed_asset_register;
    std::optional<std::string> requested_code = optional_present_string(payload, "code");
    // Folded before the lookup, so a request for "fa-7" is both checked and stored as "FA-7".
    if (requested_code) requested_code = ascii_upper(*requested_code);
    // With no code in the request the optional stays empty, and the resolver has to supply the
    // code, since its result is stored either way.
    const std::string code =
        resolve_book_scoped_entity_code(conn, "fixed_assets", "code", book_id, requested_code, reg::kCodeExists,
                                        reg::kCodeExistsMessage, "fixed_asset_code", "FA");
    const std::string name = required_string(payload, "name");
    const std::string acquisition_date = required_date(payload, "acquisition_date");
    // An asset without its own in-service date starts on the day it was acquired, which passes the
    // check below because equal dates are allowed.
    const std::string in_service_date = optional_date(payload, "in_service_date").value_or(acquisition_date);
    // This compares texts, which orders dates correctly only while both have the same fixed-width
    // year-month-day form.
    if (in_service_date < acquisition_date)
        throw validation_failed("in_service_date must be on or after acquisition_date", "in_service_date");

    // The register keeps the asset's amounts at the book's scale on its acquisition date.
    const std::uint32_t scale = scale_in_effect_or_newest(conn, book_id, acquisition_date);
    const Decimal cost = required_decimal_positive(payload, "cost", scale);
    // An absent residual value counts as zero, so the whole cost is then depreciable.
    const Decimal residual_value =
        optional_decimal(payload_field(payload, "residual_value"), "residual_value", scale).value_or(Decimal{});
    if (residual_value.is_negative())
        throw validation_failed("residual_value must be zero or positive", "residual_value");
    // Equality is refused too, which keeps cost less residual value above zero. With 1000.00 and
    // 1000.00 the depreciable amount would be zero, and the reversal's "accumulated at least the
    // basis" test would call an untouched asset fully depreciated.
    if (!(residual_value < cost)) throw validation_failed("residual_value must be less than cost", "residual_value");
    const std::int64_t useful_life_months = reg::useful_life_months(payload);
    const std::string method = optional_status(payload, "depreciation_method", {"straight_line"}, "straight_line");

    FixedAssetRecord asset;
    asset.asset_account_id = reg::account_reference(conn, book_id, payload, "asset_account_id", "asset");
    asset.accumulated_depreciation_account_id =
        reg::account_reference(conn, book_id, payload, "accumulated_depreciation_account_id", "asset");
    asset.depreciation_expense_account_id =
        reg::account_reference(conn, book_id, payload, "depreciation_expense_account_id", "expense");
    asset.acquisition_entry_id = optional_string(payload, "acquisition_entry_id");
    // The returned entry is dropped, so the call serves only to check the id within this book
    // before it is stored.
    if (asset.acquisition_entry_id) get_entry_from_conn(conn, book_id, *asset.acquisition_entry_id);

    const std::string now = now_rfc3339();
    asset.id = crypto::uuid_v4();
    asset.book_id = std::string(book_id);
    asset.code = code;
    asset.name = name;
    asset.acquisition_date = acquisition_date;
    asset.in_service_date = in_service_date;
    asset.cost = money_text(cost, scale);
    asset.residual_value = money_text(residual_value, scale);
    asset.useful_life_months = useful_life_months;
    asset.depreciation_method = method;
    // Stored as zero with all its decimals, for example 0.00 at scale 2. The reversal counts the
    // digits after the point in this text to learn the asset's scale, so a bare 0 would lose it.
    asset.accumulated_depreciation = money_text(Decimal{}, scale);
    // A request cannot register an asset as fully depreciated; that status comes from the amounts.
    asset.status = optional_status(payload, "status", {"active", "archived"}, "active");
    asset.created_at = now;
    asset.updated_at = now;

    // Parameter 17 fills both timestamps, so a new row has equal created_at and updated_at. The
    // disposal columns are not named and take their table defaults.
    run_cached(conn, R"SQL(
        INSERT INTO fixed_assets (id, book_id, code, name, acquisition_date, in_service_date, cost, residual_value,
                                  useful_life_months, depreciation_method, asset_account_id,
                                  accumulated_depreciation_account_id, depreciation_expense_account_id,
                                  acquisition_entry_id, accumulated_depreciation, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17))SQL",
               asset.id, asset.book_id, asset.code, asset.name, asset.acquisition_date, asset.in_service_date,
               asset.cost, asset.residual_value, asset.useful_life_months, asset.depreciation_method,
               asset.asset_account_id, asset.accumulated_depreciation_account_id,
               asset.depreciation_expense_account_id, asset.acquisition_entry_id, asset.accumulated_depreciation,
               asset.status, now);

    // The creation answer names only what creation writes: the disposal keys appear once
    // the asset is read back.
    json record = fixed_asset_to_json(asset);
    for (const char* key : {"disposal_entry_id", "disposal_type", "disposed_at"}) record.erase(key);
    write_audit(conn, std::string(book_id), "fixed_asset", asset.id, "create", headers, std::nullopt, record);
    return record;
}

// Works on the stored row: a key the payload lacks keeps its value, and an unknown id ends in the
// 404 before anything is written.
json patch_fixed_asset_record(db::Connection& conn, std::string_view book_id, std::string_view asset_id,
                              const HeaderList& headers, const json& payload) {
    namespace reg = fixed_asset_register;
    const FixedAssetRecord before = get_fixed_asset_record(conn, book_id, asset_id);
    std::string code = before.code;
    if (payload_field(payload, "code")) {
        code = ascii_upper(required_string(payload, "code"));
        if (reg::code_taken_by_other_asset(conn, book_id, code, asset_id))
            throw ApiError::conflict(std::string(reg::kCodeExists), std::string(reg::kCodeExistsMessage));
    }
    const std::string name = payload_field(payload, "name") ? required_string(payload, "name") : before.name;
    std::string status = before.status;
    if (payload_field(payload, "status")) {
        // Both locks look at whether the key is present, not at its value, so sending the current
        // status again is refused as well. Code and name can still be changed on such an asset if
        // status is left out.
        if (before.status == "fully_depreciated")
            throw ApiError::conflict("FIXED_ASSET_STATUS_LOCKED", "fully depreciated assets cannot change lifecycle status");
        // Reopening a sold asset would let it depreciate and be sold again while its
        // disposal entry stands; only reversing the disposal brings it back.
        if (fixed_asset_is_disposed(before))
            throw ApiError::conflict("FIXED_ASSET_STATUS_LOCKED", "disposed fixed assets cannot change lifecycle status");
        status = optional_status(payload, "status", {"active", "archived"}, "active");
    }
    // Code, name and status are written together, unchanged ones with their old value, and
    // updated_at moves even when the payload names none of them.
    run_cached(conn, "UPDATE fixed_assets SET code = ?3, name = ?4, status = ?5, updated_at = ?6 "
                     "WHERE book_id = ?1 AND id = ?2",
               book_id, asset_id, code, name, status, now_rfc3339());
    // Read back so that the answer and the audit row hold the new updated_at and, unlike the
    // creation answer, the disposal keys.
    json after = get_fixed_asset(conn, book_id, asset_id);
    write_audit(conn, std::string(book_id), "fixed_asset", asset_id, "update", headers, fixed_asset_to_json(before),
                after);
    return after;
}

}  // namespace corvane
