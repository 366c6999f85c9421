/*
 * Holds the preset catalog as compile-time tables and serves it as JSON. Small arrays of text,
 * accounts, dimensions and views come first; kCatalog ties them together through spans, and
 * kAliases maps accepted spellings to catalog ids. Lookups go from free text through
 * normalize_book_preset_id to a reference into kCatalog, while the to_json functions nest from
 * single specs up to a whole definition. There is no mutable state, so views and references into
 * the tables stay valid for the life of the program.
 */
#include "routes/native_v1/books/book_presets.h"

#include <array>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/chart_of_accounts/dimension_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace {

using nlohmann::json;
using sv = std::string_view;

constexpr std::array<sv, 5> kFiveScopes{"sales", "purchases", "banking", "general_ledger", "reporting"};
// Differs from kFiveScopes only by leaving out purchases; BRAND and REVENUECTR use it.
constexpr std::array<sv, 4> kBrandScopes{"sales", "banking", "general_ledger", "reporting"};
// These one-element lists name dimension kinds, not codes. A view grouped by one of them needs a
// dimension of that kind in the same preset: pl-by-store groups by "location", which is the kind
// of the STORE dimension.
constexpr std::array<sv, 1> kByChannel{"channel"};
constexpr std::array<sv, 1> kByLocation{"location"};
constexpr std::array<sv, 1> kByProperty{"property"};

// generic_smb
constexpr std::array<sv, 4> kGenericIndustries{"services", "software", "small trade", "general smb"};
constexpr std::array<sv, 3> kGenericWorkflows{"standard_coa_additions", "merchant_settlement_defaults",
                                              "deposit_and_prepayment_bookkeeping"};
constexpr std::array<sv, 3> kGenericAi{"post-facto bookkeeping", "external settlement capture",
                                       "deposit and prepayment workflow"};
// In the account tables, codes starting with 1 are assets, 2 liabilities and 5 expenses; assets
// and expenses carry a debit normal balance, liabilities a credit one. No code occurs in two
// presets, so a new row needs a code unused in all four tables.
constexpr std::array<BookPresetAccountSpec, 6> kGenericAccounts{{
    {"1085", "Merchant Clearing", "asset", "debit", "current_assets"},
    {"1490", "Prepaid Expenses", "asset", "debit", "current_assets"},
    {"2090", "Customer Deposits", "liability", "credit", "current_liabilities"},
    {"2190", "Deferred Revenue", "liability", "credit", "current_liabilities"},
    {"5075", "Merchant Fees", "expense", "debit", "operating_expenses"},
    {"5085", "Platform Commissions", "expense", "debit", "operating_expenses"},
}};

// ecommerce_platform
constexpr std::array<sv, 3> kEcomIndustries{"e-commerce", "marketplaces", "platform sellers"};
constexpr std::array<sv, 3> kEcomWorkflows{"platform_settlement_defaults", "channel_reporting",
                                           "summary_revenue_posting"};
constexpr std::array<sv, 3> kEcomAi{"platform payout settlement", "channel-tagged reporting", "summary sales posting"};
constexpr std::array<BookPresetAccountSpec, 3> kEcomAccounts{{
    {"1090", "Marketplace Clearing", "asset", "debit", "current_assets"},
    {"5088", "Marketplace Commissions", "expense", "debit", "operating_expenses"},
    {"5092", "Fulfillment Fees", "expense", "debit", "operating_expenses"},
}};
// The CHANNEL row is the same in the e-commerce, restaurant and lodging presets, in code, name,
// kind and scopes. Keep the three rows alike when changing one, so that the code means the same
// thing whichever preset supplies it.
constexpr std::array<BookPresetDimensionSpec, 2> kEcomDimensions{{
    {"CHANNEL", "Channel", "channel", kFiveScopes, "both"},
    {"BRAND", "Brand", "custom", kBrandScopes, "both"},
}};
constexpr std::array<BookPresetReportViewSpec, 1> kEcomViews{{
    {"pl-by-channel", "Profit and Loss by Channel", "income_statement", kByChannel},
}};

// restaurant_summary
constexpr std::array<sv, 3> kRestaurantIndustries{"restaurants", "cafes", "quick service"};
constexpr std::array<sv, 3> kRestaurantWorkflows{"summary_day_close", "processor_and_platform_settlement",
                                                 "store_channel_reporting"};
constexpr std::array<sv, 3> kRestaurantAi{"summary restaurant bookkeeping", "processor payout settlement",
                                          "store and channel profitability"};
// Processing Fees is 5078 here and 5079 in the lodging table: the name repeats, but the code does
// not.
constexpr std::array<BookPresetAccountSpec, 6> kRestaurantAccounts{{
    {"1410", "Food and Beverage Inventory", "asset", "debit", "current_assets"},
    {"2096", "Tips Payable", "liability", "credit", "current_liabilities"},
    {"2097", "Gift Card Liability", "liability", "credit", "current_liabilities"},
    {"5078", "Processing Fees", "expense", "debit", "operating_expenses"},
    {"5080", "Delivery Platform Fees", "expense", "debit", "operating_expenses"},
    {"5105", "Food and Beverage COGS", "expense", "debit", "cost_of_sales"},
}};
// The code and the kind are separate values: REVENUECTR is of kind "department" and STORE of kind
// "location". Report views refer to the kind.
constexpr std::array<BookPresetDimensionSpec, 3> kRestaurantDimensions{{
    {"STORE", "Store", "location", kDimensionScopes, "both"},
    {"CHANNEL", "Channel", "channel", kFiveScopes, "both"},
    {"REVENUECTR", "Revenue Center", "department", kBrandScopes, "both"},
}};
constexpr std::array<BookPresetReportViewSpec, 2> kRestaurantViews{{
    {"pl-by-store", "Profit and Loss by Store", "income_statement", kByLocation},
    {"pl-by-channel", "Profit and Loss by Channel", "income_statement", kByChannel},
}};

// lodging_summary
constexpr std::array<sv, 3> kLodgingIndustries{"airbnb", "short-term rental", "lodging"};
constexpr std::array<sv, 3> kLodgingWorkflows{"ota_settlement_defaults", "guest_deposit_and_deferral",
                                              "property_channel_reporting"};
constexpr std::array<sv, 3> kLodgingAi{"ota payout settlement", "guest deposit workflow",
                                       "property and channel profitability"};
constexpr std::array<BookPresetAccountSpec, 6> kLodgingAccounts{{
    {"2092", "Guest Deposits", "liability", "credit", "current_liabilities"},
    {"2093", "Security Deposits Held", "liability", "credit", "current_liabilities"},
    {"2192", "Deferred Stay Revenue", "liability", "credit", "current_liabilities"},
    {"5079", "Processing Fees", "expense", "debit", "operating_expenses"},
    {"5086", "OTA Commissions", "expense", "debit", "operating_expenses"},
    {"5115", "Cleaning Expense", "expense", "debit", "operating_expenses"},
}};
constexpr std::array<BookPresetDimensionSpec, 2> kLodgingDimensions{{
    {"PROPERTY", "Property", "property", kDimensionScopes, "both"},
    {"CHANNEL", "Channel", "channel", kFiveScopes, "both"},
}};
constexpr std::array<BookPresetReportViewSpec, 2> kLodgingViews{{
    {"pl-by-property", "Profit and Loss by Property", "income_statement", kByProperty},
    {"pl-by-channel", "Profit and Loss by Channel", "income_statement", kByChannel},
}};

// Rows are filled by position, and the three text lists have the same type, so swapping
// industries, workflows and AI defaults would still compile. The spans point at the arrays above
// and copy nothing. The empty braces in generic_smb mean no dimensions and no report views, which
// come out as empty JSON arrays. A new preset also needs rows in kAliases, one of them for its own
// id, and a place in the error text of normalize_book_preset_id.
constexpr std::array<BookPresetDefinition, 4> kCatalog{{
    {"generic_smb", "Generic SMB",
     "Base post-facto bookkeeping defaults for service businesses, SaaS, trade, and small teams.",
     "Canonical back-office bookkeeping only. Does not introduce front-office operations or country-specific "
     "filing integrations.",
     kGenericIndustries, kGenericWorkflows, kGenericAi, kGenericAccounts, {}, {}},
    {"ecommerce_platform", "E-commerce / Platform",
     "Adds clearing, commission, and channel defaults for marketplace and processor-heavy bookkeeping.",
     "Supports post-facto marketplace and processor bookkeeping from summaries, settlements, and source "
     "documents. Does not become an order-management stack.",
     kEcomIndustries, kEcomWorkflows, kEcomAi, kEcomAccounts, kEcomDimensions, kEcomViews},
    {"restaurant_summary", "Restaurant Summary",
     "Supports summary-based restaurant bookkeeping from POS day closes, delivery statements, payroll journals, "
     "and bank reconciliation.",
     "Summary-based, post-facto bookkeeping only. No POS, floor operations, kitchen, or gift-card runtime system "
     "is implied.",
     kRestaurantIndustries, kRestaurantWorkflows, kRestaurantAi, kRestaurantAccounts, kRestaurantDimensions,
     kRestaurantViews},
    {"lodging_summary", "Lodging Summary",
     "Supports summary-based lodging bookkeeping for Airbnb, short-term rental, and small-property operations.",
     "Post-facto bookkeeping from OTA/PMS summaries, receipts, deposits, and bank activity. No PMS or front-desk "
     "operation is included.",
     kLodgingIndustries, kLodgingWorkflows, kLodgingAi, kLodgingAccounts, kLodgingDimensions, kLodgingViews},
}};

// The text must be written in the form normalize_book_preset_id produces, lower case with no
// blanks or slashes, or it can never match; the id must equal an id in kCatalog.
struct PresetAlias {
    sv text;
    sv id;
};

// Hyphens are not folded into underscores, so a hyphenated spelling needs its own row, as with
// "e-commerce" beside "e_commerce". Keep the array size equal to the number of rows: a larger size
// would add empty rows, and empty input would then match one and return an empty id instead of
// being rejected.
constexpr std::array<PresetAlias, 18> kAliases{{
    {"generic_smb", "generic_smb"},
    {"generic", "generic_smb"},
    {"smb", "generic_smb"},
    {"generic-small-business", "generic_smb"},
    {"ecommerce_platform", "ecommerce_platform"},
    {"ecommerce", "ecommerce_platform"},
    {"e_commerce", "ecommerce_platform"},
    {"e-commerce", "ecommerce_platform"},
    {"platform", "ecommerce_platform"},
    {"restaurant_summary", "restaurant_summary"},
    {"restaurant-summary", "restaurant_summary"},
    {"restaurant", "restaurant_summary"},
    {"restaurants", "restaurant_summary"},
    {"lodging_summary", "lodging_summary"},
    {"lodging-summary", "lodging_summary"},
    {"lodging", "lodging_summary"},
    {"airbnb", "lodging_summary"},
    {"short_term_rental", "lodging_summary"},
}};

}  // namespace

// Starts from an explicit array so that an empty span gives [] and not null.
json preset_text_list_to_json(std::span<const sv> items) {
    json out = json::array();
    for (sv item : items) out.push_back(std::string(item));
    return out;
}

std::span<const BookPresetDefinition> book_preset_catalog() { return kCatalog; }

std::string normalize_book_preset_id(std::string_view text) {
    // Trimming comes before the replacement below, so outer blanks vanish instead of turning into
    // underscores. " Short Term Rental " becomes "short term rental", then "short_term_rental",
    // which maps to lodging_summary.
    std::string key = ascii_lower(trim_unicode_view(text));
    for (char& c : key)
        if (c == ' ' || c == '/') c = '_';
    // The comparison is exact, with no prefix or partial matching: "restaurants" is accepted only
    // because it has a row.
    for (const PresetAlias& alias : kAliases)
        if (alias.text == key) return std::string(alias.id);
    throw validation_failed(
        "preset_id must be generic_smb, ecommerce_platform, restaurant_summary, or lodging_summary", "preset_id");
}

// Accepts the same aliases as normalize_book_preset_id and passes on its validation error for
// unknown text. The result refers to the static catalog, so callers may keep its address.
const BookPresetDefinition& find_book_preset_spec(std::string_view text) {
    const std::string id = normalize_book_preset_id(text);
    for (const BookPresetDefinition& spec : kCatalog)
        if (spec.id == id) return spec;
    // Reached only if an alias row names an id that kCatalog lacks. That is a mismatch between the
    // two tables, not bad input, hence an internal error and not a validation one.
    throw ApiError::internal("preset catalog has no entry " + id);
}

json book_preset_account_spec_to_json(const BookPresetAccountSpec& spec) {
    // A braced list in which every element is a pair starting with a string becomes a JSON object;
    // an element of another shape would turn the whole value into an array.
    return json{{"code", spec.code},
                {"name", spec.name},
                {"type", spec.type},
                {"normal_balance", spec.normal_balance},
                {"report_category", spec.report_category}};
}

json book_preset_dimension_spec_to_json(const BookPresetDimensionSpec& spec) {
    return json{{"code", spec.code},
                {"name", spec.name},
                {"kind", spec.kind},
                {"applies_to", preset_text_list_to_json(spec.applies_to)},
                {"assignment_scope", spec.assignment_scope}};
}

json book_preset_report_view_spec_to_json(const BookPresetReportViewSpec& spec) {
    return json{{"id", spec.id},
                {"label", spec.label},
                {"report", spec.report},
                {"group_by_dimension_kinds", preset_text_list_to_json(spec.group_by_dimension_kinds)}};
}

// Shared by the catalog JSON and the JSON of an applied preset, so a change to the view format
// shows in both.
json book_preset_report_views_to_json(const BookPresetDefinition& spec) {
    json views = json::array();
    for (const auto& view : spec.report_views) views.push_back(book_preset_report_view_spec_to_json(view));
    return views;
}

// The full form of a preset. Unlike the JSON of an application, it carries the accounts and
// dimensions the preset defines, and no book, status or times.
json book_preset_spec_to_json(const BookPresetDefinition& spec) {
    json accounts = json::array();
    for (const auto& account : spec.accounts) accounts.push_back(book_preset_account_spec_to_json(account));
    json dimensions = json::array();
    for (const auto& dimension : spec.dimensions) dimensions.push_back(book_preset_dimension_spec_to_json(dimension));
    return json{{"id", spec.id},
                {"label", spec.label},
                {"summary", spec.summary},
                {"support_boundary", spec.support_boundary},
                {"target_industries", preset_text_list_to_json(spec.target_industries)},
                {"supported_workflows", preset_text_list_to_json(spec.supported_workflows)},
                {"ai_workflow_defaults", preset_text_list_to_json(spec.ai_workflow_defaults)},
                {"accounts", std::move(accounts)},
                {"dimensions", std::move(dimensions)},
                {"report_views", book_preset_report_views_to_json(spec)}};
}

// GET /v1/book-presets
HttpResponse list_book_presets(Request& req) {
    // The connection serves only the scope check, which runs before the body is built; the items
    // themselves come from the constant catalog, in its order.
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    json items = json::array();
    for (const BookPresetDefinition& spec : kCatalog) items.push_back(book_preset_spec_to_json(spec));
    return json_body_response(200, json{{"items", std::move(items)}});
}

}  // namespace corvane
