/*
 * Creates and patches catalogue items, and keeps the linked stock record in step with an inventory
 * item. Both writes gather checked values in an ItemColumns, store them, read the item back with
 * get_item and audit that same JSON. Create inserts the stock record first because the item row
 * holds its id; patch updates the item and then copies the shared fields to the stock record.
 * Neither opens a transaction, and each makes several writes, so the caller has to supply one, as
 * the routes do by passing their Tx.
 */
#include "routes/native_v1/items_and_inventory/item_service.h"

#include <optional>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/items_and_inventory/item_records.h"
#include "routes/native_v1/items_and_inventory/inventory_movements.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_codes.h"

namespace corvane {

using nlohmann::json;

namespace item_service {

// Shared by create and patch, so a taken code gives the same error from both.
constexpr std::string_view kCodeConflict = "ITEM_CODE_EXISTS";
constexpr std::string_view kCodeConflictMessage = "code already exists";

// The stored columns an item write sets, in the order both writes bind them.
struct ItemColumns {
    // For an inventory item this is also the sku of its stock record.
    std::string code;
    std::string name;
    std::string unit_of_measure;
    std::string status;
    // None in this and the other optional fields means that the item has no such value. Patch
    // writes all of them back, so a field left unfilled there would lose what was stored.
    std::optional<std::string> description;
    std::optional<std::string> sales_account_id;
    std::optional<std::string> purchase_account_id;
    std::optional<std::string> inventory_account_id;
    std::optional<std::string> cogs_account_id;
    std::optional<std::string> sales_tax_code_id;
    std::optional<std::string> purchase_tax_code_id;
    std::optional<std::string> sales_unit_price;
    std::optional<std::string> purchase_unit_cost;
    // Not optional: an item without dimensions holds the text "[]".
    std::string default_dimensions_json;
};

// Lets patch tell a field to be changed from one to be kept, and create refuse stock fields on
// other item types.
bool has_key(const json& payload, std::string_view key) { return payload_field(payload, key) != nullptr; }

// Changes just A to Z, so the bytes of other UTF-8 letters stay as they are. SQLite's built-in
// lower(), used in the code lookups, folds the same range.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The four account fields: a reference is resolved to an active account of the type
// (the purchase account as a business account of a purchase document).
std::optional<std::string> item_account(db::Connection& conn, std::string_view book_id, std::string_view key,
                                        const std::optional<std::string>& reference) {
    if (key == "purchase_account_id")
        return resolve_optional_document_business_account_reference(conn, book_id, reference, key,
                                                                     kPurchaseDocumentAccounts);
    // The last branch serves "cogs_account_id", but any other key would land there too and be
    // looked up as an expense account. A new account field needs its own case.
    const std::string_view type = key == "sales_account_id"       ? "revenue"
                                  : key == "inventory_account_id" ? "asset"
                                                                  : "expense";
    return resolve_optional_typed_account_reference(conn, book_id, reference, key, type);
}

std::optional<std::string> item_tax_code(db::Connection& conn, std::string_view book_id, std::string_view key,
                                         const std::optional<std::string>& reference) {
    // Any key but the sales one is taken as the purchase side, so just the two names in
    // kTaxCodeKeys belong here.
    return resolve_optional_item_tax_code_reference(conn, book_id, reference, key,
                                                    key == "sales_tax_code_id" ? "sales" : "purchase");
}

// A price or quantity that may not be negative: "{key} must be zero or positive".
std::optional<Decimal> non_negative(const json& payload, std::string_view key, std::uint32_t places) {
    // None is passed on rather than turned into zero, so the caller can choose its own default.
    // Zero itself is accepted.
    std::optional<Decimal> value = optional_decimal(payload_field(payload, key), key, places);
    if (value && value->is_negative())
        throw validation_failed(std::string(key) + " must be zero or positive", std::string(key));
    return value;
}

// A catalogue sales price is only the default of a document line's unit price; it keeps the
// two places it was always read at, whatever the book's scale.
constexpr std::uint32_t kCatalogPricePlaces = 2;

// None stays none, so a price that was not given is stored as no value and not as a zero price.
std::optional<std::string> scale_text(const std::optional<Decimal>& value, std::uint32_t places) {
    return value ? std::optional<std::string>(decimal_to_scale_text(*value, places)) : std::nullopt;
}

// Each name serves as payload key, as key of the item JSON and as selector in account_column, so
// all three must agree. Create and patch both loop over this list.
constexpr std::string_view kAccountKeys[] = {"sales_account_id", "purchase_account_id", "inventory_account_id",
                                             "cogs_account_id"};
constexpr std::string_view kTaxCodeKeys[] = {"sales_tax_code_id", "purchase_tax_code_id"};

// Returns a reference so that the loops can assign straight into the column. A key that is not one
// of the first three ends at the cost of goods sold account, so a new field needs a line here as
// well as in kAccountKeys.
std::optional<std::string>& account_column(ItemColumns& columns, std::string_view key) {
    if (key == "sales_account_id") return columns.sales_account_id;
    if (key == "purchase_account_id") return columns.purchase_account_id;
    if (key == "inventory_account_id") return columns.inventory_account_id;
    return columns.cogs_account_id;
}

// Works like account_column, with the purchase column as the fallback.
std::optional<std::string>& tax_code_column(ItemColumns& columns, std::string_view key) {
    return key == "sales_tax_code_id" ? columns.sales_tax_code_id : columns.purchase_tax_code_id;
}

// The stock record of a new inventory item, with its opening stock and audit row.
std::string create_linked_inventory_item_for_catalog_item(db::Connection& conn, std::string_view book_id,
                                                          const ItemColumns& item, const Decimal& quantity,
                                                          const Decimal& unit_cost, const HeaderList& headers) {
    const std::string now = inventory_now();
    const std::string id = crypto::uuid_v4();
    // Opening stock posts nothing and has no date of its own: its value is kept at the
    // book's scale of today.
    const std::uint32_t scale = scale_in_effect_or_newest(conn, book_id, today_iso());
    // Serves as the audit image and also supplies the figures bound below, so the stored and the
    // audited texts cannot differ. The value is quantity times unit cost: 10 units at 2.5 open
    // with a value of 25.
    const json record = {{"id", id},
                         {"book_id", book_id},
                         {"sku", item.code},
                         {"name", item.name},
                         {"unit_of_measure", item.unit_of_measure},
                         {"quantity_on_hand", decimal_to_scale_text(quantity, kUnitPlaces)},
                         {"unit_cost", decimal_to_scale_text(unit_cost, kUnitPlaces)},
                         {"on_hand_value",
                          money_text(product_in_range(quantity, unit_cost, scale, "unit_cost"), scale)},
                         {"cost_method", "weighted_average"},
                         {"status", item.status},
                         {"created_at", now},
                         {"updated_at", now}};
    // The time is bound once as ?11 and fills both created_at and updated_at.
    run_cached(conn, R"SQL(
        INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                     on_hand_value, cost_method, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11))SQL",
               id, book_id, item.code, item.name, item.unit_of_measure, record["quantity_on_hand"].get<std::string>(),
               record["unit_cost"].get<std::string>(), record["on_hand_value"].get<std::string>(), "weighted_average",
               item.status, now);
    write_audit(conn, std::string(book_id), "inventory_item", id, "create", headers, std::nullopt, record);
    // The caller stores this id in the item's inventory_item_id, which the joined read follows.
    return id;
}

}  // namespace item_service

std::string normalize_item_type(std::string_view text, std::string_view field) {
    // Trimmed and folded before comparing, so " Non-Inventory " is accepted and comes back as
    // "non_inventory".
    const std::string folded = item_service::ascii_lower(std::string(trim_white_space(text)));
    if (folded == "service" || folded == "inventory") return folded;
    // Three spellings lead to the one stored form. Other code compares item types as exact text,
    // so no other spelling may reach the table.
    if (folded == "non_inventory" || folded == "non-inventory" || folded == "non inventory") return "non_inventory";
    throw validation_failed("item_type must be service, non_inventory, or inventory", std::string(field));
}

json create_catalog_item(db::Connection& conn, std::string_view book_id, const HeaderList& headers, const json& payload) {
    namespace svc = item_service;
    // Settled first, because the type decides whether sku, quantity and unit cost are allowed and
    // which accounts get defaults.
    const std::string item_type = normalize_item_type(required_string(payload, "item_type"), "item_type");
    const bool inventory = item_type == "inventory";
    std::optional<std::string> code = optional_present_string(payload, "code");
    // Both are put in upper case before they are compared, so a code "ab-1" and a sku "AB-1" count
    // as equal.
    if (code) code = uppercase_code(*code);
    std::optional<std::string> sku = optional_present_string(payload, "sku");
    if (sku) sku = uppercase_code(*sku);
    // For an inventory item, sku is a second name for the code; other types have no stock record
    // to carry it.
    if (sku && !inventory) throw validation_failed("sku is only supported for inventory items", "sku");
    if (code && sku && *code != *sku) throw validation_failed("code and sku must match when both are supplied", "sku");

    svc::ItemColumns item;
    // The sku stands in when no code is given. With neither, none is passed and the code is left
    // to this function, with a series and prefix that depend on whether the item is stocked.
    item.code = resolve_book_scoped_entity_code(conn, "items", "code", book_id, code ? code : sku, svc::kCodeConflict,
                                                svc::kCodeConflictMessage, inventory ? "inventory_sku" : "item",
                                                inventory ? "SKU" : "ITEM");
    item.name = required_string(payload, "name");
    item.unit_of_measure = optional_string(payload, "unit_of_measure").value_or("unit");
    item.status = optional_status(payload, "status", {"active", "inactive", "archived"}, "active");
    item.description = optional_string(payload, "description");
    // The purchase account gets no default further down, even for an inventory item, unlike the
    // other three.
    for (std::string_view key : svc::kAccountKeys)
        svc::account_column(item, key) = svc::item_account(conn, book_id, key, optional_string(payload, key));

    // Declared out here because the purchase cost and the stock record below use them too.
    Decimal opening_quantity, opening_unit_cost;
    if (inventory) {
        // Missing figures count as zero, so an inventory item created without them still gets a
        // stock record, with nothing on hand.
        opening_quantity = svc::non_negative(payload, "quantity_on_hand", kUnitPlaces).value_or(Decimal{});
        opening_unit_cost = svc::non_negative(payload, "unit_cost", kUnitPlaces).value_or(Decimal{});
        // Built-in defaults only for accounts the payload does not give.
        if (!item.sales_account_id)
            item.sales_account_id = resolve_typed_account(conn, book_id, headers, std::nullopt, "sales_account_id",
                                                          kRevenueAccount);
        if (!item.inventory_account_id)
            item.inventory_account_id = resolve_typed_account(conn, book_id, headers, std::nullopt,
                                                              "inventory_account_id", kInventoryAccount);
        if (!item.cogs_account_id)
            item.cogs_account_id = resolve_typed_account(conn, book_id, headers, std::nullopt, "cogs_account_id",
                                                         kCostOfGoodsSoldAccount);
    } else if (svc::has_key(payload, "quantity_on_hand")) {
        // Refused instead of ignored, since a service or non-inventory item has no stock record
        // where the figure could be kept.
        throw validation_failed("quantity_on_hand is only supported for inventory items", "quantity_on_hand");
    } else if (svc::has_key(payload, "unit_cost")) {
        throw validation_failed("unit_cost is only supported for inventory items", "unit_cost");
    }
    for (std::string_view key : svc::kTaxCodeKeys)
        svc::tax_code_column(item, key) = svc::item_tax_code(conn, book_id, key, optional_string(payload, key));
    item.sales_unit_price = svc::scale_text(svc::non_negative(payload, "sales_unit_price", svc::kCatalogPricePlaces),
                            svc::kCatalogPricePlaces);
    // For an inventory item the opening unit cost stands in: a unit_cost of 4 and no
    // purchase_unit_cost stores a purchase cost of 4, and with neither given it stores zero. Other
    // types store no value.
    item.purchase_unit_cost =
        svc::has_key(payload, "purchase_unit_cost")
            ? svc::scale_text(svc::non_negative(payload, "purchase_unit_cost", kUnitPlaces), kUnitPlaces)
            : (inventory ? svc::scale_text(opening_unit_cost, kUnitPlaces) : std::nullopt);
    item.default_dimensions_json =
        optional_normalized_dimension_links_text(conn, book_id, payload, "default_dimensions").value_or("[]");

    std::optional<std::string> inventory_item_id;
    // Must come before the item insert, which binds the new id. Other types leave it none, and
    // that is how patch later knows there is no stock record to update.
    if (inventory)
        inventory_item_id = svc::create_linked_inventory_item_for_catalog_item(conn, book_id, item, opening_quantity,
                                                                               opening_unit_cost, headers);
    // A fresh time, so the item's created_at may be slightly later than that of its stock record.
    const std::string now = inventory_now();
    const std::string id = crypto::uuid_v4();
    // The parameters follow the column list, and ?19 fills both created_at and updated_at. A new
    // column has to be added to the list, the values and the bound arguments alike.
    run_cached(conn, R"SQL(
        INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, description, sales_account_id,
                           purchase_account_id, inventory_account_id, cogs_account_id, inventory_item_id,
                           sales_tax_code_id, purchase_tax_code_id, sales_unit_price, purchase_unit_cost,
                           default_dimensions_json, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?19))SQL",
               id, book_id, item.code, item.name, item_type, item.unit_of_measure, item.status, item.description,
               item.sales_account_id, item.purchase_account_id, item.inventory_account_id, item.cogs_account_id,
               inventory_item_id, item.sales_tax_code_id, item.purchase_tax_code_id, item.sales_unit_price,
               item.purchase_unit_cost, item.default_dimensions_json, now);
    // Read back through the join, so the reply and the audit row show the stock figures and have
    // the same shape as a later GET.
    json created = get_item(conn, book_id, id);
    write_audit(conn, std::string(book_id), "item", id, "create", headers, std::nullopt, created);
    return created;
}

json patch_catalog_item(db::Connection& conn, std::string_view book_id, std::string_view target, const HeaderList& headers,
                const json& payload) {
    namespace svc = item_service;
    const std::optional<json> found = find_item_by_reference(conn, book_id, target);
    if (!found) throw ApiError::not_found("ITEM_NOT_FOUND", "item not found");
    // Refers into found, which lives to the end of the function. It supplies the values to keep
    // and, never being changed, the audit's image from before the update.
    const json& before = *found;
    const std::string item_id = string_member_or(before, "id");
    const std::string item_type = string_member_or(before, "item_type", "service");
    // The stored text of a key, or none when it is null. It does not fit default_dimensions, which
    // is an array in the item JSON and is handled apart below.
    auto current = [&](const char* key) -> std::optional<std::string> {
        const auto it = before.find(key);
        return it != before.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                     : std::nullopt;
    };

    // Repeating the present type is allowed in any accepted spelling, so a client may send
    // "Inventory" back for an inventory item. A different type is refused, because the stock
    // record is created only together with the item.
    if (const json* type = payload_field(payload, "item_type"); type && type->is_string())
        if (normalize_item_type(type->get<std::string>(), "item_type") != item_type)
            throw validation_failed("item_type cannot be changed after creation", "item_type");
    const bool has_code = svc::has_key(payload, "code");
    const bool has_sku = svc::has_key(payload, "sku");
    if (has_sku && item_type != "inventory") throw validation_failed("sku is only supported for inventory items", "sku");

    svc::ItemColumns item;
    item.code = current("code").value_or("");
    // Without either key the stored code is kept as it is and the search for a duplicate is
    // skipped.
    if (has_code || has_sku) {
        const std::optional<std::string> code = optional_string(payload, "code");
        const std::optional<std::string> sku = optional_string(payload, "sku");
        // Compared without regard to ASCII case, as the code is put in upper case afterwards
        // anyway.
        if (code && sku && svc::ascii_lower(*code) != svc::ascii_lower(*sku))
            throw validation_failed("code and sku must match when both are supplied", "sku");
        // The code wins when both keys are there, and a sku alone renames the item too: "ab-2"
        // becomes the code "AB-2".
        item.code = uppercase_code(required_string(payload, has_code ? "code" : "sku"));
        std::optional<std::string> taken;
        try {
            // The item's own id is left out of the search, so sending its present code again, or
            // just changing its case, is no conflict.
            db::Statement& select =
                conn.cached("SELECT id FROM items WHERE book_id = ?1 AND lower(code) = lower(?2) AND id != ?3");
            select.bind_all(book_id, item.code, item_id);
            if (select.step()) taken = select.column_text(0);
            select.reset();
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
        // Thrown after the try block, when the statement has already been reset.
        if (taken) throw ApiError::conflict(std::string(svc::kCodeConflict), std::string(svc::kCodeConflictMessage));
    }
    // From here on, each field comes from the payload if its key is there and from the stored item
    // otherwise. A name that is sent must hold a value, so it cannot be cleared.
    item.name = svc::has_key(payload, "name") ? required_string(payload, "name") : current("name").value_or("");
    item.unit_of_measure = svc::has_key(payload, "unit_of_measure") ? required_string(payload, "unit_of_measure")
                                                                    : current("unit_of_measure").value_or("unit");
    item.status = svc::has_key(payload, "status")
                      ? optional_status(payload, "status", {"active", "inactive", "archived"}, "active")
                      : current("status").value_or("active");
    // Unlike the name, a description that is sent but reads as none clears the stored one.
    item.description = svc::has_key(payload, "description") ? optional_string(payload, "description")
                                                             : current("description");
    // Only accounts in the payload are resolved. A kept one is written back unchecked, so an item
    // whose account has since become inactive can still be patched in its other fields.
    for (std::string_view key : svc::kAccountKeys)
        svc::account_column(item, key) =
            svc::has_key(payload, key) ? svc::item_account(conn, book_id, key, optional_string(payload, key))
                                       : current(std::string(key).c_str());
    // Tax codes follow the same rule: resolved when sent, otherwise kept as stored.
    for (std::string_view key : svc::kTaxCodeKeys)
        svc::tax_code_column(item, key) =
            svc::has_key(payload, key) ? svc::item_tax_code(conn, book_id, key, optional_string(payload, key))
                                       : current(std::string(key).c_str());
    // A kept price goes back as its stored text, without being parsed or scaled again.
    item.sales_unit_price =
        svc::has_key(payload, "sales_unit_price")
            ? svc::scale_text(svc::non_negative(payload, "sales_unit_price", svc::kCatalogPricePlaces),
                            svc::kCatalogPricePlaces)
            : current("sales_unit_price");
    // Unlike create, this does not fall back to the unit cost, and a new purchase cost leaves the
    // stock record's figures alone.
    item.purchase_unit_cost =
        svc::has_key(payload, "purchase_unit_cost")
            ? svc::scale_text(svc::non_negative(payload, "purchase_unit_cost", kUnitPlaces), kUnitPlaces)
            : current("purchase_unit_cost");
    // The item JSON holds the dimensions as a parsed array, so a kept value has to be turned into
    // text again before it can be bound.
    item.default_dimensions_json =
        svc::has_key(payload, "default_dimensions")
            ? optional_normalized_dimension_links_text(conn, book_id, payload, "default_dimensions").value_or("[]")
            : serialize_dimension_links(default_dimension_links_from_value(before));

    const std::string now = inventory_now();
    // Sets all columns of ItemColumns at once, whether changed or not. The type, the stock link
    // and created_at are not in the list and so stay as they were.
    run_cached(conn, R"SQL(
        UPDATE items SET code = ?1, name = ?2, unit_of_measure = ?3, status = ?4, description = ?5,
                         sales_account_id = ?6, purchase_account_id = ?7, inventory_account_id = ?8,
                         cogs_account_id = ?9, sales_tax_code_id = ?10, purchase_tax_code_id = ?11,
                         sales_unit_price = ?12, purchase_unit_cost = ?13, default_dimensions_json = ?14,
                         updated_at = ?15
        WHERE id = ?16 AND book_id = ?17)SQL",
               item.code, item.name, item.unit_of_measure, item.status, item.description, item.sales_account_id,
               item.purchase_account_id, item.inventory_account_id, item.cogs_account_id, item.sales_tax_code_id,
               item.purchase_tax_code_id, item.sales_unit_price, item.purchase_unit_cost, item.default_dimensions_json,
               now, item_id, book_id);
    // Only items with a stock record enter here. The record takes over code, name, unit and
    // status, so the two rows do not drift apart; quantity, unit cost and value are not touched.
    // The book and record ids are bound first here, so the new values start at ?3.
    if (const std::optional<std::string> stock_id = current("inventory_item_id"))
        run_cached(conn, R"SQL(
            UPDATE inventory_items SET sku = ?3, name = ?4, unit_of_measure = ?5, status = ?6, updated_at = ?7
            WHERE book_id = ?1 AND id = ?2)SQL",
                   book_id, *stock_id, item.code, item.name, item.unit_of_measure, item.status, now);
    // Read after both updates, so the joined sku in the reply and in the audit row is already the
    // new one.
    json after = get_item(conn, book_id, item_id);
    write_audit(conn, std::string(book_id), "item", item_id, "update", headers, before, after);
    return after;
}

}  // namespace corvane
