#include "routes/native_v1/tax_engine/tax_detail.h"

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

ResolvedTaxRuleComponent resolved(const char* code, const char* account, const char* type, const char* tax,
                                  const char* claimable) {
    return {code, code, dec("0.1"), account, type, "net", "add", dec("100"), dec(tax), dec(claimable)};
}

json minimal_detail() {
    return {{"tax_code_id", "tc"},
            {"subtotal_amount", "100.00"},
            {"settlement_tax_amount", "10.004"},
            {"gross_amount", "110.00"}};
}

TEST(TaxDetailWriter, WritesEveryKeyAtItsScaleInByteOrder) {
    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = "tc";
    breakdown.treatment = "standard";
    breakdown.subtotal_amount = dec("100");
    breakdown.tax_amount = dec("10.5");
    breakdown.settlement_tax_amount = dec("10.5");
    breakdown.gross_amount = dec("110.5");
    breakdown.tax_claimable_ratio = Decimal(1);
    EXPECT_EQ(document_tax_detail_to_value(breakdown).dump(),
              R"({"claimable_tax_amount":"0.00","components":[],"gross_amount":"110.50","settlement_tax_amount":"10.50",)"
              R"("subtotal_amount":"100.00","tax_account_id":"","tax_amount":"10.50","tax_amount_override":null,)"
              R"("tax_claimable_ratio":"1.0000","tax_code_id":"tc","tax_override_reason":null,"treatment":"standard"})");

    breakdown.tax_amount_override = dec("10.499");
    breakdown.tax_override_reason = "invoice says so";
    breakdown.components = {{"GST", "Goods", dec("0.05"), "acc", "liability", "net", "add", dec("100"), dec("5"),
                             dec("5.005")}};
    const json value = document_tax_detail_to_value(breakdown);
    EXPECT_EQ(value["tax_amount_override"], "10.50");
    EXPECT_EQ(value["tax_override_reason"], "invoice says so");
    EXPECT_EQ(value["components"][0].dump(),
              R"({"account_id":"acc","account_type":"liability","base_amount":"100.00","claimable_amount":"5.01",)"
              R"("code":"GST","compound_on":"net","name":"Goods","rate":"0.0500","settlement_effect":"add","tax_amount":"5.00"})");
}

TEST(TaxDetailReader, FillsDefaultsFromWhatIsThere) {
    // Missing tax and claimable amounts come from the settlement tax; no ratio is 1.
    DocumentTaxBreakdown read = document_tax_detail_from_value(minimal_detail(), "lines[0].tax_detail");
    EXPECT_EQ(read.tax_code_id, "tc");
    EXPECT_EQ(read.treatment, "out_of_scope");
    EXPECT_EQ(read.tax_amount.to_string(), "10.004");  // taken as read, not rounded
    EXPECT_EQ(read.claimable_tax_amount.to_string(), "10.00");
    EXPECT_EQ(read.tax_claimable_ratio, Decimal(1));
    EXPECT_EQ(read.tax_account_id, "");
    EXPECT_FALSE(read.tax_amount_override);
    EXPECT_FALSE(read.tax_override_reason);

    json detail = minimal_detail();
    detail["tax_code_id"] = "  tc  ";
    detail["treatment"] = "  STANDARD ";
    detail["subtotal_amount"] = 100;
    detail["tax_override_reason"] = "   ";
    detail["tax_amount_override"] = nullptr;
    detail["tax_claimable_ratio"] = "2";
    detail["components"] = {
        {{"code", " a "}, {"name", " Liab "}, {"rate", "0.1"}, {"account_id", " liab "}, {"account_type", " liability "},
         {"compound_on", 7}, {"base_amount", "100"}, {"tax_amount", "10"}, {"claimable_amount", "10"}},
        {{"code", "b"}, {"name", "Asset"}, {"rate", 0.05}, {"account_id", "asset-1"}, {"account_type", "asset"},
         {"compound_on", ""}, {"settlement_effect", "none"}, {"base_amount", "100"}, {"tax_amount", "5"},
         {"claimable_amount", "2.5"}}};
    read = document_tax_detail_from_value(detail, "lines[0].tax_detail");
    EXPECT_EQ(read.tax_code_id, "tc");
    EXPECT_EQ(read.treatment, "standard");
    EXPECT_EQ(read.subtotal_amount, Decimal(100));
    EXPECT_FALSE(read.tax_override_reason);
    EXPECT_FALSE(read.tax_amount_override);
    EXPECT_EQ(read.tax_claimable_ratio, Decimal(2));
    ASSERT_EQ(read.components.size(), 2u);
    EXPECT_EQ(read.components[0].code, "a");
    EXPECT_EQ(read.components[0].name, "Liab");
    EXPECT_EQ(read.components[0].account_id, "liab");
    EXPECT_EQ(read.components[0].account_type, "liability");
    EXPECT_EQ(read.components[0].compound_on, "net");
    EXPECT_EQ(read.components[0].settlement_effect, "add");
    EXPECT_EQ(read.components[1].compound_on, "");
    EXPECT_EQ(read.components[1].settlement_effect, "none");
    EXPECT_EQ(read.components[1].rate, dec("0.05"));
    // The first asset component is the primary account and the only claimable one.
    EXPECT_EQ(read.tax_account_id, "asset-1");
    EXPECT_EQ(read.claimable_tax_amount, dec("2.50"));

    detail["tax_account_id"] = " kept as is ";
    detail["treatment"] = "foo";
    detail["components"] = json::object();
    read = document_tax_detail_from_value(detail, "lines[0].tax_detail");
    EXPECT_EQ(read.tax_account_id, " kept as is ");
    EXPECT_EQ(read.treatment, "foo");
    EXPECT_TRUE(read.components.empty());
}

TEST(TaxDetailReader, RefusalsNameTheFieldUnderTheLabel) {
    struct Case {
        const char* why;
        json detail;
        std::string expected;
    };
    auto with = [](const char* key, json value) {
        json detail = minimal_detail();
        if (value.is_discarded())
            detail.erase(key);
        else
            detail[key] = std::move(value);
        return detail;
    };
    const json absent = json(json::value_t::discarded);
    const json good_component = {{"code", "A"},         {"name", "A"},          {"rate", "0.1"},
                                 {"account_id", "acc"}, {"account_type", "x"},  {"base_amount", "1"},
                                 {"tax_amount", "0.1"}, {"claimable_amount", "0"}};
    auto component_without = [&](const char* key) {
        json c = good_component;
        c.erase(key);
        return with("components", json::array({good_component, c}));
    };
    const std::string L = "lines[3].tax_detail";
    const std::vector<Case> cases = {
        {"not an object", json::array(), "400 VALIDATION_FAILED: tax_detail must be an object @ " + L},
        {"blank tax code", with("tax_code_id", " "),
         "400 VALIDATION_FAILED: " + L + ".tax_code_id is required @ " + L + ".tax_code_id"},
        {"missing subtotal", with("subtotal_amount", absent),
         "400 VALIDATION_FAILED: " + L + ".subtotal_amount is required @ " + L + ".subtotal_amount"},
        {"boolean subtotal", with("subtotal_amount", true), "400 VALIDATION_FAILED: invalid decimal @ " + L + ".subtotal_amount"},
        {"unreadable tax amount", with("tax_amount", "ten"), "400 VALIDATION_FAILED: invalid decimal @ " + L + ".tax_amount"},
        {"missing gross", with("gross_amount", absent),
         "400 VALIDATION_FAILED: " + L + ".gross_amount is required @ " + L + ".gross_amount"},
        {"null settlement", with("settlement_tax_amount", nullptr),
         "400 VALIDATION_FAILED: " + L + ".settlement_tax_amount is required @ " + L + ".settlement_tax_amount"},
        {"unreadable override", with("tax_amount_override", json::array()),
         "400 VALIDATION_FAILED: invalid decimal @ " + L + ".tax_amount_override"},
        {"unreadable ratio", with("tax_claimable_ratio", "1/2"),
         "400 VALIDATION_FAILED: invalid decimal @ " + L + ".tax_claimable_ratio"},
        {"component that is a number", with("components", json::array({5})),
         "400 VALIDATION_FAILED: tax component must be an object @ " + L + ".components[0]"},
        {"component without account type", component_without("account_type"),
         "400 VALIDATION_FAILED: " + L + ".components[1].account_type is required @ " + L + ".components[1].account_type"},
        {"component without claimable amount", component_without("claimable_amount"),
         "400 VALIDATION_FAILED: " + L + ".components[1].claimable_amount is required @ " + L +
             ".components[1].claimable_amount"},
        {"tax code checked before amounts", json{{"gross_amount", true}},
         "400 VALIDATION_FAILED: " + L + ".tax_code_id is required @ " + L + ".tax_code_id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { document_tax_detail_from_value(c.detail, L); }), c.expected) << c.why;
}

TEST(TaxDetailRoundTrip, WrittenDetailReadsBackTheSameValues) {
    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = "tc";
    breakdown.tax_account_id = "vat-in";
    breakdown.treatment = "custom";
    breakdown.subtotal_amount = dec("86.58");
    breakdown.tax_amount = dec("13.42");
    breakdown.claimable_tax_amount = dec("2.17");
    breakdown.settlement_tax_amount = dec("13.42");
    breakdown.gross_amount = dec("100.00");
    breakdown.tax_amount_override = dec("13.42");
    breakdown.tax_override_reason = "rounding";
    breakdown.tax_claimable_ratio = dec("0.5000");
    breakdown.components = {resolved("A", "vat-out", "liability", "4.33", "4.33"),
                            resolved("B", "vat-in", "asset", "9.09", "2.17")};
    const DocumentTaxBreakdown read = document_tax_detail_from_value(document_tax_detail_to_value(breakdown), "l");
    EXPECT_EQ(document_tax_detail_to_value(read), document_tax_detail_to_value(breakdown));
    EXPECT_EQ(read.tax_override_reason, "rounding");
    EXPECT_EQ(read.components.size(), 2u);
}

class StoredTaxDetail : public ::testing::Test {
protected:
    StoredTaxDetail() {
        book.tax_code("tc", "VAT", "VAT", "sales",
                      R"({"treatment":"standard","components":[{"code":"VAT","name":"VAT","rate":"0.1000","account_id":"vat-out","compound_on":"net","settlement_effect":"add"}]})",
                      kOutOfScope);
    }
    DocumentTaxBreakdown load(const std::optional<std::string>& stored) {
        return stored_document_tax_detail_or_rebuild(book.conn(), "b1", "tc", stored, "sales", dec("-100"),
                                                     std::nullopt, std::nullopt, std::nullopt,
                                                     "journal_lines.tax_detail_json");
    }
    TaxBook book;
};

TEST_F(StoredTaxDetail, UsesTheStoredTextWhenThereIsOne) {
    const DocumentTaxBreakdown read = load(" " + minimal_detail().dump() + " ");
    EXPECT_EQ(read.gross_amount, dec("110"));
    EXPECT_EQ(read.treatment, "out_of_scope");
}

TEST_F(StoredTaxDetail, RebuildsBlankTextFromTheTaxCodeAtTheAbsoluteAmount) {
    for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        const DocumentTaxBreakdown read = load(stored);
        EXPECT_EQ(read.subtotal_amount, dec("100"));
        EXPECT_EQ(read.tax_amount, dec("10"));
        EXPECT_EQ(read.gross_amount, dec("110"));
        EXPECT_EQ(read.tax_account_id, "vat-out");
    }
}

TEST_F(StoredTaxDetail, TextThatIsNotJsonIsAnInternalError) {
    const std::string text = failure([&] { load("{"); });
    EXPECT_EQ(text.rfind("500 INTERNAL_ERROR: failed to parse stored journal_lines.tax_detail_json: ", 0), 0u) << text;
    EXPECT_EQ(failure([&] { load("[]"); }),
              "400 VALIDATION_FAILED: tax_detail must be an object @ journal_lines.tax_detail_json");
}

}  // namespace
}  // namespace corvane::testing
