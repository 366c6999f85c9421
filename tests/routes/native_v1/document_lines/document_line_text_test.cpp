// A list page writes document lines and their tax details as text, without a tree: the
// text must be exactly what the response writer makes of the line's tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/decimal_values.h"

namespace corvane {
namespace document_line_text_test {

using nlohmann::json;
using testing::dec;

DocumentTaxBreakdown breakdown() {
    DocumentTaxBreakdown tax;
    tax.tax_code_id = "vat";
    tax.tax_account_id = "vat-out";
    tax.treatment = "exclusive";
    tax.subtotal_amount = dec("100");
    tax.tax_amount = dec("20.005");
    tax.claimable_tax_amount = dec("5");
    tax.settlement_tax_amount = dec("20.005");
    tax.gross_amount = dec("120.01");
    tax.tax_claimable_ratio = dec("0.25");
    return tax;
}

DocumentInputLine plain_line() {
    DocumentInputLine line;
    line.account_id = "exp";
    line.amount_total = dec("84");
    line.dimensions = json::array();
    return line;
}

// The text the response writer gives for the line's tree, or the error it raises.
std::string tree_text(const DocumentInputLine& line) {
    try {
        return write_json_text(document_input_line_to_json_value(line));
    } catch (const JsonWriteError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string written_text(const DocumentInputLine& line) {
    std::string out = "[";
    try {
        append_document_input_line_text(out, line);
    } catch (const JsonWriteError& e) {
        return std::string("error: ") + e.what();
    }
    return out.substr(1);
}

TEST(DocumentLineText, IsTheTextOfTheLinesTree) {
    struct Case {
        const char* name;
        std::function<void(DocumentInputLine&)> shape;
    };
    const std::vector<Case> cases = {
        {"account and amount only", [](DocumentInputLine&) {}},
        {"description with escapes and control characters",
         [](DocumentInputLine& l) { l.description = "Toner \"black\"\\\n\t\x01 x"; }},
        {"multi-byte description", [](DocumentInputLine& l) { l.description = "Ärger — 東京 🚀"; }},
        {"invalid UTF-8 in the description", [](DocumentInputLine& l) { l.description = "bad \xC3\x28"; }},
        {"null dimensions", [](DocumentInputLine& l) { l.dimensions = nullptr; }},
        {"dimension links",
         [](DocumentInputLine& l) {
             l.dimensions = json::array({{{"dimension_id", "d1"}, {"dimension_value_id", "v1"}, {"b", 2}}});
         }},
        {"quantity and unit price",
         [](DocumentInputLine& l) {
             l.quantity = dec("2.5");
             l.unit_price = dec("33.6");
         }},
        {"an item with a stock record",
         [](DocumentInputLine& l) {
             l.item = DocumentCatalogItemRef{"g", "G", "Gadget \"x\"", "inventory", "unit", "inv-g", "1200", "5001",
                                             "4.00"};
         }},
        {"an item without a stock record",
         [](DocumentInputLine& l) {
             l.item = DocumentCatalogItemRef{"s", "S", "Service", "service", "hour", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt};
         }},
        {"tax without components", [](DocumentInputLine& l) { l.tax = breakdown(); }},
        {"tax with components, an override and its reason",
         [](DocumentInputLine& l) {
             DocumentTaxBreakdown tax = breakdown();
             tax.tax_amount_override = dec("19.999");
             tax.tax_override_reason = "rounded on the \"receipt\"";
             tax.components = {{"GST", "Goods \u00e9", dec("0.05"), "acc", "liability", "net", "add", dec("100"),
                                dec("5"), dec("5.005")},
                               {"PST", "Prov", dec("0.07"), "acc2", "asset", "net_plus_prior_additive_tax", "deduct",
                                dec("105"), dec("7.35"), dec("0")}};
             l.tax = tax;
         }},
        {"invalid UTF-8 in a component name",
         [](DocumentInputLine& l) {
             DocumentTaxBreakdown tax = breakdown();
             tax.components = {{"GST", "\xFF", dec("0.05"), "acc", "liability", "net", "add", dec("1"), dec("0"),
                                dec("0")}};
             l.tax = tax;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentInputLine line = plain_line();
        c.shape(line);
        EXPECT_EQ(written_text(line), tree_text(line));
    }
    // Everything at once.
    DocumentInputLine line = plain_line();
    for (const Case& c : cases)
        if (std::string(c.name).find("invalid") == std::string::npos) c.shape(line);
    EXPECT_EQ(written_text(line), tree_text(line));
    EXPECT_EQ(tree_text(line).rfind("error", 0), std::string::npos);
}

}  // namespace document_line_text_test
}  // namespace corvane
