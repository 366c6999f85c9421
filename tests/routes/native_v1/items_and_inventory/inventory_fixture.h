#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/journal/posting_fixture.h"
#include "support/decimal_values.h"

// The journal book of posting_fixture.h with an inventory account "stock" (1200), a
// cost-of-goods account "cogs" (5001) and stock records with their catalogue items
// written straight into the tables; lines are built the way the line resolver leaves them.

namespace corvane::testing {

class InventoryBook : public PostingBook {
public:
    InventoryBook() {
        conn().exec(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at,
                                  updated_at)
            VALUES ('stock', 'b1', '1200', 'Inventory', 'asset', 'debit', 'inventory', 'active', 't', 't'),
                   ('cogs', 'b1', '5001', 'Cost Of Goods Sold', 'expense', 'debit', 'cogs', 'active', 't', 't');)");
    }

    // A stock record "rec-{code}" and its inventory item "item-{code}" with the code.
    void stock(const std::string& code, const std::string& quantity, const std::string& unit_cost,
               const std::string& value, const std::optional<std::string>& purchase_unit_cost = std::nullopt,
               const std::optional<std::string>& cogs_account = std::string("cogs")) {
        auto record = conn().prepare(R"(
            INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                         on_hand_value, cost_method, status, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?2, 'unit', ?3, ?4, ?5, 'weighted_average', 'active', 't', 't'))");
        record.bind_all("rec-" + code, code, quantity, unit_cost, value);
        record.run();
        auto item = conn().prepare(R"(
            INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, inventory_account_id,
                               cogs_account_id, inventory_item_id, purchase_unit_cost, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?2, 'inventory', 'unit', 'active', 'stock', ?3, ?4, ?5, 't', 't'))");
        item.bind_all("item-" + code, code, cogs_account, "rec-" + code, purchase_unit_cost);
        item.run();
    }

    // quantity_on_hand / unit_cost / on_hand_value of a stock record.
    std::string figures(const std::string& code) {
        return text("SELECT quantity_on_hand || ' / ' || unit_cost || ' / ' || on_hand_value FROM inventory_items "
                    "WHERE id = 'rec-" + code + "'");
    }

    // A resolved line naming the item of `code` with the snapshot stock() gave it.
    static DocumentInputLine line(const std::string& code, std::optional<std::string> quantity,
                                  const std::string& amount, const std::string& account = "stock") {
        DocumentInputLine line;
        line.account_id = account;
        line.item = DocumentCatalogItemRef{"item-" + code, code, code, "inventory", "unit", "rec-" + code,
                                           std::string("stock"), std::string("cogs"), std::nullopt};
        line.amount_total = dec(amount);
        line.places = 2;  // a dollar document's, as its parser sets them
        if (quantity) line.quantity = dec(*quantity);
        return line;
    }
};

}  // namespace corvane::testing
