// The stock side of documents on a real database: planning, applying, undoing and
// copying document movements, and the cost-of-goods pairs.
#include "routes/native_v1/items_and_inventory/document_inventory.h"

#include <gtest/gtest.h>

#include <vector>

#include "routes/native_v1/items_and_inventory/inventory_movements.h"
#include "routes/native_v1/items_and_inventory/inventory_fixture.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace document_inventory_test {

using Direction = DocumentInventoryDirection;

// Renders a draft as "type item quantity unit-cost amount reason" so that the case tables can
// compare plain strings. Quantity and unit cost show four decimals, the amount two, and a missing
// reason shows as "-".
std::string draft_text(const DocumentInventoryMovementDraft& draft) {
    return std::string(movement_type_text(draft.movement_type)) + " " + draft.inventory_item_id + " " +
           draft.quantity_delta.to_fixed(4) + " " + draft.unit_cost.to_fixed(4) + " " + draft.amount_total.to_fixed(2) +
           " " + draft.reason.value_or("-");
}

std::string support_text(const DocumentInventoryCostSupportLine& support) {
    return std::string(support.kind == InventoryCostSupportKind::sale ? "sale" : "return") + " " +
           support.amount.to_fixed(2) + " " + support.description.value_or("-");
}

// A line whose purchase tax of 1.00 is 0.40 claimable.
DocumentInputLine with_unclaimable_tax(DocumentInputLine line) {
    DocumentTaxBreakdown tax;
    tax.tax_code_id = "vat";
    ResolvedTaxRuleComponent component;
    component.account_type = "asset";
    component.tax_amount = dec("1.00");
    // The 0.60 that cannot be claimed belongs to the cost of the stock. For a line of 10.00 the
    // inventory account therefore receives 10.60, which at a rate of 1.2 is 12.72, or 3.18 a unit
    // for four units.
    component.claimable_amount = dec("0.40");
    tax.components.push_back(component);
    line.tax = tax;
    return line;
}

// Drives planning and applying over the connection of one InventoryBook. GoogleTest builds a new
// fixture object for each test, so stock set up in one test does not reach another through this
// member.
class DocumentInventoryTest : public ::testing::Test {
protected:
    // "lines" is the path prefix that comes back in refusals such as lines[1].quantity, and "Doc 1
    // stock" ends up as the reason of the planned drafts. The last argument is the money scale,
    // two decimals.
    DocumentInventoryPlan plan(const std::vector<DocumentInputLine>& lines, Direction direction,
                               const char* rate = "1") {
        return build_document_inventory_plan(book.conn(), "b1", lines, direction, "lines",
                                             std::string("Doc 1 stock"), dec(rate), 2);
    }

    // The adjustment date and the posting date differ on purpose of comparison: the stored row is
    // read back with both, so swapping the two arguments would show.
    void apply(const std::string& entry, std::vector<DocumentInventoryMovementDraft> drafts) {
        apply_document_inventory_movements(book.conn(), "b1", entry, "2024-01-15", "2024-01-16", drafts, 2);
    }

    // Signs are left to the caller: an issue needs a negative quantity and a negative amount with
    // a positive unit cost, while a receipt has all three positive. The id is "rec-" plus the
    // code, the form the SQL in these tests looks up.
    static DocumentInventoryMovementDraft draft(const std::string& code, InventoryMovementType type,
                                                const char* quantity, const char* unit_cost, const char* amount) {
        return {"rec-" + code, type, dec(quantity), dec(unit_cost), dec(amount), std::nullopt};
    }

    // Reads the status and the reversing entry of one movement, with "-" while no reversal is
    // recorded. It relies on the entry having a single movement for the item.
    std::string row_status(const std::string& entry, const std::string& code) {
        return book.text("SELECT status || ' ' || COALESCE(reversal_entry_id, '-') FROM inventory_adjustments "
                         "WHERE journal_entry_id = '" + entry + "' AND inventory_item_id = 'rec-" + code + "'");
    }

    InventoryBook book;
};

TEST_F(DocumentInventoryTest, PlansEachDirection) {
    book.stock("A", "0", "0", "0");
    book.stock("B", "10", "1.0000", "10.00");
    book.stock("C", "10", "2.5000", "25.00");
    book.stock("D", "0", "0", "0", "1.7500");
    // Four units at 2.0000 make 8.00, so this record holds 0.03 more than its cost explains.
    // Selling all four must clear that remainder as well.
    book.stock("L", "4", "2.0000", "8.03");
    // Three units at 3.3333 make 9.9999 against a value of 10.00. Returning them for 9.00 leaves
    // 1.00 that has to go to cost of goods.
    book.stock("M", "3", "3.3333", "10.00");
    DocumentInputLine service;
    service.account_id = "sales";
    // An item of the service kind with no inventory link; the plan is expected to pass over it
    // without a draft or an error.
    service.item = DocumentCatalogItemRef{"svc", "SVC", "Service", "service", "hour", {}, {}, {}, {}};
    // The 9.00 is the sales price and plays no part in the cost. With no carrying cost the return
    // comes in at the catalogue's 1.7500, so 2 units are worth 3.50.
    DocumentInputLine returned = InventoryBook::line("D", "2", "9.00", "sales");
    returned.item->item_purchase_unit_cost = "0.0000";  // a zero snapshot cost falls through to the catalogue
    DocumentInputLine described = InventoryBook::line("C", "4", "20.00", "sales");
    // A line's own description replaces the default "Cost of goods sold for C" on its support
    // line.
    described.description = "Gears";

    // Drafts are merged per stock record, while cost support stays per document line: sales of 3
    // and 4 units of C give one issue of 7 for 17.50 but support of 7.50 and 10.00. A merged
    // amount is the sum of the lines, not quantity times the rounded cost: 6.00 + 4.00 stays
    // 10.00, although 3 x 3.3333 is 9.9999.
    const struct {
        const char* name;
        std::vector<DocumentInputLine> lines;
        Direction direction;
        const char* rate;
        std::vector<std::string> drafts;
        std::vector<std::string> support;
    } cases[] = {
        {"purchase sums one record's lines; other items are ignored",
         {service, InventoryBook::line("A", "2", "6.00"), InventoryBook::line("A", "1", "4.00")},
         Direction::purchase, "1", {"receive rec-A 3.0000 3.3333 10.00 Doc 1 stock"}, {}},
        {"purchase in another currency moves what the inventory account receives",
         {with_unclaimable_tax(InventoryBook::line("A", "4", "10.00"))}, Direction::purchase, "1.2",
         {"receive rec-A 4.0000 3.1800 12.72 Doc 1 stock"}, {}},
        {"vendor refund moves at the line's price, not the carrying cost",
         {InventoryBook::line("B", "4", "10.00")}, Direction::vendor_refund, "1",
         {"issue rec-B -4.0000 2.5000 -10.00 Doc 1 stock"}, {}},
        {"sale costs each line at the carrying cost",
         {InventoryBook::line("C", "3", "30.00", "sales"), described}, Direction::sale, "1",
         {"issue rec-C -7.0000 2.5000 -17.50 Doc 1 stock"},
         {"sale 7.50 Cost of goods sold for C", "sale 10.00 Gears"}},
        {"a sale of the last units takes the rest of the value to cost of goods",
         {InventoryBook::line("L", "4", "12.00", "sales")}, Direction::sale, "1",
         {"issue rec-L -4.0000 2.0000 -8.03 Doc 1 stock"},
         {"sale 8.00 Cost of goods sold for L", "sale 0.03 Cost of goods sold for L"}},
        {"a return of the last units below their carrying cost leaves no value behind",
         {InventoryBook::line("M", "3", "9.00")}, Direction::vendor_refund, "1",
         {"issue rec-M -3.0000 3.0000 -10.00 Doc 1 stock"}, {"sale 1.00 Cost of goods sold for M"}},
        {"sales return without carrying cost takes the catalogue's purchase cost", {returned},
         Direction::sales_return, "1", {"receive rec-D 2.0000 1.7500 3.50 Doc 1 stock"},
         {"return 3.50 Inventory return for D"}},
    };
    // The cases share one book and still plan against the opening stock, because no plan is
    // applied between them.
    for (const auto& c : cases) {
        const DocumentInventoryPlan result = plan(c.lines, c.direction, c.rate);
        std::vector<std::string> drafts, support;
        for (const auto& d : result.movements) drafts.push_back(draft_text(d));
        for (const auto& s : result.cost_support_lines) support.push_back(support_text(s));
        EXPECT_EQ(drafts, c.drafts) << c.name;
        EXPECT_EQ(support, c.support) << c.name;
    }
    // Had the sale of seven units been written, C would hold 3 units worth 7.50. The quantity also
    // still reads "10", as stocked, where an applied movement stores four decimals.
    EXPECT_EQ(book.figures("C"), "10 / 2.5000 / 25.00");  // planning writes nothing
}

TEST_F(DocumentInventoryTest, PlanRefusesLinesStockCannotCarry) {
    // Five units cap the sales below. Two lines of 3 fail on the second line, since quantities add
    // up across lines of one document, while 3 + 2 uses the stock up exactly and passes.
    book.stock("E", "5", "2.0000", "10.00");
    // Units are on hand but neither cost nor value, so a sale has no amount to move to cost of
    // goods.
    book.stock("F", "5", "0.0000", "0.00");
    // A sale of 4 would cost 8.00 against the 6.00 held, so it is refused for value although the
    // quantity is there.
    book.stock("G", "5", "2.0000", "6.00");  // holds less value than its quantity at cost
    book.stock("H", "5", "2.0000", "10.00", std::nullopt, std::nullopt);
    // No quantity, no carrying cost and no purchase cost: unlike D in the test above, a return
    // finds no cost to come in at.
    book.stock("J", "0", "0", "0");
    // The unit cost is positive but the value is zero, so even one unit cannot leave, whether sold
    // or refunded to the vendor.
    book.stock("K", "5", "2.0000", "0.00");
    DocumentInputLine unlinked = InventoryBook::line("E", "1", "2.00");
    // The line keeps its inventory item and loses just the link to the stock record, so it is
    // refused rather than passed over like a service line.
    unlinked.item->inventory_item_id.reset();
    DocumentInputLine no_cogs = InventoryBook::line("H", "1", "2.00", "sales");
    // The account is cleared on the line's item as well, so the sale has no cost-of-goods account
    // to take from either the line or the record.
    no_cogs.item->cogs_account_id.reset();
    // This line has no item at all. It sits at index 0 in the first case, where the refusal names
    // lines[1]: ignored lines still count in the index.
    DocumentInputLine service;
    service.account_id = "sales";

    // The expected text joins the status, the error code, the message and, after "@", the field at
    // fault. "ok" marks the one case whose plan is accepted.
    const struct {
        std::vector<DocumentInputLine> lines;
        Direction direction;
        const char* expected;
    } cases[] = {
        {{service, InventoryBook::line("E", std::nullopt, "2.00")}, Direction::sale,
         "400 INVENTORY_QUANTITY_REQUIRED: quantity is required for inventory item document lines @ lines[1].quantity"},
        {{InventoryBook::line("E", "0", "2.00")}, Direction::purchase,
         "400 INVENTORY_QUANTITY_INVALID: quantity must be greater than zero for inventory item document lines @ "
         "lines[0].quantity"},
        {{unlinked}, Direction::purchase,
         "400 ITEM_INVENTORY_LINK_REQUIRED: inventory item document lines must reference a linked inventory item @ "
         "lines[0].item_id"},
        {{InventoryBook::line("E", "1", "2.00", "rent")}, Direction::purchase,
         "400 INVENTORY_ACCOUNT_MISMATCH: inventory item purchase lines must post to the item's inventory account @ "
         "lines[0].account_id"},
        {{InventoryBook::line("E", "1", "0.00")}, Direction::vendor_refund,
         "400 INVENTORY_AMOUNT_INVALID: inventory item vendor refund lines must have a positive subtotal amount @ "
         "lines[0].account_id"},
        {{InventoryBook::line("E", "3", "1.00", "sales"), InventoryBook::line("E", "3", "1.00", "sales")},
         Direction::sale,
         "400 INVENTORY_QUANTITY_UNAVAILABLE: quantity would reduce quantity_on_hand below zero for this inventory "
         "item @ lines[1].quantity"},
        {{InventoryBook::line("E", "3", "1.00", "sales"), InventoryBook::line("E", "2", "1.00", "sales")},
         Direction::sale, "ok"},
        {{InventoryBook::line("F", "1", "1.00", "sales")}, Direction::sale,
         "400 INVENTORY_COST_REQUIRED: inventory item must have carrying cost before it can be sold @ lines[0].item_id"},
        {{no_cogs}, Direction::sale,
         "409 ITEM_COGS_ACCOUNT_MISSING: inventory item H is missing a cost of goods sold account"},
        {{InventoryBook::line("G", "4", "1.00", "sales")}, Direction::sale,
         "400 INVENTORY_VALUE_UNAVAILABLE: inventory sale would reduce on_hand_value below zero for this inventory "
         "item @ lines[0].quantity"},
        {{InventoryBook::line("K", "1", "2.00", "sales")}, Direction::sale,
         "400 INVENTORY_VALUE_UNAVAILABLE: inventory sale would reduce on_hand_value below zero for this inventory "
         "item @ lines[0].quantity"},
        {{InventoryBook::line("K", "1", "2.00")}, Direction::vendor_refund,
         "400 INVENTORY_VALUE_UNAVAILABLE: vendor refund would reduce on_hand_value below zero for this inventory "
         "item @ lines[0].quantity"},
        {{InventoryBook::line("E", "2", "12.00")}, Direction::vendor_refund,
         "400 INVENTORY_VALUE_UNAVAILABLE: vendor refund would reduce on_hand_value below zero for this inventory "
         "item @ lines[0].quantity"},
        {{InventoryBook::line("J", "1", "1.00", "sales")}, Direction::sales_return,
         "400 INVENTORY_COST_REQUIRED: inventory item must have carrying cost or purchase unit cost before it can be "
         "returned to stock @ lines[0].item_id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { plan(c.lines, c.direction); }), c.expected);
}

TEST_F(DocumentInventoryTest, ApplyMovesStockWithinItsValue) {
    book.stock("A", "0", "0", "0");
    book.stock("Z", "5.0000", "2.0000", "0.00");
    const std::string entry = book.create_posted();
    // An empty plan is valid input and leaves no adjustment row behind.
    apply(entry, {});
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM inventory_adjustments"), 0);

    // This receipt sets the state that the later checks on A rely on: 2 units worth 6.00.
    apply(entry, {draft("A", InventoryMovementType::receive, "2", "3", "6")});
    EXPECT_EQ(book.figures("A"), "2.0000 / 3.0000 / 6.00");
    EXPECT_EQ(book.text("SELECT adjustment_date || ' ' || posting_date || ' ' || movement_type || ' ' || "
                        "quantity_delta || ' ' || unit_cost || ' ' || amount_total || ' ' || status FROM "
                        "inventory_adjustments WHERE inventory_item_id = 'rec-A'"),
              "2024-01-15 2024-01-16 receive 2.0000 3.0000 6.00 posted");

    // A record without value gives none: the outflow would credit stock that is not there.
    EXPECT_EQ(failure([&] { apply(entry, {draft("Z", InventoryMovementType::issue, "-2", "2", "-4")}); }),
              "400 INVENTORY_VALUE_UNAVAILABLE: inventory movement would reduce on_hand_value below zero @ quantity");
    // The refused movement leaves the record as it was, with quantity and cost untouched.
    EXPECT_EQ(book.figures("Z"), "5.0000 / 2.0000 / 0.00");

    // Two units are on hand, so the quantity would fit; the outflow of 7 exceeds the value of 6.00
    // and that alone refuses it.
    EXPECT_EQ(failure([&] { apply(entry, {draft("A", InventoryMovementType::issue, "-2", "3.5", "-7")}); }),
              "400 INVENTORY_VALUE_UNAVAILABLE: inventory movement would reduce on_hand_value below zero @ quantity");
    // The reverse case: an outflow of 3 fits within 6.00, but three units are more than the two on
    // hand.
    EXPECT_EQ(failure([&] { apply(entry, {draft("A", InventoryMovementType::issue, "-3", "1", "-3")}); }),
              "400 INVENTORY_QUANTITY_UNAVAILABLE: inventory movement would reduce quantity_on_hand below zero @ "
              "quantity");
}

TEST_F(DocumentInventoryTest, ReverseChecksEveryMovementBeforeChangingAny) {
    book.stock("A", "0", "0", "0");
    book.stock("B", "0", "0", "0");
    const std::string document = book.create_posted();
    const std::string later = book.create_posted();
    const std::string reversal = book.create_posted();
    // The document moves two items and the later entry moves B again, so the document's movement
    // is still the latest for A but no longer for B.
    apply(document, {draft("A", InventoryMovementType::receive, "2", "3", "6"),
                     draft("B", InventoryMovementType::receive, "4", "1", "4")});
    apply(later, {draft("B", InventoryMovementType::receive, "1", "2", "2")});

    EXPECT_EQ(failure([&] { reverse_document_inventory_movements(book.conn(), "b1", document, reversal); }),
              "409 INVENTORY_REVERSE_NOT_ALLOWED: only the latest posted movement for an inventory item can be "
              "reversed");
    // Taken alone, A could be reversed. A reversal that wrote while it was still checking could
    // undo A and then stop at B, leaving the document half reversed.
    EXPECT_EQ(book.figures("A"), "2.0000 / 3.0000 / 6.00");
    EXPECT_EQ(row_status(document, "A"), "posted -");

    // Order matters: undoing the later entry first makes the document's movement the latest posted
    // one for B again, which is what lets the second call through.
    reverse_document_inventory_movements(book.conn(), "b1", later, reversal);
    reverse_document_inventory_movements(book.conn(), "b1", document, reversal);
    // When the last unit leaves, the unit cost goes back to zero along with the value, instead of
    // keeping the old 3.0000.
    EXPECT_EQ(book.figures("A"), "0.0000 / 0.0000 / 0.00");
    EXPECT_EQ(book.figures("B"), "0.0000 / 0.0000 / 0.00");
    EXPECT_EQ(row_status(document, "A"), "reversed " + reversal);
    EXPECT_EQ(row_status(document, "B"), "reversed " + reversal);
    // Nothing posted is left under the entry: a second reversal changes nothing.
    reverse_document_inventory_movements(book.conn(), "b1", document, reversal);
    EXPECT_EQ(book.figures("A"), "0.0000 / 0.0000 / 0.00");
}

TEST_F(DocumentInventoryTest, ReverseRefusesStockThatNoLongerHoldsTheMovement) {
    book.stock("A", "0", "0", "0");
    const std::string document = book.create_posted();
    apply(document, {draft("A", InventoryMovementType::receive, "2", "3", "6")});
    // Changes the stock behind the movement's back. The receipt is still the latest one posted, so
    // the check on order passes and the comparison with the current state has to refuse: one unit
    // is left of the two received.
    book.conn().exec("UPDATE inventory_items SET quantity_on_hand = '1.0000' WHERE id = 'rec-A'");
    EXPECT_EQ(failure([&] { reverse_document_inventory_movements(book.conn(), "b1", document, book.create_posted()); }),
              "409 INVENTORY_REVERSE_NOT_ALLOWED: inventory movement cannot be reversed because the current item "
              "state no longer matches the last posted movement");
}

TEST_F(DocumentInventoryTest, ReapplyCopiesStoredMovementsAgainstCurrentStock) {
    book.stock("C", "10", "2.5000", "25.00");
    const std::string original = book.create_posted();
    const std::string reversal = book.create_posted();
    const std::string reopened = book.create_posted();
    // Takes the stock to 6 units worth 15.00; the reversal that follows restores 10 units worth
    // 25.00.
    apply(original, {draft("C", InventoryMovementType::issue, "-4", "2.5", "-10")});
    reverse_document_inventory_movements(book.conn(), "b1", original, reversal);
    // Revalues the stock after the reversal, so that a copy at the stored cost (10.00) can be told
    // apart from one at the current cost (12.00).
    book.conn().exec("UPDATE inventory_items SET unit_cost = '3.0000', on_hand_value = '30.00' WHERE id = 'rec-C'");
    // Each call plans afresh from the original entry's rows, although these are already reversed,
    // and applies the copy to the target entry. It returns the support lines, which are empty
    // unless the copy had to take more than the stored amount.
    const auto reapply = [&](const std::string& target, const char* date) {
        const DocumentInventoryPlan copy = plan_reapplied_document_inventory_movements(book.conn(), "b1", original);
        apply_document_inventory_movements(book.conn(), "b1", target, date, date, copy.movements, copy.scale);
        std::vector<std::string> support;
        for (const auto& s : copy.cost_support_lines) support.push_back(support_text(s));
        return support;
    };

    EXPECT_EQ(reapply(reopened, "2024-01-20"), std::vector<std::string>{});
    // Quantity, cost and amount come from the stored movement; the date is the new one.
    EXPECT_EQ(book.text("SELECT quantity_delta || ' ' || unit_cost || ' ' || amount_total || ' ' || posting_date "
                        "FROM inventory_adjustments WHERE journal_entry_id = '" + reopened + "'"),
              "-4.0000 2.5000 -10.00 2024-01-20");
    // 30.00 less the stored 10.00 leaves 20.00 on 6 units, so the average cost becomes 3.3333.
    EXPECT_EQ(book.figures("C"), "6.0000 / 3.3333 / 20.00");
    // Copying does not revive the original row: it stays reversed and still points to its reversal
    // entry.
    EXPECT_EQ(row_status(original, "C"), "reversed " + reversal);

    // Three units cannot cover the stored issue of four, so the copy is refused on current stock
    // even though the same movement was possible before.
    book.conn().exec("UPDATE inventory_items SET quantity_on_hand = '3.0000' WHERE id = 'rec-C'");
    EXPECT_EQ(failure([&] { reapply(book.create_posted(), "2024-01-21"); }),
              "400 INVENTORY_QUANTITY_UNAVAILABLE: inventory movement would reduce quantity_on_hand below zero @ "
              "quantity");

    // Copied onto the last four units worth more than the stored outflow, it takes the rest too.
    book.conn().exec("UPDATE inventory_items SET quantity_on_hand = '4.0000', on_hand_value = '12.00' WHERE id = 'rec-C'");
    const std::string last = book.create_posted();
    // The support holds the extra 2.00 alone, which is 12.00 less the stored 10.00, while the new
    // movement below records the full 12.00.
    EXPECT_EQ(reapply(last, "2024-01-22"), std::vector<std::string>{"sale 2.00 Cost of goods sold for C"});
    EXPECT_EQ(book.figures("C"), "0.0000 / 0.0000 / 0.00");
    EXPECT_EQ(book.text("SELECT amount_total FROM inventory_adjustments WHERE journal_entry_id = '" + last + "'"),
              "-12.00");
}

TEST_F(DocumentInventoryTest, LatestMovementOfOneMillisecondIsTheOneWrittenLast) {
    book.stock("A", "5", "1.0000", "5.00");
    // The rows are inserted directly because both need the same created_at. The ids sort against
    // the order of writing, so breaking the tie by the highest id would pick zz-written-first and
    // fail.
    book.conn().exec(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, adjustment_date, posting_date, movement_type,
                                           quantity_delta, unit_cost, amount_total, created_at, updated_at, status)
        VALUES ('zz-written-first', 'b1', 'rec-A', '2024-01-10', '2024-01-10', 'receive', '1.0000', '1.0000', '1.00',
                '2024-01-10T00:00:00.000Z', 't', 'posted'),
               ('aa-written-second', 'b1', 'rec-A', '2024-01-10', '2024-01-10', 'receive', '1.0000', '1.0000', '1.00',
                '2024-01-10T00:00:00.000Z', 't', 'posted');)");
    EXPECT_EQ(latest_posted_movement_id(book.conn(), "b1", "rec-A"), "aa-written-second");
}

TEST_F(DocumentInventoryTest, CostPairsPostInFunctionalCurrencyBesideForeignLines) {
    book.stock("C", "10", "2.5000", "25.00");
    // The rate of 1.2 applies to the document's foreign amounts and not to carrying cost, so the
    // support is 3 x 2.50 = 7.50.
    const DocumentInventoryPlan sold = plan({InventoryBook::line("C", "3", "10.00", "sales")}, Direction::sale, "1.2");
    DocumentInventoryCostSupportLine nothing = sold.cost_support_lines.front();
    // A support line of zero must add no journal lines and use up no line numbers.
    nothing.amount = dec("0.00");
    DocumentInventoryCostSupportLine returned = sold.cost_support_lines.front();
    returned.kind = InventoryCostSupportKind::sales_return;
    // Given without decimals, so that the scale passed below has to format it as "2.00".
    returned.amount = dec("2");
    returned.description.reset();
    returned.dimensions = nlohmann::json::array();

    std::vector<nlohmann::json> lines = {
        {{"line_no", 1}, {"account_id", "cash"}, {"source_currency", "EUR"}, {"exchange_rate", "1.2"},
         {"debit_source", "10.00"}},
        {{"line_no", 2}, {"account_id", "sales"}, {"source_currency", "EUR"}, {"exchange_rate", "1.2"},
         {"credit_source", "10.00"}}};
    std::int64_t next = 3;
    // Advances next as it appends. Two of the three support lines yield a debit and a credit each,
    // so numbering runs from 3 to 6 and next ends at 7.
    append_document_inventory_cost_support_lines(lines, next, "USD",
                                                 {sold.cost_support_lines.front(), nothing, returned}, sold.scale);
    EXPECT_EQ(next, 7);
    // Stops the test here on a wrong count, since the checks below index up to lines[5].
    ASSERT_EQ(lines.size(), 6u);
    const nlohmann::json expected_pair = {
        {{"line_no", 3}, {"account_id", "cogs"}, {"source_currency", "USD"}, {"exchange_rate", "1"},
         {"dimensions", nullptr}, {"description", "Cost of goods sold for C"}, {"debit_source", "7.50"}},
        {{"line_no", 4}, {"account_id", "stock"}, {"source_currency", "USD"}, {"exchange_rate", "1"},
         {"dimensions", nullptr}, {"description", "Cost of goods sold for C"}, {"credit_source", "7.50"}}};
    // Whole objects are compared, so an extra key, such as a credit beside the debit, would fail
    // as well. The pair is in USD at rate 1 even though the lines before it are in EUR.
    EXPECT_EQ(nlohmann::json({lines[2], lines[3]}), expected_pair);
    EXPECT_EQ(lines[4]["account_id"], "stock");  // a return debits inventory
    EXPECT_EQ(lines[4]["debit_source"], "2.00");
    EXPECT_EQ(lines[4]["description"], nullptr);
    EXPECT_EQ(lines[5]["account_id"], "cogs");

    // Posted beside the foreign lines, the cost reaches the ledger as the stock value moved.
    nlohmann::json entry = balanced_entry();
    // Drops the return's pair and keeps the cash and sales lines with the 7.50 pair. Each pair
    // balances by itself, so the entry does too.
    lines.resize(4);
    entry["lines"] = lines;
    const std::string id = book.in_request([&](const HeaderList& headers) {
        return create_posted_entry(book.conn(), "b1", entry, headers)["id"].get<std::string>();
    });
    // Converted at the document's rate the cost would read 9.00; 7.50 shows that the pair kept its
    // own rate of 1.
    EXPECT_EQ(book.text("SELECT debit_functional FROM journal_lines WHERE entry_id = '" + id +
                        "' AND account_id = 'cogs'"),
              "7.50");
}

}  // namespace document_inventory_test
}  // namespace corvane::testing
