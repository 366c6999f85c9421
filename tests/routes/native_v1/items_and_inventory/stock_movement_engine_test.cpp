// Manual stock movements on a real database: the moving-average arithmetic step by step,
// the entry each posts, and the refusals in the order they are checked.
#include "routes/native_v1/items_and_inventory/stock_movement_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "routes/native_v1/items_and_inventory/inventory_fixture.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace stock_movement_engine_test {

using Type = InventoryMovementType;

// post() sends a movement to the engine and entry_of() turns what it booked into one line of text,
// so the tables below can compare whole results as strings. GoogleTest builds a new fixture, and
// with it a new book, for each test.
class StockMovementEngineTest : public ::testing::Test {
protected:
    // The payload comes by value, so adding the date leaves the caller's table row unchanged. Item
    // ids are the code with rec- in front, which a record inserted by hand has to follow too.
    InventoryMovementResult post(const std::string& code, Type type, nlohmann::json payload) {
        payload["adjustment_date"] = "2024-01-15";
        return book.in_request([&](const HeaderList& headers) {
            return post_inventory_item_movement(book.conn(), "b1", "rec-" + code, type, payload, headers, "item_id");
        });
    }

    // "Dr CODE AMOUNT / Cr CODE AMOUNT" of the movement's entry, "no entry" without one.
    std::string entry_of(const nlohmann::json& adjustment) {
        // A movement whose value rounds to 0.00 posts nothing and reports no entry id.
        if (!adjustment["journal_entry_id"].is_string()) return "no entry";
        const std::string id = adjustment["journal_entry_id"];
        // The side is told by comparing stored text with '0.00', which relies on amounts being
        // kept with two decimals. The inner query sorts by line number because the expected
        // strings fix the order of the lines.
        return book.text(
            "SELECT group_concat(side || ' ' || code || ' ' || amount, ' / ') FROM (SELECT l.line_no, a.code, "
            "CASE WHEN l.debit_source != '0.00' THEN 'Dr' ELSE 'Cr' END AS side, "
            "CASE WHEN l.debit_source != '0.00' THEN l.debit_source ELSE l.credit_source END AS amount "
            "FROM journal_lines l JOIN accounts a ON a.id = l.account_id WHERE l.entry_id = '" + id +
            "' ORDER BY l.line_no)");
    }

    InventoryBook book;
};

// Asking for std::string makes the JSON library throw on a number, so this also holds the engine
// to returning figures as text.
std::string figures_of(const nlohmann::json& stock) {
    return stock["quantity_on_hand"].get<std::string>() + " / " + stock["unit_cost"].get<std::string>() + " / " +
           stock["on_hand_value"].get<std::string>();
}

std::string row_of(const nlohmann::json& adjustment) {
    return adjustment["quantity_delta"].get<std::string>() + " " + adjustment["unit_cost"].get<std::string>() + " " +
           adjustment["amount_total"].get<std::string>();
}

// Steps on the same item build on one another, so their order matters. Item A holds 6 units worth
// 15.00 when 5 more arrive at 3.10: 15.00 + 15.50 = 30.50, and 30.50 / 11 gives the new average
// 2.7727.
TEST_F(StockMovementEngineTest, MovesAtMovingAverageCostStepByStep) {
    book.stock("A", "0.0000", "0.0000", "0.00");
    // Three units at 3.3333 make 9.9999, not the 10.00 on record. B and R start with this gap
    // between cost and value, so emptying them shows where the difference goes.
    book.stock("B", "3.0000", "3.3333", "10.00");
    book.stock("R", "3.0000", "3.3333", "10.00");
    const struct {
        const char* code;
        Type type;
        // When a revaluation names both fields, new_unit_cost decides: 11 x 3.00 = 33.00 against
        // 30.50 yields +2.50, and the -100 has no effect.
        nlohmann::json payload;
        // State after the step as quantity, unit cost and value. For B, issuing 1 at 3.3333 takes
        // 3.33 and leaves 6.67, so the average moves to 6.67 / 2 = 3.3350 and the next issue of 2
        // takes exactly the rest.
        const char* figures;
        // The movement itself: signed quantity, the cost applied and the signed amount. R gives up
        // 3 units at 3, which is 9.00, yet the amount is -10.00 because no value may stay behind
        // on zero units.
        const char* row;
        // 0.0001 units at 0.1 are worth 0.00001, which rounds to 0.00 and needs no entry, though
        // the quantity still changes and the average drops to 30.00 / 11.0001 = 2.7272.
        const char* entry;
    } steps[] = {
        {"A", Type::receive, {{"quantity", 10}, {"unit_cost", "2.50"}}, "10.0000 / 2.5000 / 25.00",
         "10.0000 2.5000 25.00", "Dr 1200 25.00 / Cr 2205 25.00"},
        {"A", Type::issue, {{"quantity", "4"}}, "6.0000 / 2.5000 / 15.00", "-4.0000 2.5000 -10.00",
         "Dr 5001 10.00 / Cr 1200 10.00"},
        {"A", Type::receive, {{"quantity", 5}, {"unit_cost", "3.10"}}, "11.0000 / 2.7727 / 30.50",
         "5.0000 3.1000 15.50", "Dr 1200 15.50 / Cr 2205 15.50"},
        {"A", Type::revalue, {{"new_unit_cost", 3}, {"amount_delta", "-100"}}, "11.0000 / 3.0000 / 33.00",
         "0.0000 3.0000 2.50", "Dr 1200 2.50 / Cr 2205 2.50"},
        {"A", Type::revalue, {{"amount_delta", "-3.00"}}, "11.0000 / 2.7273 / 30.00", "0.0000 2.7273 -3.00",
         "Dr 5105 3.00 / Cr 1200 3.00"},
        {"A", Type::adjust, {{"quantity_delta", "0.0001"}, {"unit_cost", "0.1"}}, "11.0001 / 2.7272 / 30.00",
         "0.0001 0.1000 0.00", "no entry"},
        // A rounding residue: the second issue takes the rest at the new average.
        {"B", Type::issue, {{"quantity_delta", -1}}, "2.0000 / 3.3350 / 6.67", "-1.0000 3.3333 -3.33",
         "Dr 5001 3.33 / Cr 1200 3.33"},
        {"B", Type::issue, {{"quantity", 2}}, "0.0000 / 0.0000 / 0.00", "-2.0000 3.3350 -6.67",
         "Dr 5001 6.67 / Cr 1200 6.67"},
        // The last units leave below their carrying value: the rest goes to the item's cost of goods.
        {"R", Type::adjust, {{"quantity_delta", -3}, {"unit_cost", 3}}, "0.0000 / 0.0000 / 0.00",
         "-3.0000 3.0000 -10.00", "Dr 5105 9.00 / Dr 5001 1.00 / Cr 1200 10.00"},
    };
    for (const auto& step : steps) {
        const InventoryMovementResult result = post(step.code, step.type, step.payload);
        SCOPED_TRACE(step.payload.dump());
        EXPECT_EQ(figures_of(result.stock_record), step.figures);
        EXPECT_EQ(row_of(result.adjustment), step.row);
        EXPECT_EQ(entry_of(result.adjustment), step.entry);
    }
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'inventory_item'"), 9);
}

TEST_F(StockMovementEngineTest, RefusesInCheckOrder) {
    // E has units but no cost, N a cost but no units, Z both but no value. A receipt into E counts
    // as the first inbound one despite its 2 units, because the missing cost is what matters.
    book.stock("E", "2.0000", "0.0000", "0.00");
    book.stock("F", "5.0000", "2.0000", "10.00");
    book.stock("N", "0.0000", "2.0000", "0.00");
    book.stock("Z", "4.0000", "1.0000", "0.00");
    book.conn().exec("INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, "
                     "unit_cost, on_hand_value, status, created_at, updated_at) VALUES ('rec-OFF', 'b1', 'OFF', 'Off', "
                     "'unit', '1', '1', '1', 'inactive', 't', 't')");
    const struct {
        const char* code;
        Type type;
        nlohmann::json payload;
        // Status, code, message and, after the @, the field. Several inputs sit just past a limit:
        // 0.00004 rounds to zero at four decimals, -10.01 would leave -0.01 of 10.00, and issuing
        // 1 unit at 10.01 passes the quantity check but exceeds the value.
        const char* expected;
    } cases[] = {
        {"OFF", Type::receive, {{"quantity", 1}},
         "400 INVENTORY_ITEM_INACTIVE: inventory item must be active before inventory activity can be posted @ "
         "item_id"},
        {"F", Type::receive, {{"quantity", 1}, {"posting_date", "2024-01-14"}},
         "400 VALIDATION_FAILED: posting_date must be on or after adjustment_date @ posting_date"},
        {"F", Type::receive, {{"quantity", 1}, {"posting_date", "2024-02-30"}},
         "400 VALIDATION_FAILED: invalid date @ posting_date"},
        {"F", Type::receive, {{"quantity", 1}, {"quantity_delta", "x"}}, "400 VALIDATION_FAILED: invalid decimal @ quantity_delta"},
        {"F", Type::receive, {{"quantity_delta", -4}}, "400 VALIDATION_FAILED: quantity must be greater than zero @ quantity"},
        {"F", Type::adjust, {{"quantity_delta", "0.00004"}}, "400 VALIDATION_FAILED: quantity_delta must be non-zero @ quantity_delta"},
        {"F", Type::adjust, {}, "400 VALIDATION_FAILED: quantity_delta is required @ quantity_delta"},
        {"E", Type::receive, {{"quantity", 1}},
         "400 VALIDATION_FAILED: unit_cost is required for the first inbound inventory adjustment @ unit_cost"},
        {"F", Type::receive, {{"quantity", 1}, {"unit_cost", 0}},
         "400 VALIDATION_FAILED: unit_cost must be positive for inbound inventory adjustments @ unit_cost"},
        {"E", Type::revalue, {{"new_unit_cost", 1}},
         "400 VALIDATION_FAILED: unit_cost is required when no carrying cost exists for this inventory item @ "
         "unit_cost"},
        {"N", Type::revalue, {{"new_unit_cost", 1}},
         "400 VALIDATION_FAILED: inventory revaluation requires quantity_on_hand greater than zero @ quantity"},
        {"F", Type::revalue, {}, "400 VALIDATION_FAILED: revalue requires amount_delta or new_unit_cost @ amount_delta"},
        {"F", Type::revalue, {{"new_unit_cost", 2}},
         "400 VALIDATION_FAILED: revaluation must change the carrying value @ amount_delta"},
        {"F", Type::revalue, {{"amount_delta", "-10.01"}},
         "400 VALIDATION_FAILED: revaluation would reduce on_hand_value below zero @ amount_delta"},
        {"F", Type::issue, {{"quantity", 6}},
         "400 VALIDATION_FAILED: quantity_delta would reduce quantity_on_hand below zero @ quantity_delta"},
        {"F", Type::issue, {{"quantity", 1}, {"unit_cost", "10.01"}},
         "400 VALIDATION_FAILED: adjustment value exceeds the current on_hand_value for this inventory item @ "
         "quantity_delta"},
        // A record without value has none to give.
        {"Z", Type::adjust, {{"quantity_delta", -2}, {"unit_cost", 2}},
         "400 VALIDATION_FAILED: adjustment value exceeds the current on_hand_value for this inventory item @ "
         "quantity_delta"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { post(c.code, c.type, c.payload); }), c.expected) << c.payload;
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM inventory_adjustments"), 0);
}

}  // namespace stock_movement_engine_test
}  // namespace corvane::testing
