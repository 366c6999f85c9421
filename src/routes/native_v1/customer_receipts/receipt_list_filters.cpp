/*
 * Reads the filters of a receipt query and applies them in one of two ways.
 * receipt_matches_backend_filter tests a receipt already read as JSON, while
 * receipt_filter_sql_condition turns the same filter into a condition over the table row. Both
 * trim the field, operator and values first, then hand them to a pair of helpers for each kind of
 * field. The two ways must give the same answer, so a rule changed in one has to change in the
 * other. The SQL side does not refuse a filter: it returns nullopt, which leaves the refusal and
 * its message to the JSON test.
 */
#include "routes/native_v1/customer_receipts/receipt_list_filters.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/lists/list_filter_fields.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace receipt_list_filters {

// The fields of the receipt filter language, in the order receipt_matches_backend_filter reads them.
constexpr std::string_view kFields[] = {"status", "customer", "bank_account", "application", "amount", "receipt_date"};

// The fallback stands in for an absent or non-string member, not for a blank one. With fallback
// "unassigned", a null deposit_account reads as "unassigned" but "  " reads as "", just as
// COALESCE in equality_condition replaces NULL only.
std::string trimmed_member(const json& receipt, std::string_view key, std::string_view fallback = "") {
    const json* value = payload_field(receipt, key);
    if (value == nullptr || !value->is_string()) return std::string(fallback);
    return std::string(trim_white_space(value->get_ref<const std::string&>()));
}

// The member as a number: a JSON number, or a string holding a decimal after trimming.
std::optional<Decimal> numeric_member(const json& receipt, std::string_view key) {
    const json* value = payload_field(receipt, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return text_as_decimal(trim_white_space(value->get_ref<const std::string&>()));
    // A JSON number goes through its printed form, so 12.5 and "12.5" are read by the same decimal
    // parser.
    if (value->is_number()) return text_as_decimal(value->dump());
    return std::nullopt;
}

// "is" / "is_not" over one equality test; another operator is refused by name.
bool equality_filter(std::string_view op, std::string_view name, bool equal) {
    if (op == "is") return equal;
    if (op == "is_not") return !equal;
    throw filters_error("unsupported receipt " + std::string(name) + " operator");
}

// The checks run in a fixed order: the receipt's amount, the first bound, the operator, then the
// second bound. An unknown operator with an unreadable value is therefore reported as a bad value,
// and value_to is looked at only for "between".
bool amount_filter(const json& receipt, std::string_view op, std::string_view value, std::string_view value_to) {
    const std::optional<Decimal> amount = numeric_member(receipt, "amount_total");
    if (!amount) throw ApiError::internal("receipt amount_total is missing");
    const std::optional<Decimal> bound = text_as_decimal(value);
    if (!bound) throw filters_error("invalid amount filter value");
    if (op == "eq") return *amount == *bound;
    if (op == "gt") return *amount > *bound;
    if (op == "gte") return *amount >= *bound;
    if (op == "lt") return *amount < *bound;
    if (op == "lte") return *amount <= *bound;
    if (op != "between") throw filters_error("unsupported receipt amount operator");
    const std::optional<Decimal> upper = text_as_decimal(value_to);
    if (!upper) throw filters_error("invalid amount filter range value");
    // The bounds may come in either order: between 200 and 50 gives low 50 and high 200, so 120
    // passes, as do 50 and 200 themselves. std::minmax returns references, so both arguments must
    // be named values that outlive low and high.
    const auto [low, high] = std::minmax(*bound, *upper);
    return low <= *amount && *amount <= high;
}

// Dates compare as plain text, which follows the calendar only for zero-padded year-month-day
// texts: "2024-03-09" sorts before "2024-03-10". A receipt without a date fails before the
// operator is looked at, so it never causes the operator error.
bool date_filter(const json& receipt, std::string_view op, const std::string& value, const std::string& value_to) {
    const std::string date = trimmed_member(receipt, "receipt_date");
    if (date.empty()) return false;
    if (op == "on") return date == value;
    if (op == "before") return date < value;
    if (op == "after") return date > value;
    if (op != "between") throw filters_error("unsupported receipt receipt_date operator");
    // Without a second date the range keeps nothing, whereas an empty first date is an open start:
    // "" to "2024-05-31" keeps every filled date up to that day.
    if (value_to.empty()) return false;
    const auto [low, high] = std::minmax(value, value_to);
    return low <= date && date <= high;
}

// Equality of the trimmed, lower-cased column with the lower-cased value; NULL reads as
// `missing`.
std::optional<SqlCondition> equality_condition(std::string_view op, std::string_view column, std::string_view value,
                                               std::string_view missing = "") {
    // An operator that equality_filter would refuse gets no condition, so that the refusal can
    // come from there.
    if (op != "is" && op != "is_not") return std::nullopt;
    // The column is pasted into the SQL, so pass only names fixed in code; the value and the
    // replacement for NULL are bound, in the order of their question marks. For bank_account is
    // "Unassigned", a NULL account becomes "unassigned" and equals the lower-cased value, so the
    // row is kept.
    std::string text = "LOWER(COALESCE(" + sql_trim_white_space(column) + ", ?)) " + (op == "is" ? "=" : "!=") + " ?";
    return SqlCondition{std::move(text), {std::string(missing), ascii_lower(value)}};
}

std::optional<SqlCondition> amount_condition(std::string_view op, std::string_view value, std::string_view value_to) {
    static constexpr std::pair<std::string_view, std::string_view> kOperators[] = {
        {"eq", "="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    // The cast makes the comparison numeric; compared as text, "9.00" would rank above "10.00".
    const std::string amount = "CAST(r.amount_total AS REAL)";
    const std::optional<Decimal> bound = text_as_decimal(value);
    // A bound that is unreadable, or that a double cannot hold exactly, is left to amount_filter,
    // which compares decimals and owns the error text.
    if (!bound || !decimal_exact_as_double(*bound)) return std::nullopt;
    for (const auto& [name, symbol] : kOperators)
        if (op == name) return SqlCondition{amount + " " + std::string(symbol) + " CAST(? AS REAL)", {bound->to_string()}};
    if (op != "between") return std::nullopt;
    const std::optional<Decimal> upper = text_as_decimal(value_to);
    if (!upper || !decimal_exact_as_double(*upper)) return std::nullopt;
    // Sorted as in amount_filter, so reversed bounds select the same receipts here.
    const auto [low, high] = std::minmax(*bound, *upper);
    return SqlCondition{amount + " >= CAST(? AS REAL) AND " + amount + " <= CAST(? AS REAL)",
                        {low.to_string(), high.to_string()}};
}

// Dates compare as text, byte by byte, as the in-memory test does; a blank date never
// passes.
std::optional<SqlCondition> date_condition(std::string_view op, const std::string& value,
                                           const std::string& value_to) {
    const std::string date = sql_trim_white_space("r.receipt_date");
    // The empty text sorts before every date, so without this test "before" would keep receipts
    // with a blank date, which date_filter drops.
    const std::string filled = date + " != ''";
    if (op == "on") return SqlCondition{filled + " AND " + date + " = ?", {value}};
    if (op == "before") return SqlCondition{filled + " AND " + date + " < ?", {value}};
    if (op == "after") return SqlCondition{filled + " AND " + date + " > ?", {value}};
    if (op != "between") return std::nullopt;
    // A condition that is false for every row, matching date_filter when the second date is
    // absent.
    if (value_to.empty()) return SqlCondition{"0", {}};
    const auto [low, high] = std::minmax(value, value_to);
    return SqlCondition{filled + " AND " + date + " >= ? AND " + date + " <= ?", {low, high}};
}

}  // namespace receipt_list_filters

std::vector<ResourceListFilter> parse_receipt_list_filters(const std::optional<std::string>& filters) {
    // A filter may also come as [field, operator, value, value_to]; such elements are
    // read as the object they stand for, everything else by the shared reader.
    if (filters) {
        // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
        // array, so the original text goes on to the shared reader and is judged there.
        json parsed = json::parse(*filters, nullptr, false);
        if (parsed.is_array() &&
            std::any_of(parsed.begin(), parsed.end(), [](const json& element) { return element.is_array(); })) {
            // Only arrays of exactly four elements are rewritten: ["status", "is", "posted", null]
            // becomes an object with those four values. Arrays of another length stay as they are,
            // for the shared reader to judge.
            for (json& element : parsed)
                if (element.is_array() && element.size() == 4)
                    element = json{{"field", element[0]}, {"operator", element[1]}, {"value", element[2]},
                                   {"value_to", element[3]}};
            return parse_resource_list_filters(parsed.dump());
        }
    }
    return parse_resource_list_filters(filters);
}

bool receipt_matches_backend_filter(const json& receipt, const ResourceListFilter& filter) {
    using namespace receipt_list_filters;
    const std::string field(trim_white_space(filter.field));
    const std::string op(trim_white_space(filter.op));
    const std::string value(trim_white_space(filter.value));
    const std::string value_to(filter.value_to ? trim_white_space(*filter.value_to) : std::string_view());
    if (field == "status")
        return equality_filter(op, "status", ascii_lower(trimmed_member(receipt, "status")) == ascii_lower(value));
    if (field == "customer")
        return equality_filter(op, "customer",
                               ascii_lower(trimmed_member(receipt, "customer_id")) == ascii_lower(value));
    if (field == "bank_account")
        return equality_filter(
            op, "bank_account",
            ascii_lower(trimmed_member(receipt, "deposit_account", "unassigned")) == ascii_lower(value));
    if (field == "application") {
        if (op != "is" && op != "is_not") throw filters_error("unsupported receipt application operator");
        // A missing or unreadable unapplied_amount falls back to Decimal() here, whereas
        // amount_filter treats a missing amount_total as an internal error.
        const bool unapplied = numeric_member(receipt, "unapplied_amount").value_or(Decimal()).is_positive();
        // These two values are matched with their exact case, unlike a status or customer. Another
        // value, such as "partial", matches no receipt, so "is" keeps none and "is_not" keeps all.
        const bool matches = (value == "unapplied" && unapplied) || (value == "fully_applied" && !unapplied);
        return op == "is" ? matches : !matches;
    }
    if (field == "amount") return amount_filter(receipt, op, value, value_to);
    if (field == "receipt_date") return date_filter(receipt, op, value, value_to);
    throw filters_error("unsupported receipt filter field");
}

std::optional<SqlCondition> receipt_filter_sql_condition(const ResourceListFilter& filter) {
    using namespace receipt_list_filters;
    const std::string field(trim_white_space(filter.field));
    const std::string op(trim_white_space(filter.op));
    const std::string value(trim_white_space(filter.value));
    const std::string value_to(filter.value_to ? trim_white_space(*filter.value_to) : std::string_view());
    if (field == "status") return equality_condition(op, "r.status", value);
    if (field == "customer") return equality_condition(op, "r.customer_id", value);
    if (field == "bank_account") return equality_condition(op, "r.deposit_account", value, "unassigned");
    if (field == "application") {
        if (op != "is" && op != "is_not") return std::nullopt;
        std::string unapplied = "CAST(r.unapplied_amount AS REAL) > 0";
        // An unknown value becomes the constant 0, so "partial" gives 0 for "is" and NOT (0) for
        // "is_not", the same none and all as in the JSON test.
        if (value == "fully_applied") unapplied = "NOT (" + unapplied + ")";
        else if (value != "unapplied") unapplied = "0";
        return SqlCondition{op == "is" ? unapplied : "NOT (" + unapplied + ")", {}};
    }
    if (field == "amount") return amount_condition(op, value, value_to);
    if (field == "receipt_date") return date_condition(op, value, value_to);
    return std::nullopt;
}

std::string_view receipt_filter_doubtful_rows(const ResourceListFilter& filter) {
    // The field is trimmed as in receipt_filter_sql_condition, so a padded " amount " gets its
    // doubtful rows as well as its condition.
    return trim_white_space(filter.field) == "amount" ? kReceiptLongAmounts : std::string_view();
}

// Each filter sees only what the earlier ones left. A faulty filter is therefore refused only if
// some receipt reaches it, and an empty list passes with any filters.
std::vector<json> filter_receipts(std::vector<json> receipts, const std::vector<ResourceListFilter>& filters) {
    for (const ResourceListFilter& filter : filters)
        std::erase_if(receipts, [&](const json& receipt) { return !receipt_matches_backend_filter(receipt, filter); });
    return receipts;
}

ListFilterFields receipt_list_filter_fields() {
    return {std::begin(receipt_list_filters::kFields), std::end(receipt_list_filters::kFields)};
}

}  // namespace corvane
