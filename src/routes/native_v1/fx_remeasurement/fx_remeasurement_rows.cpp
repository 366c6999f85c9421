/*
 * Sums posted ledger lines into one balance per account and foreign currency and works out how far
 * the booked functional amount is from what the caller's rate gives. preview_fx_rows drives it:
 * load_fx_groups fills a map from the ledger, add_posted_deltas adds what earlier runs posted,
 * ensure_rates_cover checks the rates, and only then are rows built. The deltas must come before
 * the rate check, because they can open a group or make an empty one count. The map's order is the
 * order of the rows.
 */
#include "routes/native_v1/fx_remeasurement/fx_remeasurement_rows.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace {

// Reversed entries are read along with posted ones so that an entry and its reversal cancel out;
// without them the reversal alone would count. The LEFT JOIN keeps entries that reverse nothing.
// load_fx_groups reads the columns by position, 0 to 11, so a change in this list must be carried
// over there.
constexpr std::string_view kFxLinesSql = R"(
    SELECT a.id AS account_id, a.code AS account_code, a.name AS account_name, a.type AS account_type,
           a.report_category, e.source_type, reversed_source.source_type AS reversed_source_type,
           l.source_currency, l.debit_source, l.credit_source, l.debit_functional, l.credit_functional
    FROM journal_entries e
    JOIN journal_lines l ON l.entry_id = e.id
    JOIN accounts a ON a.id = l.account_id
    LEFT JOIN journal_entries reversed_source ON reversed_source.id = e.reverses_entry_id
    WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND e.posting_date <= ?2)";

// Both nets are debit minus credit whatever the account type: a receivable of 100 is 100, a
// payable of 100 is -100. The same arithmetic then serves assets and liabilities without a change
// of sign.
struct FxGroup {
    std::string account_code;
    std::string account_name;
    Decimal source_net;
    Decimal current_functional_net;
};

// (account id, currency), in byte order of both.
using FxGroups = std::map<std::pair<std::string, std::string>, FxGroup>;

std::string folded(std::optional<std::string_view> text) {
    return ascii_lower(trim_white_space(text.value_or("")));
}

// Categories are an exclusion list: an asset with an empty or unknown category is remeasured,
// while " Inventory" folds to "inventory" and is left out. A missing type folds to empty and is
// never remeasured.
bool account_remeasured(std::string_view type, std::string_view category) {
    const std::string kind = folded(type);
    if (kind != "asset" && kind != "liability") return false;
    static const std::set<std::string, std::less<>> kExcluded = {"prepaid", "inventory", "fixed_asset",
                                                                 "contra_asset", "prepaid_expense"};
    return !kExcluded.contains(folded(category));
}

// The accounts tax codes post their tax on (payable, receivable and rule components). Tax is
// owed and claimed in the functional currency at the document's rate, and tax runs move it
// out in that currency: a foreign balance left there is no money to revalue.
std::set<std::string, std::less<>> tax_accounts(db::Connection& conn, std::string_view book_id) {
    std::set<std::string, std::less<>> accounts;
    for_each_cached_row(
        conn, R"(
            SELECT tax_payable_account_id FROM tax_codes WHERE book_id = ?1
            UNION SELECT tax_receivable_account_id FROM tax_codes WHERE book_id = ?1
            UNION SELECT json_extract(c.value, '$.account_id') FROM tax_codes t, json_each(t.sales_rule_json, '$.components') c
                WHERE t.book_id = ?1 AND json_valid(t.sales_rule_json) AND json_type(t.sales_rule_json, '$.components') = 'array'
            UNION SELECT json_extract(c.value, '$.account_id') FROM tax_codes t, json_each(t.purchase_rule_json, '$.components') c
                WHERE t.book_id = ?1 AND json_valid(t.purchase_rule_json) AND json_type(t.purchase_rule_json, '$.components') = 'array')",
        [&](const db::Statement& row) {
            // A tax code may lack one of these accounts, which comes back as NULL and is skipped.
            if (std::optional<std::string> id = row.column_optional_text(0)) accounts.insert(std::move(*id));
        },
        book_id);
    return accounts;
}

FxGroups load_fx_groups(db::Connection& conn, std::string_view book_id, const std::string& as_of,
                        const std::string& functional_currency) {
    const std::set<std::string, std::less<>> taxed = tax_accounts(conn, book_id);
    FxGroups groups;
    for_each_cached_row(
        conn, kFxLinesSql,
        [&](const db::Statement& line) {
            const std::string currency = line.column_text(7);
            if (currency == functional_currency) return;
            if (source_type_excluded_from_fx_remeasurement(line.column_text_view(5).value_or(""))) return;
            // A reversal follows the entry it reverses. If a payroll entry of 500 were skipped but
            // its reversal counted, the group would be left with -500 that the account does not
            // hold.
            const std::optional<std::string_view> reversed = line.column_text_view(6);
            if (reversed && source_type_excluded_from_fx_remeasurement(*reversed)) return;
            if (!account_remeasured(line.column_text_view(3).value_or(""), line.column_text_view(4).value_or("")))
                return;
            if (taxed.contains(line.column_text_view(0).value_or(""))) return;
            auto [group, inserted] = groups.try_emplace({line.column_text(0), currency});
            if (inserted) {
                group->second.account_code = line.column_text(1);
                group->second.account_name = line.column_text(2);
            }
            // A debit of 100 booked at 90 and a credit of 40 booked at 36 leave a source net of 60
            // and a functional net of 54.
            group->second.source_net += decimal_from_text(line.column_text(8), "debit_source") -
                                        decimal_from_text(line.column_text(9), "credit_source");
            group->second.current_functional_net += decimal_from_text(line.column_text(10), "debit_functional") -
                                                    decimal_from_text(line.column_text(11), "credit_functional");
        },
        book_id, as_of);
    return groups;
}

// What runs had posted by as_of, as posted: each delta, already at its policy's scale. A run
// reversed after as_of still counts, as its entry does in the ledger of that date.
void add_posted_deltas(db::Connection& conn, std::string_view book_id, const std::string& as_of, FxGroups& groups) {
    for (const json& row : run_rows_in_effect_on(conn, kFxRemeasurementRunKind, book_id, as_of)) {
        if (!row.is_object()) continue;
        // A run may have posted to a group the ledger pass left out, for instance because the
        // account's category has changed since. It is opened here with a source net of zero, so
        // its target is zero and the new delta takes the earlier ones back.
        auto [group, inserted] =
            groups.try_emplace({string_member_or(row, "account_id"), string_member_or(row, "source_currency")});
        if (inserted) {
            group->second.account_code = string_member_or(row, "account_code");
            group->second.account_name = string_member_or(row, "account_name");
        }
        // Only the functional side moves. After a run posted 3, the group of 60 booked at 54
        // stands at 57, and a rerun at the same rate finds nothing to post.
        group->second.current_functional_net += decimal_from_value(payload_field(row, "delta"), "rows[].delta", false);
    }
}

// A group with nothing left in either currency has nothing to remeasure (a voided document
// and its reversal): its currency needs no rate for it.
bool group_is_empty(const FxGroup& group) {
    // Both nets must be zero. A balance of 100 booked in at 90 and out at 95 holds no foreign
    // currency but still carries -5, which a run has to clear with a delta of 5.
    return group.source_net.is_zero() && group.current_functional_net.is_zero();
}

// Collects all missing currencies before refusing, so the caller learns of them at once. The set
// names a currency once, in byte order, however many accounts hold it. Codes are matched exactly:
// a rate under "usd" does not cover "USD".
void ensure_rates_cover(const json& rates, const FxGroups& groups) {
    std::set<std::string> missing;
    for (const auto& [key, group] : groups)
        if (!group_is_empty(group) && !rates.contains(key.second)) missing.insert(key.second);
    if (missing.empty()) return;
    std::string list;
    for (const std::string& code : missing) list += (list.empty() ? "" : ", ") + code;
    throw ApiError::validation("rates", "FX_RATE_REQUIRED", "rates are required for non-functional currencies: " + list);
}

}  // namespace

bool source_type_excluded_from_fx_remeasurement(std::string_view source_type) {
    const std::string type = folded(source_type);
    return type == "payroll" || type == "fixed_asset_depreciation" || type == "inventory_adjustment";
}

FxRemeasurementRows preview_fx_rows(db::Connection& conn, std::string_view book_id, const json& payload) {
    FxRemeasurementRows result;
    // Parsing and formatting again gives one spelling of the date, which matters because the
    // queries compare it with stored dates as text.
    result.as_of = format_date(parse_date(checked_date(required_string(payload, "as_of"), "as_of")));
    // The policy in effect on as_of, not today's, decides which currency counts as foreign and the
    // scale of the amounts.
    const PolicyInfo policy = effective_policy_info(conn, book_id, result.as_of);
    const json* rates = payload_field(payload, "rates");
    if (!rates || !rates->is_object()) throw validation_failed("rates must be an object", "rates");

    FxGroups groups = load_fx_groups(conn, book_id, result.as_of, policy.functional_currency);
    add_posted_deltas(conn, book_id, result.as_of, groups);
    ensure_rates_cover(*rates, groups);

    for (const auto& [key, group] : groups) {
        // Rates are read only for groups that get this far, so an entry in rates for a currency
        // without a balance is ignored, whatever its value.
        if (group_is_empty(group)) continue;
        const std::string field = "rates." + key.second;
        const auto rate_value = rates->find(key.second);
        // Guards the dereference below; ensure_rates_cover has already refused a group that would
        // end here.
        if (rate_value == rates->end()) throw ApiError::internal("missing FX rate after validation");
        const Decimal rate = decimal_from_value(&*rate_value, field, false);
        // A rate of zero or below would wipe the balance out: refused.
        if (!rate.is_positive()) throw validation_failed(field + " must be greater than zero", field);
        Decimal target;
        Decimal delta;
        try {
            // With a source net of 60, a rate of 0.95 and 54 booked, the target is 57.00 and the
            // delta 3.00. The delta is rounded again because the booked net may carry more places
            // than the scale: 57.00 less 54.004 is 2.996, posted as 3.00.
            target = (group.source_net * rate).round_dp(policy.scale);
            delta = (target - group.current_functional_net).round_dp(policy.scale);
        } catch (const DecimalOverflow&) {
            throw validation_failed(field + " gives an amount beyond the range of the ledger", field);
        }
        // The run posts the delta: beyond what the ledger sums it is the rate's fault too.
        if (delta.abs() > ledger_total_limit())
            throw validation_failed(field + " gives an amount beyond the range of the ledger", field);
        // Tested after rounding, so a difference too small for the scale gives no row and
        // post_fx_entry never meets a zero amount.
        if (delta.is_zero()) continue;
        // These keys are more than an answer: create_fx_run stores the rows, post_fx_entry reads
        // account_id and delta, and add_posted_deltas looks for the same names in the rows of
        // earlier runs. Renaming one would cut later runs off from what is already stored.
        json row = json::object();
        row["account_id"] = key.first;
        row["account_code"] = group.account_code;
        row["account_name"] = group.account_name;
        row["source_currency"] = key.second;
        // Functional amounts at the book's scale; the source net in its own currency keeps
        // the places it carries beyond the book's.
        row["source_net"] = money_text(group.source_net, std::max(policy.scale, group.source_net.scale()));
        row["current_functional_net"] = money_text(group.current_functional_net, policy.scale);
        row["target_functional_net"] = money_text(target, policy.scale);
        row["delta"] = money_text(delta, policy.scale);
        result.rows.push_back(std::move(row));
    }
    return result;
}

}  // namespace corvane
