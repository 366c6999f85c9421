// The key a bill line must repeat to clear a purchase receipt line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error/api_error.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "support/decimal_values.h"

namespace corvane {
namespace bill_posting_plan_test {

using testing::dec;

// Builds document lines in memory and checks the key that lets a bill line clear a receipt line.
// goods_line leaves out the item or the quantity when given nullopt, so one helper makes both
// matchable and refused lines. The key joins item, account, quantity and amount, or an ApiError
// says which part is unusable.
DocumentInputLine goods_line(std::optional<std::string> item_type, std::optional<const char*> quantity,
                             const char* amount) {
    DocumentInputLine line;
    line.account_id = "inv";
    if (item_type) {
        line.item.emplace();
        line.item->item_id = "bolt";
        line.item->item_type = *item_type;
    }
    if (quantity) line.quantity = dec(*quantity);
    line.amount_total = dec(amount);
    line.places = 2;  // a book kept in cents
    return line;
}

TEST(PurchaseReceiptLineMatchKey, QuantityAndAmountAreWrittenToTheirPlaces) {
    EXPECT_EQ(purchase_receipt_line_match_key(goods_line("inventory", "2.5", "125"), "purchase_receipt_ids"),
              "bolt|inv|2.5000|125.00");
    // Trailing zeros must not matter: 2.5 and 2.50000 both become 2.5000, and 125 becomes 125.00
    // because the line keeps two places. The second argument does not enter the key.
    EXPECT_EQ(purchase_receipt_line_match_key(goods_line("inventory", "2.50000", "125.00"), "lines[0]"),
              "bolt|inv|2.5000|125.00");
}

TEST(PurchaseReceiptLineMatchKey, LinesThatCannotMatchAreRefusedAtTheCallersPath) {
    const struct {
        DocumentInputLine line;
        const char* code;
    } refusals[] = {
        {goods_line(std::nullopt, "1", "5"), "PURCHASE_RECEIPT_MATCH_ITEM_REQUIRED"},
        {goods_line("service", "1", "5"), "PURCHASE_RECEIPT_MATCH_ITEM_INVALID"},
        {goods_line("inventory", std::nullopt, "5"), "PURCHASE_RECEIPT_MATCH_QUANTITY_REQUIRED"},
    };
    for (const auto& refusal : refusals) {
        try {
            purchase_receipt_line_match_key(refusal.line, "lines[3]");
            // Without this a call that returned normally would pass unnoticed.
            ADD_FAILURE() << refusal.code << " not raised";
        } catch (const ApiError& error) {
            EXPECT_EQ(error.code(), refusal.code);
            // Stops here when there are no details, since the next line dereferences them.
            ASSERT_TRUE(error.details());
            EXPECT_EQ(error.details()->front().field_path, "lines[3]");
        }
    }
}

}  // namespace bill_posting_plan_test
}  // namespace corvane
