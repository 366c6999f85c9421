/*
 * Turns the item reference on a document line into a snapshot of the catalogue row plus the
 * account and tax code for one side of trade. The reference first becomes an id, then the id's row
 * is read by column position through ItemColumn, both on the caller's connection. The status check
 * and the choice of side follow once the statement has been reset, so they work only on copied
 * values. A database error while reading the row leaves as an internal error.
 */
#include "routes/native_v1/items_and_inventory/document_item_defaults.h"

#include "error/api_error.h"
#include "routes/native_v1/items_and_inventory/item_references.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// The item columns a document line needs, by position.
enum ItemColumn {
    // The order must match the SELECT list in resolve_document_item_defaults, from kId at 0 to
    // kDefaultDimensions at 14. A column added to only one of the two makes later reads take their
    // neighbour's value.
    kId,
    kCode,
    kName,
    kItemType,
    kUnitOfMeasure,
    kStatus,
    kInventoryItemId,
    kInventoryAccountId,
    kCogsAccountId,
    kPurchaseUnitCost,
    kSalesAccountId,
    kPurchaseAccountId,
    kSalesTaxCodeId,
    kPurchaseTaxCodeId,
    kDefaultDimensions,
};

}  // namespace

std::optional<ResolvedDocumentItemDefaults> resolve_document_item_defaults(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const std::optional<std::string>& reference,
                                                                           std::string_view direction,
                                                                           std::string_view field_path) {
    if (!reference) return std::nullopt;
    const std::string path(field_path);
    const std::optional<std::string> item_id = find_item_id_by_reference(conn, book_id, *reference);
    if (!item_id) throw ApiError::validation(path, "ITEM_NOT_FOUND", path + " must reference an existing item");

    ResolvedDocumentItemDefaults item;
    std::string status;
    // Both sides are read into locals because the result has room for just one account and one tax
    // code.
    std::optional<std::string> sales_account, purchase_account, sales_tax_code, purchase_tax_code;
    try {
        db::Statement& row = conn.cached(R"SQL(
            SELECT id, code, name, item_type, unit_of_measure, status, inventory_item_id, inventory_account_id,
                   cogs_account_id, purchase_unit_cost, sales_account_id, purchase_account_id, sales_tax_code_id,
                   purchase_tax_code_id, default_dimensions_json
            FROM items WHERE book_id = ?1 AND id = ?2)SQL");
        row.bind(1, book_id).bind(2, *item_id);
        const bool found = row.step();
        if (found) {
            item.item_id = row.column_text(kId);
            item.item_code = row.column_text(kCode);
            item.item_name = row.column_text(kName);
            // A null type or unit keeps the struct's default, so an item without a stored type
            // counts as "service" and does not take the inventory branch below.
            if (auto type = row.column_optional_text(kItemType)) item.item_type = *type;
            if (auto unit = row.column_optional_text(kUnitOfMeasure)) item.item_unit_of_measure = *unit;
            status = row.column_text(kStatus);
            item.inventory_item_id = row.column_optional_text(kInventoryItemId);
            item.inventory_account_id = row.column_optional_text(kInventoryAccountId);
            item.cogs_account_id = row.column_optional_text(kCogsAccountId);
            item.item_purchase_unit_cost = row.column_optional_text(kPurchaseUnitCost);
            sales_account = row.column_optional_text(kSalesAccountId);
            purchase_account = row.column_optional_text(kPurchaseAccountId);
            sales_tax_code = row.column_optional_text(kSalesTaxCodeId);
            purchase_tax_code = row.column_optional_text(kPurchaseTaxCodeId);
            item.default_dimensions = dimension_links_from_json_text(row.column_optional_text(kDefaultDimensions));
        }
        // Reset before the not-found throw, so that path does not leave the cached statement in
        // the middle of a read.
        row.reset();
        if (!found) throw ApiError::validation(path, "ITEM_NOT_FOUND", path + " must reference an existing item");
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (status != "active") throw ApiError::validation(path, "ITEM_INACTIVE", path + " must reference an active item");

    // For example, an inventory item with inventory account A1 and purchase account P1 gets A1 on
    // "purchase", and P1 if A1 is absent. A1 is copied, not moved, because the snapshot still
    // carries it.
    if (direction == "sales") {
        item.account_id = std::move(sales_account);
        item.tax_code_id = std::move(sales_tax_code);
    } else if (direction == "purchase") {
        // Stock bought goes to the inventory account; the purchase account is the fallback.
        item.account_id = item.item_type == "inventory" && item.inventory_account_id ? item.inventory_account_id
                                                                                      : std::move(purchase_account);
        item.tax_code_id = std::move(purchase_tax_code);
    }
    return item;
}

}  // namespace corvane
