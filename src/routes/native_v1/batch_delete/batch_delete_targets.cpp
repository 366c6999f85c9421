/*
 * Holds the table of book resources that can be batch deleted and turns request values into the
 * parts of a SQL statement. A name is resolved to a target, the payload's list becomes trimmed,
 * unique ids, and the filter builder and the binder then number their parameters in the same
 * order, so those two must change together. Labels for messages come from the same table, with a
 * fallback that makes words out of an identifier.
 */
#include "routes/native_v1/batch_delete/batch_delete_targets.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace {

// Pairs a target with the label shown in error messages. The label is a view, so it must refer to
// text that lives as long as the table, as the literals below do.
struct BookResource {
    BatchDeleteTarget target;
    std::string_view label;
};

// Covers the common case: scoped to a book, with no extra filter.
constexpr BatchDeleteTarget book_target(std::string_view resource, std::string_view table,
                                        std::string_view entity_type) {
    return {resource, table, entity_type, std::nullopt, true};
}

// Resource names must be lower case with underscores, since lookups normalize the request to that
// form and compare exactly. Keep the array size equal to the number of rows: a larger one leaves
// blank entries that an empty name would match. Opening balances share the journal_entries table
// and are told apart by their extra filter, so an ordinary entry's id is not found under that
// resource.
const std::array<BookResource, 24> kBookResources = {{
    {book_target("accounts", "accounts", "account"), "Accounts"},
    {book_target("attachments", "attachments", "attachment"), "Attachments"},
    {book_target("bank_lines", "bank_statement_lines", "bank_line"), "Bank Lines"},
    {book_target("bills", "bills", "bill"), "Bills"},
    {book_target("customer_refunds", "customer_refunds", "customer_refund"), "Customer Refunds"},
    {book_target("customers", "customers", "customer"), "Customers"},
    {book_target("dimensions", "dimensions", "dimension"), "Dimensions"},
    {book_target("expenses", "expenses", "expense"), "Expenses"},
    {book_target("fixed_asset_runs", "fixed_asset_depreciation_runs", "fixed_asset_run"), "Fixed Asset Runs"},
    {book_target("fixed_assets", "fixed_assets", "fixed_asset"), "Fixed Assets"},
    {book_target("inventory_adjustments", "inventory_adjustments", "inventory_adjustment"), "Inventory Adjustments"},
    {book_target("inventory_items", "inventory_items", "inventory_item"), "Inventory Items"},
    {book_target("invoices", "invoices", "invoice"), "Invoices"},
    {book_target("items", "items", "item"), "Items"},
    {book_target("journal_entries", "journal_entries", "entry"), "Journal Entries"},
    {{"opening_balances", "journal_entries", "opening_balance", "source_type = 'opening_balance'", true},
     "Opening Balances"},
    {book_target("payments", "payments", "payment"), "Payments"},
    {book_target("payroll_runs", "payroll_runs", "payroll_run"), "Payroll Runs"},
    {book_target("purchase_receipts", "purchase_receipts", "purchase_receipt"), "Purchase Receipts"},
    {book_target("receipts", "receipts", "receipt"), "Receipts"},
    {book_target("sales_receipts", "sales_receipts", "sales_receipt"), "Sales Receipts"},
    {book_target("tax_codes", "tax_codes", "tax_code"), "Tax Codes"},
    {book_target("vendor_refunds", "vendor_refunds", "vendor_refund"), "Vendor Refunds"},
    {book_target("vendors", "vendors", "vendor"), "Vendors"},
}};

// The first character upper-cased with the full mapping (one may become several).
std::string capitalized(std::string_view piece) {
    // U8_NEXT moves end past the first code point, which may take several bytes, and gives a
    // negative value for malformed UTF-8; such a piece is returned unchanged. The piece must not
    // be empty. The root locale keeps the result independent of the server's language settings.
    int32_t end = 0;
    UChar32 first = 0;
    U8_NEXT(piece.data(), end, static_cast<int32_t>(piece.size()), first);
    if (first < 0) return std::string(piece);
    std::string upper;
    icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    upper.append(piece.substr(static_cast<size_t>(end)));
    return upper;
}

}  // namespace

// A function-local static, because BatchDeleteRequest keeps a reference to the target, which must
// outlive the call. Not book scoped, so the filter holds ids alone.
const BatchDeleteTarget& companies_batch_delete_target() {
    static const BatchDeleteTarget target{"companies", "companies", "company", std::nullopt, false};
    return target;
}

const BatchDeleteTarget& books_batch_delete_target() {
    static const BatchDeleteTarget target{"books", "books", "book", std::nullopt, false};
    return target;
}

const BatchDeleteTarget& resolve_book_batch_delete_target(std::string_view name) {
    // " Bank-Lines " becomes "bank-lines" and then "bank_lines". Trimming has to come before the
    // replacements, or outer spaces would turn into underscores and the name would not match.
    std::string key = ascii_lower(trim_white_space(name));
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), ' ', '_');
    for (const BookResource& resource : kBookResources)
        if (resource.target.resource == key) return resource.target;
    throw validation_failed("resource is not supported for batch delete", "resource");
}

// Ids are trimmed before the duplicate check, so ["a", " a "] fails at "ids[1]". Callers get a
// non-empty list in request order, which the result and the conflict report's positions rely on.
std::vector<std::string> parse_batch_delete_ids(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* list = payload_field(payload, key);
    if (list == nullptr || !list->is_array() || list->empty())
        throw validation_failed(std::string(key) + " must be a non-empty array", std::string(key));
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        const std::string path = std::string(key) + "[" + std::to_string(i) + "]";
        if (!element.is_string() || trim_white_space(element.get_ref<const std::string&>()).empty())
            throw validation_failed(std::string(key) + " must contain non-empty strings", path);
        std::string id(trim_white_space(element.get_ref<const std::string&>()));
        if (!seen.insert(id).second) throw validation_failed(std::string(key) + " cannot contain duplicates", path);
        ids.push_back(std::move(id));
    }
    return ids;
}

// For two ids a book resource gives "book_id = ?1 AND id IN (?2, ?3)" and a top-level one "id IN
// (?1, ?2)".
std::string build_batch_delete_filter_sql(const BatchDeleteTarget& target, size_t id_count) {
    std::vector<std::string> clauses;
    int parameter = 0;
    if (target.book_scoped) clauses.push_back("book_id = ?" + std::to_string(++parameter));
    // Inserted as SQL text and takes no parameter number, so it must come from constants such as
    // the table above, not from a request.
    if (target.extra_filter) clauses.emplace_back(*target.extra_filter);
    std::string ids = "id IN (";
    for (size_t i = 0; i < id_count; ++i) ids += (i == 0 ? "?" : ", ?") + std::to_string(++parameter);
    clauses.push_back(ids + ")");
    std::string filter;
    for (const std::string& clause : clauses) filter += (filter.empty() ? "" : " AND ") + clause;
    return filter;
}

// Repeats the numbering of build_batch_delete_filter_sql: book id first if there is one, then the
// ids. Pass a book id exactly when the target is book scoped, and as many ids as the filter was
// built for.
void bind_batch_delete_parameters(db::Statement& statement, const std::optional<std::string>& book_id,
                                  const std::vector<std::string>& ids) {
    int parameter = 0;
    if (book_id) statement.bind(++parameter, *book_id);
    for (const std::string& id : ids) statement.bind(++parameter, id);
}

// Expects the normalized name. "companies" and "books" are not in the table and get their labels
// from the fallback, as "Companies" and "Books".
std::string batch_delete_resource_label(std::string_view resource) {
    for (const BookResource& book_resource : kBookResources)
        if (book_resource.target.resource == resource) return std::string(book_resource.label);
    return humanize_identifier(resource);
}

std::string humanize_identifier(std::string_view text) {
    std::string words;
    size_t start = 0;
    while (start <= text.size()) {
        // With no underscore left, find returns npos and min cuts it to the text's length, so the
        // last piece is taken and the loop then ends. Empty pieces are skipped: "entry__lines_"
        // gives "Entry Lines".
        const size_t end = std::min(text.find('_', start), text.size());
        if (end > start) words += (words.empty() ? "" : " ") + capitalized(text.substr(start, end - start));
        start = end + 1;
    }
    // Text that is empty or only underscores yields no words and is returned as it came.
    return words.empty() ? std::string(text) : words;
}

}  // namespace corvane
