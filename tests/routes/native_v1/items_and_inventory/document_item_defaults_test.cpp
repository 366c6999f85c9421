// What a document line takes from the catalogue item it names, on items written
// straight into the table.
#include "routes/native_v1/items_and_inventory/document_item_defaults.h"

#include <gtest/gtest.h>

#include "routes/native_v1/items_and_inventory/item_references.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

// Each seeded item stands for one case: a stocked item with separate sales and purchase settings,
// a service whose dimensions text is not JSON, an archived item, two names that differ only in
// case, and an item whose code equals another item's name.
class DocumentItemDefaultsTest : public ::testing::Test {
protected:
    DocumentItemDefaultsTest() {
        book.account("exp", "5000", "expense", "expense");
        book.account("stock", "1200", "asset", "inventory");
        book.tax_code("vat", "VAT", "VAT", "both", kOutOfScope, kOutOfScope);
        book.tax_code("in", "IN", "Input", "both", kOutOfScope, kOutOfScope);
        book.conn().exec(R"(
            INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost,
                                         on_hand_value, cost_method, status, created_at, updated_at)
            VALUES ('stock-rec', 'b1', 'BOLT', 'Bolt', 'each', '0', '0', '0', 'weighted_average', 'active', 't', 't');
            INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, sales_account_id,
                               purchase_account_id, inventory_account_id, inventory_item_id, sales_tax_code_id,
                               purchase_tax_code_id, purchase_unit_cost, default_dimensions_json, created_at,
                               updated_at)
            VALUES ('bolt', 'b1', 'BOLT', 'Bolt', 'inventory', 'each', 'active', 'sales', 'exp', 'stock', 'stock-rec',
                    'vat', 'in', '1.2500', '[{"dimension_id":"d1"}]', '2024-01-01', 't'),
                   ('consult', 'b1', 'CONSULT', 'Consulting', 'service', 'hour', 'active', 'sales', 'exp', NULL, NULL,
                    'vat', NULL, NULL, 'not json', '2024-01-02', 't'),
                   ('archived', 'b1', 'OLD', 'Old', 'service', 'hour', 'archived', NULL, NULL, NULL, NULL, NULL, NULL,
                    NULL, '[]', '2024-01-03', 't'),
                   ('twin-1', 'b1', 'T1', 'Twin', 'service', 'hour', 'active', NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                    '[]', '2024-01-04', 't'),
                   ('twin-2', 'b1', 'T2', 'twin', 'service', 'hour', 'active', NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                    '[]', '2024-01-05', 't'),
                   ('code-is-name', 'b1', 'CONSULTING', 'Other', 'service', 'hour', 'active', NULL, NULL, NULL, NULL,
                    NULL, NULL, NULL, '[]', '2024-01-06', 't');)");
    }

    // The field path is fixed at lines[2].item_id, so the error texts below also show that the
    // caller's path reaches both the message and the field.
    std::optional<ResolvedDocumentItemDefaults> defaults(const char* reference, const char* direction) {
        return resolve_document_item_defaults(book.conn(), "b1", std::string(reference), direction, "lines[2].item_id");
    }

    // GoogleTest builds a new fixture object for each test, so the book is constructed and seeded
    // again before every test body.
    TaxBook book;
};

// Order matters for "Consulting": it is the name of consult but, ignoring case, the code of
// code-is-name, and the code wins. "TWIN" equals two names and no code, so it is ambiguous, while
// " bolt" finds nothing because the space is not trimmed.
TEST_F(DocumentItemDefaultsTest, ReferencesResolveByIdStockRecordCodeThenName) {
    const struct {
        const char* reference;
        const char* expected;
    } cases[] = {
        {"bolt", "bolt"},       {"stock-rec", "bolt"},      {"consult", "consult"}, {"Consulting", "code-is-name"},
        {"other", "code-is-name"}, {" bolt", "(none)"},      {"TWIN", "ambiguous"},  {"t2", "twin-2"},
    };
    for (const auto& c : cases) {
        std::string got;
        // An ambiguous reference throws, so got stays empty and the outcome holds the error text;
        // an unknown one returns no id and ends as "(none)".
        const std::string outcome = failure([&] {
            auto id = find_item_id_by_reference(book.conn(), "b1", c.reference);
            got = id.value_or("(none)");
        });
        // Any other error is compared as its full text, so a failing case prints what was really
        // thrown.
        EXPECT_EQ(outcome == "ok" ? got
                  : outcome == "400 ITEM_REFERENCE_AMBIGUOUS: item_id must reference a unique item id, code, or exact "
                               "name @ item_id"
                      ? "ambiguous"
                      : outcome,
                  c.expected)
            << c.reference;
    }
}

TEST_F(DocumentItemDefaultsTest, DefaultsFollowTheSide) {
    const auto sale = defaults("BOLT", "sales");
    ASSERT_TRUE(sale);
    EXPECT_EQ(sale->account_id, "sales");
    EXPECT_EQ(sale->tax_code_id, "vat");
    EXPECT_EQ(sale->item_unit_of_measure, "each");
    EXPECT_EQ(sale->inventory_item_id, "stock-rec");
    EXPECT_EQ(sale->item_purchase_unit_cost, "1.2500");
    ASSERT_EQ(sale->default_dimensions.size(), 1u);

    const auto purchase = defaults("BOLT", "purchase");
    EXPECT_EQ(purchase->account_id, "stock");  // stock bought goes to inventory
    EXPECT_EQ(purchase->tax_code_id, "in");
    // Without an inventory account the purchase side falls back to the item's purchase account,
    // here exp.
    book.conn().exec("UPDATE items SET inventory_account_id = NULL WHERE id = 'bolt'");
    EXPECT_EQ(defaults("BOLT", "purchase")->account_id, "exp");

    // The missing purchase tax code stays empty instead of borrowing the sales code vat, and the
    // unreadable dimensions give an empty list, not an error.
    const auto service = defaults("consult", "purchase");
    EXPECT_EQ(service->account_id, "exp");
    EXPECT_FALSE(service->tax_code_id);
    EXPECT_TRUE(service->default_dimensions.empty());
    // The direction is matched with its case: "Sales" is neither side, so the item still resolves
    // but brings no account and no tax code.
    const auto other = defaults("consult", "Sales");
    EXPECT_FALSE(other->account_id);
    EXPECT_FALSE(other->tax_code_id);

    // A line that names no item is valid and simply has no defaults.
    EXPECT_FALSE(resolve_document_item_defaults(book.conn(), "b1", std::nullopt, "sales", "lines[0].item_id"));
    // The archived item is found by its code OLD and then refused, which keeps "inactive" apart
    // from "not found" below.
    EXPECT_EQ(failure([&] { defaults("old", "sales"); }),
              "400 ITEM_INACTIVE: lines[2].item_id must reference an active item @ lines[2].item_id");
    EXPECT_EQ(failure([&] { defaults("nothing", "sales"); }),
              "400 ITEM_NOT_FOUND: lines[2].item_id must reference an existing item @ lines[2].item_id");
}

}  // namespace
}  // namespace corvane::testing
