/*
 * Returns the YAML schemas for batch deletion and for global search with its index, each built
 * anew as a string on every call. Shapes whose members must all be present go through `record`,
 * which derives the required names; shapes with optional members go through `object` and name the
 * required ones by hand. References to other shapes are written as bare names that nothing here
 * checks, so renaming a shape means changing those strings too.
 */
#include "routes/discovery/workspace_tool_schemas.h"

namespace corvane::workspace_tool_shapes {

using namespace schema_members;

namespace workspace_tool_members {

// Adjacent literals are joined at compile time, so the pattern macro must expand to a string
// literal. The list needs at least one id and no repeats; the lines indented by two belong to each
// item.
constexpr std::string_view kIdList =
    "type: array\nminItems: 1\nuniqueItems: true\nitems:\n  type: string\n  minLength: 1\n"
    "  pattern: " CORVANE_NON_BLANK_PATTERN;

// `last_rebuilt_at` may be null but not absent, since `record` makes every member here required.
Members index_status_members() {
    return {
        {"document_count", kInteger},
        {"indexed_resources", kIds},
        {"last_rebuilt_at", kNullableDateTime},
        {"provider", one_of("sqlite-fts5")},
    };
}

}  // namespace workspace_tool_members

using namespace workspace_tool_members;

std::string book_resource_batch_delete_request() {
    // `entry_id` is left out of the required names, so a request may omit it. The enum holds one
    // spelling per resource; the looser spellings are told in the description, as an enum lists
    // exact values only.
    return object({"ids", "resource"},
                  {
                      {"ids", kIdList},
                      {"resource",
                       described(one_of("accounts, attachments, bank_lines, bills, customer_refunds, customers, "
                                        "dimensions, expenses, fixed_asset_runs, fixed_assets, inventory_adjustments, "
                                        "inventory_items, invoices, items, journal_entries, opening_balances, payments, "
                                        "payroll_runs, purchase_receipts, receipts, sales_receipts, tax_codes, "
                                        "vendor_refunds, vendors"),
                                 "Also taken in any letter case, with hyphens or blanks for underscores.")},
                      {"entry_id", described(kString,
                                             "With resource attachments only, unlink the attachments from this "
                                             "journal entry instead of deleting them outright.")},
                  });
}

std::string batch_delete_result() {
    // `entry_id` is again the optional one. `object` keeps the order given here, so a new member
    // has to be placed by hand, and named in the first list if it is mandatory.
    return object({"deleted_count", "deleted_ids", "resource"},
                  {
                      {"deleted_count", kInteger},
                      {"deleted_ids", kIds},
                      {"entry_id", described(kString, "Present when attachments were unlinked from this entry.")},
                      {"resource", kString},
                  });
}

std::string global_search_result() {
    // Seven members come with every hit. The other five, from `amount` to `dimension_id`, depend
    // on the entity type, and their descriptions say which types carry them. A new searchable type
    // has to be added to the enum and, where it matters, to those descriptions.
    return object({"entity_type", "id", "page_id", "row_id", "subtitle", "title", "type_label"},
                  {
                      {"amount", described(kString, "The stored amount of a document or the cost of a fixed asset.")},
                      {"book_id", described(kString, "Every type but company.")},
                      {"company_id", described(kString, "Every type but company.")},
                      {"currency", described(kString, "Invoices, bills, receipts and payments.")},
                      {"dimension_id", described(kString, "Dimension values.")},
                      {"entity_type",
                       one_of("company, book, customer, vendor, invoice, bill, receipt, payment, journal_entry, "
                              "opening_balance, account, dimension, dimension_value, inventory_item, employee, "
                              "fixed_asset, tax_code, attachment")},
                      {"id", kString},
                      {"page_id", kString},
                      {"row_id", kString},
                      {"subtitle", kString},
                      {"title", kString},
                      {"type_label", kString},
                  });
}

std::string global_search_result_list() {
    // `scope` is a record inside a record: its text starts at column zero and is shifted under its
    // name by `properties`. Its `book_id` must be present even when null.
    return record({
        {"items", array_of(ref_to("GlobalSearchResult"))},
        {"query", kString},
        {"scope", record({{"book_id", kNullableString}, {"workspace", kBoolean}})},
    });
}

std::string search_index_status() { return record(index_status_members()); }

std::string search_index_rebuild_request() {
    // Written out by hand because `object` with no members would end in a bare "properties:",
    // which YAML reads as null.
    return "type: object\ndescription: Optional; no member is read.\nadditionalProperties: true";
}

std::string search_index_rebuild_result() {
    // The index state is included by reference, so it keeps the same shape as the one from
    // search_index_status.
    return record({
        {"ok", kBoolean},
        {"rebuilt_at", kDateTime},
        {"search_index", ref_to("SearchIndexStatus")},
    });
}

}  // namespace corvane::workspace_tool_shapes
