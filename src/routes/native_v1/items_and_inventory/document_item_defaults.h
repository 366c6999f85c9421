#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"

// What a document line takes from the catalogue item it names: the item snapshot stored
// with the line, and the defaults the line falls back on for its side.

namespace corvane {

struct ResolvedDocumentItemDefaults {
    // The snapshot.
    std::string item_id;
    std::string item_code;
    std::string item_name;
    std::string item_type = "service";
    std::string item_unit_of_measure = "unit";
    std::optional<std::string> inventory_item_id;
    std::optional<std::string> inventory_account_id;
    std::optional<std::string> cogs_account_id;
    std::optional<std::string> item_purchase_unit_cost;
    // The defaults of the side asked for.
    DimensionLinkList default_dimensions;
    std::optional<std::string> account_id;
    std::optional<std::string> tax_code_id;
};

// None without a reference (no database access). Otherwise the item the reference names
// (find_item_id_by_reference, its errors unchanged): none found is 400 "ITEM_NOT_FOUND"
// "{path} must reference an existing item", an item that is not "active" 400
// "ITEM_INACTIVE" "{path} must reference an active item". Side "sales" defaults to the
// sales account and tax code; "purchase" to the purchase ones, an inventory item to its
// inventory account first; any other text (compared exactly) to none.
std::optional<ResolvedDocumentItemDefaults> resolve_document_item_defaults(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           const std::optional<std::string>& reference,
                                                                           std::string_view direction,
                                                                           std::string_view field_path);

}  // namespace corvane
