// A list page and a created document's answer write document lines and their tax details
// as text, without a tree: the text must be exactly what the response writer makes of the
// line's tree, and the search text what the list's collector makes of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/decimal_values.h"

namespace corvane {
namespace document_line_text_test {

using nlohmann::json;
using testing::dec;

// The amounts carry different numbers of places, such as 100, 20.005 and 120.01, so a difference
// in how the two writers print decimals would show. Components and an override are left unset for
// the cases to add.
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
    // A default json value is null and not an array, so the empty list has to be set. Null
    // dimensions are a case of their own.
    line.dimensions = json::array();
    return line;
}

// The text the response writer gives for the line's tree, or the error it raises.
std::string tree_text(const DocumentInputLine& line) {
    try {
        // A raised error becomes ordinary text, so a line that cannot be written is compared like
        // any other: both writers must fail with the same message.
        return write_json_text(document_input_line_to_json_value(line));
    } catch (const JsonWriteError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string written_text(const DocumentInputLine& line) {
    // The text starts with one character that is cut off again at the end. A writer that replaced
    // the string instead of appending to it would lose its own first character there and fail the
    // comparison.
    std::string out = "[";
    try {
        append_document_input_line_text(out, line);
    } catch (const JsonWriteError& e) {
        return std::string("error: ") + e.what();
    }
    return out.substr(1);
}

std::string written_blob(const DocumentInputLine& line) {
    std::string blob;
    append_document_input_line_search_text(blob, line);
    return blob;
}

std::string tree_blob(const DocumentInputLine& line) {
    return value_search_blob(document_input_line_to_json_value(line));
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
             // Dimensions are free JSON, so members beyond the two ids must be carried along. The
             // library keeps object keys sorted, which puts "b" ahead of "dimension_id".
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
             // The second component's base of 105 is the net 100 plus the first component's tax of
             // 5, and 0.07 of it is 7.35.
             tax.components = {{"GST", "Goods \u00e9", dec("0.05"), "acc", "liability", "net", "add", dec("100"),
                                dec("5"), dec("5.005")},
                               {"PST", "Prov", dec("0.07"), "acc2", "asset", "net_plus_prior_additive_tax", "deduct",
                                dec("105"), dec("7.35"), dec("0")}};
             l.tax = tax;
         }},
        {"blank and padded texts in mixed case",
         [](DocumentInputLine& l) {
             // The no-break space here and the ideographic space in the item's name lie outside
             // ASCII, so both sides must agree on which characters make a text blank.
             l.account_id = " \u00a0";
             l.description = "  Toner BLACK \t";
             l.item = DocumentCatalogItemRef{"G", "", " \u3000 ", "Inventory", "UNIT", std::string(" "), std::nullopt,
                                             std::nullopt, std::nullopt};
             DocumentTaxBreakdown tax = breakdown();
             tax.tax_code_id = " VAT ";
             tax.treatment = "";
             tax.tax_override_reason = "  ";
             l.tax = tax;
         }},
        {"dimensions with blank, boolean and number members",
         [](DocumentInputLine& l) {
             l.dimensions = json::array({{{"dimension_id", " "}, {"flag", true}, {"n", 1.5}, {"z", nullptr}}, json::array()});
         }},
        {"invalid UTF-8 in a component name",
         [](DocumentInputLine& l) {
             DocumentTaxBreakdown tax = breakdown();
             // The byte 0xFF never occurs in valid UTF-8, and here it sits deep inside the tax
             // detail and not in a field of the line itself.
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
        // The blob helpers catch nothing, so even the lines with invalid UTF-8 must yield a search
        // text without throwing.
        EXPECT_EQ(written_blob(line), tree_blob(line));
        // Appending to a text that already has content puts one space in between, but only if the
        // line adds something. A line with an empty blob must leave "first" without a trailing
        // space.
        std::string after = "first";
        append_document_input_line_search_text(after, line);
        const std::string blob = tree_blob(line);
        EXPECT_EQ(after, blob.empty() ? "first" : "first " + blob);
    }
    // Everything at once.
    DocumentInputLine line = plain_line();
    // The shapes run in order on one line, so a later case overwrites the fields an earlier one
    // set. Cases that cannot be written are left out by the word "invalid" in their name; a new
    // one needs that word too.
    for (const Case& c : cases)
        if (std::string(c.name).find("invalid") == std::string::npos) c.shape(line);
    EXPECT_EQ(written_text(line), tree_text(line));
    EXPECT_EQ(written_blob(line), tree_blob(line));
    // Two equal error texts would satisfy the comparison above, so this makes sure that the
    // combined line was really written.
    EXPECT_EQ(tree_text(line).rfind("error", 0), std::string::npos);
}

// A document read apart from its lines is written and searched as the document holding
// them: members before and after "lines", none on either side, blank and nested members.
TEST(DocumentLineText, DocumentWithLinesApartIsTheTextOfItsTree) {
    DocumentInputLine taxed = plain_line();
    taxed.description = " Gadget ";
    taxed.tax = breakdown();
    DocumentInputLine blank = plain_line();
    blank.account_id = " ";
    blank.amount_total = dec("0");
    const std::vector<std::vector<DocumentInputLine>> line_sets = {{}, {plain_line()}, {taxed, blank, taxed}};
    // Keys are sorted, so the second document has members only before "lines" and the third only
    // after it. The last one has both, with "lines_total" and "linked" following directly. Its
    // stale "lines" must be replaced, while the "lines" nested in "linked" must stay as it is.
    const std::vector<json> documents = {
        json::object(),
        {{"id", "inv-1"}, {"amount_total", "10.00"}},
        {{"status", "Open"}, {"updated_at", nullptr}},
        {{"id", " "},
         {"attachment_ids", json::array({"a", " B "})},
         {"description", "Line \"one\" \u00e9"},
         {"lines", json::array({"stale"})},
         {"linked", json::object({{"x", 1}, {"lines", json::array()}})},
         {"lines_total", 3},
         {"paid", false},
         {"zeta", json::array()}},
    };
    for (const json& document : documents)
        for (const std::vector<DocumentInputLine>& lines : line_sets) {
            SCOPED_TRACE(document.dump() + " with " + std::to_string(lines.size()) + " lines");
            json whole = document;
            // Assigning the array drops any stale value and leaves an empty list when there are no
            // lines, so "lines" is present in the expected text in every combination.
            whole["lines"] = json::array();
            for (const DocumentInputLine& line : lines) whole["lines"].push_back(document_input_line_to_json_value(line));
            EXPECT_EQ(document_text_with_lines(document, lines), write_json_text(whole));
            EXPECT_EQ(document_search_blob_with_lines(document, lines), value_search_blob(whole));
        }
}

}  // namespace document_line_text_test
}  // namespace corvane
