// The shared document line format: parsing, taxing and resolving lines on a real
// database, for every document family.
#include "routes/native_v1/document_lines/document_input_lines.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Drives lines through parsing and resolving with sales rules and a scale of cents. The account
// sales, with code 4000, comes with the TaxBook.
class DocumentInputLinesTest : public ::testing::Test {
protected:
    // The items name exp and vat20 by id, so both are set up before them. vat20 charges 20 percent
    // and posts to vat-out on sales and to vat-in on purchases.
    DocumentInputLinesTest() {
        book.account("exp", "5000", "expense", "expense");
        book.account("bank", "1010", "asset", "bank", "active", "bank_asset");
        book.tax_code("vat20", "VAT20", "VAT 20", "both",
                      rule_text("standard", {component_text("V", "0.2000", "vat-out")}),
                      rule_text("standard", {component_text("V", "0.2000", "vat-in")}));
        item("widget", "W-1", "Widget", "active", "vat20");
        item("old", "OLD", "Retired", "inactive", "");
    }

    // One tax code serves both the sales and the purchase side. NULLIF turns an empty string into
    // NULL, so an item given "" has no default tax rather than a code with an empty id.
    void item(const std::string& id, const std::string& code, const std::string& name, const std::string& status,
              const std::string& tax_code) {
        auto row = book.conn().prepare(R"(
            INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, sales_account_id,
                               purchase_account_id, sales_tax_code_id, purchase_tax_code_id, created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?3, 'service', 'hour', ?4, 'sales', 'exp', NULLIF(?5, ''), NULLIF(?5, ''), 't', 't'))");
        row.bind_all(id, code, name, status, tax_code);
        row.run();
    }

    // Parsing covers the whole payload before resolving looks up items, accounts and tax. Both
    // steps must get the same tax mode and scale. No document default account is passed, so a line
    // needs its own account or an item that supplies one.
    std::vector<DocumentInputLine> sales_lines(const json& payload, const char* tax_mode = "exclusive") {
        return resolve_document_input_lines(
            book.conn(), "b1", parse_document_input_lines(book.conn(), "b1", payload, "sales", tax_mode, kCents),
            "lines", kSalesDocumentAccounts, std::nullopt, tax_mode, kCents);
    }

    // A payload that is accepted by mistake yields "ok", which matches none of the expected
    // refusals.
    std::string refusal(const json& payload, const char* tax_mode = "exclusive") {
        return failure([&] { sales_lines(payload, tax_mode); });
    }

    TaxBook book;
};

TEST_F(DocumentInputLinesTest, QuantitiesAndUnitPricesKeepFourPlaces) {
    auto lines = sales_lines(
        {{"lines",
          {{{"account_id", "sales"}, {"quantity", "2.5"}, {"unit_price", "19.9950"}},
           {{"account_id", "sales"}, {"quantity", "0.004"}, {"unit_price", "1000"}},
           {{"account_id", "sales"}, {"amount_total", "12.5"}, {"quantity", "0.004"}, {"unit_price", 0.3333}}}}});
    // Has to be an ASSERT, since the checks below index the lines and must not run on a shorter
    // list.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].amount_total, dec("49.99"));
    EXPECT_EQ(lines[1].amount_total, dec("4.00"));
    EXPECT_EQ(lines[2].amount_total, dec("12.50"));
    // In JSON, quantities and unit prices are padded to four places, while amounts follow the
    // book's scale.
    const json first = document_input_line_to_json_value(lines[0]);
    EXPECT_EQ(first["quantity"], "2.5000");
    EXPECT_EQ(first["unit_price"], "19.9950");
    EXPECT_EQ(first["amount_total"], "49.99");
    EXPECT_EQ(document_input_line_to_json_value(lines[2])["quantity"], "0.0040");
    EXPECT_EQ(document_input_line_to_json_value(lines[2])["unit_price"], "0.3333");
}

TEST_F(DocumentInputLinesTest, AnItemsDefaultTaxFollowsTheBooksTaxMode) {
    const json payload = {{"lines", {{{"item_id", "W-1"}, {"amount_total", "120.00"}}}}};
    auto inclusive = sales_lines(payload, "inclusive");
    ASSERT_TRUE(inclusive[0].tax);
    EXPECT_EQ(inclusive[0].amount_total, dec("100.00"));
    EXPECT_EQ(inclusive[0].tax->tax_amount, dec("20.00"));
    EXPECT_EQ(inclusive[0].tax->gross_amount, dec("120.00"));

    auto exclusive = sales_lines(payload, "exclusive");
    EXPECT_EQ(exclusive[0].amount_total, dec("120.00"));
    EXPECT_EQ(exclusive[0].tax->tax_amount, dec("24.00"));

    // A book without tax applies no item default; a code on the line itself is refused.
    auto untaxed = sales_lines(payload, "none");
    EXPECT_FALSE(untaxed[0].tax);
    EXPECT_EQ(untaxed[0].amount_total, dec("120.00"));
    // The item's own vat20 was dropped silently above, but the same code sent by the client is an
    // explicit request and is refused.
    EXPECT_EQ(refusal({{"lines", {{{"item_id", "W-1"}, {"amount_total", "120"}, {"tax_code_id", "vat20"}}}}}, "none"),
              "400 TAX_MODE_DISABLED: tax_mode is set to none for this book policy; tax-coded document lines are "
              "disabled @ lines[0].tax_code_id");
}

// An item may be named by id or by code in either case, so "widget" and "w-1" reach the same row.
// A description on the line is trimmed and wins; without one, the item's name is used.
TEST_F(DocumentInputLinesTest, ItemDefaultsFillAccountDescriptionAndSnapshot) {
    auto lines = sales_lines({{"dimensions", nullptr},
                              {"lines", {{{"item_id", "widget"}, {"amount_total", "10"}, {"description", " Work "}},
                                         {{"item_id", "w-1"}, {"amount_total", "10"}}}}});
    EXPECT_EQ(lines[0].account_id, "sales");
    EXPECT_EQ(lines[0].description, "Work");
    EXPECT_EQ(lines[1].description, "Widget");
    ASSERT_TRUE(lines[1].item);
    EXPECT_EQ(lines[1].item->item_code, "W-1");
    EXPECT_EQ(lines[1].item->item_unit_of_measure, "hour");
    EXPECT_TRUE(lines[1].dimensions.is_null());
    const json value = document_input_line_to_json_value(lines[1]);
    // The output carries the item's id, even though the line named it by code.
    EXPECT_EQ(value["item_id"], "widget");
    // The two keys differ on purpose: inventory_item_id is present with null, while
    // cogs_account_id is left out altogether.
    EXPECT_TRUE(value["inventory_item_id"].is_null());
    EXPECT_FALSE(value.contains("cogs_account_id"));
    EXPECT_EQ(value["tax_code_id"], "vat20");
    EXPECT_EQ(value["tax_claimable_ratio"], "1.0000");
    EXPECT_TRUE(value["tax_override_reason"].is_null());
}

// Where a payload has several faults, the expected text fixes which is reported. A line without
// any amount at lines[2] is named before the missing account at lines[1], because parsing finishes
// first. A bad unit_price comes before a zero amount, and an inactive item before an unknown
// account.
TEST_F(DocumentInputLinesTest, RefusalsNameTheFailingLine) {
    // An empty list falls back to the single-line form, hence a path without lines[0]. "0.004" and
    // "0" get different messages, as only the first is lost by rounding. An empty tax_code_id
    // counts as present, so it passes the first override check and fails a later one. The ledger
    // range applies to the running total: 9000000000000 is accepted once, and the second such line
    // is refused.
    const struct {
        json payload;
        std::string expected;
    } cases[] = {
        {{{"lines", json::array()}}, "400 VALIDATION_FAILED: amount_total is required @ amount_total"},
        {{{"amount_total", 12.5}, {"account_id", "sales"}},
         "400 VALIDATION_FAILED: amount_total is required @ amount_total"},
        {{{"lines", {{{"amount_total", "0.004"}}}}},
         "400 VALIDATION_FAILED: amount_total rounds to zero at the book's scale @ lines[0].amount_total"},
        {{{"lines", {{{"amount_total", "0"}}}}},
         "400 VALIDATION_FAILED: amount_total must be greater than zero @ lines[0].amount_total"},
        {{{"lines", {{{"amount_total", "0"}, {"unit_price", "x"}}}}},
         "400 VALIDATION_FAILED: invalid decimal @ lines[0].unit_price"},
        {{{"lines", {{{"amount_total", "1"}, {"account_id", "sales"}}, {{"amount_total", "1"}}, {{"unit_price", "1"}}}}},
         "400 VALIDATION_FAILED: each line needs amount_total or quantity plus unit_price @ lines[2]"},
        {{{"lines", {{{"quantity", "0"}, {"unit_price", "1"}}}}},
         "400 VALIDATION_FAILED: quantity must be greater than zero @ lines[0].quantity"},
        {{{"lines", {{{"amount_total", "1"}, {"tax_amount_override", "1"}}}}},
         "400 VALIDATION_FAILED: tax_amount_override requires tax_code_id @ lines[0].tax_amount_override"},
        {{{"lines", {{{"amount_total", "1"}, {"tax_override_reason", "r"}}}}},
         "400 VALIDATION_FAILED: tax_override_reason requires tax_amount_override @ lines[0].tax_override_reason"},
        {{{"lines", {{{"amount_total", "1"}, {"tax_code_id", "vat20"}, {"tax_amount_override", "1"}}}}},
         "400 VALIDATION_FAILED: tax_override_reason is required when tax_amount_override is set @ "
         "lines[0].tax_override_reason"},
        {{{"lines", {{{"amount_total", "1"}, {"account_id", "sales"}}, {{"amount_total", "1"}, {"quantity", "1e"}}}}},
         "400 VALIDATION_FAILED: invalid decimal @ lines[1].quantity"},
        {{{"lines", {{{"amount_total", "1"}, {"tax_code_id", ""}, {"tax_amount_override", "1"},
                      {"tax_override_reason", "r"}}}}},
         "400 TAX_OVERRIDE_REQUIRES_CODE: tax override requires tax_code_id @ lines[0].tax_code_id"},
        {{{"lines", {{{"quantity", "79228162514264337593543950335"}, {"unit_price", "100"}}}}},
         "400 VALIDATION_FAILED: must be within range @ lines[0].quantity"},
        {{{"lines", {{{"quantity", "9999999999999999999999"}, {"unit_price", "10000000"}}}}},
         "400 VALIDATION_FAILED: quantity times unit_price is out of range @ lines[0].amount_total"},
        {{{"lines", {{{"amount_total", "9000000000000"}}, {{"amount_total", "9000000000000"}}}}},
         "400 VALIDATION_FAILED: amount exceeds the range of the ledger @ lines[1].amount_total"},
        {{{"lines", {{{"amount_total", "1"}, {"item_id", "OLD"}, {"account_id", "nowhere"}}}}},
         "400 ITEM_INACTIVE: lines[0].item_id must reference an active item @ lines[0].item_id"},
        {{{"lines", {{{"amount_total", "1"}, {"item_id", "nothing"}}}}},
         "400 ITEM_NOT_FOUND: lines[0].item_id must reference an existing item @ lines[0].item_id"},
        {{{"lines", {{{"amount_total", "1"}, {"account_id", "nowhere"}}}}},
         "400 ACCOUNT_NOT_FOUND: lines[0].account_id must reference an existing account @ lines[0].account_id"},
        {{{"lines", {{{"amount_total", "1"}}}}},
         "400 ACCOUNT_REQUIRED: lines[0].account_id is required when no document-level default account is set @ "
         "lines[0].account_id"},
        {{{"lines", {{{"amount_total", "1"}, {"account_id", "sales"}, {"dimensions", "x"}}}}},
         "400 VALIDATION_FAILED: must be an array @ lines[0].dimensions"},
    };
    // All cases share this one assertion, so the payload is printed to show which of them failed.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.payload), c.expected) << c.payload.dump();
}

// Without a list, the document's own keys form one line. The tax code is trimmed, and code 4000
// becomes the id sales. The net is 110 / 1.2 = 91.67, leaving 18.33 tax. A quantity without a unit
// price is kept and does not change the amount.
TEST_F(DocumentInputLinesTest, SingleLineFormReadsTheDocumentKeys) {
    auto lines = sales_lines({{"amount_total", "110.00"}, {"tax_code_id", " vat20 "}, {"account_id", "4000"},
                              {"quantity", "3"}, {"dimensions", json::array()}},
                             "inclusive");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].account_id, "sales");
    EXPECT_EQ(lines[0].tax->tax_code_id, "vat20");
    EXPECT_EQ(lines[0].amount_total, dec("91.67"));
    EXPECT_EQ(lines[0].tax->gross_amount, dec("110.00"));
    EXPECT_EQ(lines[0].quantity, dec("3"));
}

TEST_F(DocumentInputLinesTest, LineContentDecidesWhetherStoredLinesAreReused) {
    EXPECT_FALSE(payload_has_document_line_content({{"description", "x"}, {"dimensions", nullptr}, {"reason", "r"}}));
    EXPECT_FALSE(payload_has_document_line_content({{"lines", json::array()}}));
    // For a line key its presence counts, not its value, so an explicit null is already line
    // content.
    EXPECT_TRUE(payload_has_document_line_content({{"amount_total", nullptr}}));
    EXPECT_TRUE(payload_has_document_line_content({{"tax_override_reason", "r"}}));
    // One empty object in the list is enough, although such a line could not be parsed; the check
    // does not look inside the lines.
    EXPECT_TRUE(payload_has_document_line_content({{"lines", {json::object()}}}));
    EXPECT_FALSE(payload_has_document_line_content(json::array()));
}

// Needs no fixture, as it reads only the constant rule sets. The direction tells which side a
// family belongs to, and types_text() gives the same words that the refusals quote, such as
// "expense or asset".
TEST(DocumentAccountFamilies, PurchaseFamiliesResolveToTheirSide) {
    EXPECT_EQ(kSalesDocumentAccounts.direction(), "sales");
    EXPECT_EQ(kExpenseDocumentAccounts.direction(), "purchase");
    EXPECT_EQ(kPurchaseDocumentAccounts.types_text(), "expense or asset");
}

}  // namespace
}  // namespace corvane::testing
