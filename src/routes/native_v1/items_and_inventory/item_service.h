#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Creating and changing catalogue items. Both run inside the caller's write transaction
// after its book and scope checks, write their audit rows and return the item JSON read
// back through get_item. Opening quantities and unit costs are read at 4 places, prices
// at 2.

namespace corvane {

// "service", "non_inventory" (also "non-inventory", "non inventory") or "inventory",
// trimmed and ASCII case ignored; else "item_type must be service, non_inventory, or
// inventory" at `field`.
std::string normalize_item_type(std::string_view text, std::string_view field);

// Creates the item of an ItemCreateRequest. An inventory item first gets its stock record
// with the opening stock (no entry, no movement) and, for the accounts it is not given,
// the book's 4000, 1200 and 5001.
nlohmann::json create_catalog_item(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                   const nlohmann::json& payload);

// Applies an ItemPatchRequest to the item `target` names: present fields replace (null
// clears the nullable ones), absent ones keep their value; the stock record follows the
// code, name, unit and status. 404 "ITEM_NOT_FOUND" when the target names nothing.
nlohmann::json patch_catalog_item(db::Connection& conn, std::string_view book_id, std::string_view target,
                          const HeaderList& headers, const nlohmann::json& payload);

}  // namespace corvane
