/*
 * Checks the stored form of a line's tax detail in both directions: writing a breakdown as a JSON
 * tree or directly as text, and reading it back with defaults, trimming and refusals. The tree
 * writer and the tree reader serve as the reference, and the faster routes that work on text must
 * agree with them on values, on bytes and on error messages. Small builders supply a minimal, a
 * plain and a full detail, which the tests then change one point at a time. The database tests at
 * the end add the choice between using the stored text and rebuilding from the tax code.
 */
#include "routes/native_v1/tax_engine/tax_detail.h"

#include <functional>
#include <vector>

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/json_reader.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// The code doubles as the name, and rate and base are fixed at 0.1 and 100. Tax and claimable
// amounts are free and need not follow from them, because writing and reading do not calculate
// them again.
ResolvedTaxRuleComponent resolved(const char* code, const char* account, const char* type, const char* tax,
                                  const char* claimable) {
    return {code, code, dec("0.1"), account, type, "net", "add", dec("100"), dec(tax), dec(claimable)};
}

// These are the four required keys. The settlement tax has a third decimal on purpose, so that a
// test can tell an amount taken as read from one that was rounded.
json minimal_detail() {
    return {{"tax_code_id", "tc"},
            {"subtotal_amount", "100.00"},
            {"settlement_tax_amount", "10.004"},
            {"gross_amount", "110.00"}};
}

// A standard detail of 10.50 on 100 without components, override or reason.
DocumentTaxBreakdown plain_breakdown(const std::string& tax_code_id) {
    // The claimable tax and the tax account are not set below. The writer test relies on that and
    // expects "0.00" and an empty string for them.
    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = tax_code_id;
    breakdown.treatment = "standard";
    breakdown.subtotal_amount = dec("100");
    breakdown.tax_amount = dec("10.5");
    breakdown.settlement_tax_amount = dec("10.5");
    breakdown.gross_amount = dec("110.5");
    breakdown.tax_claimable_ratio = Decimal(1);
    breakdown.places = 2;  // a book kept in cents
    return breakdown;
}

TEST(TaxDetailWriter, WritesEveryKeyAtItsScaleInByteOrder) {
    DocumentTaxBreakdown breakdown = plain_breakdown("tc");
    // Optional members without a value are written as null and not left out, so the set of keys
    // stays the same. Amounts get the two decimals of places, while the ratio and the rates get
    // four.
    EXPECT_EQ(document_tax_detail_to_value(breakdown).dump(),
              R"({"claimable_tax_amount":"0.00","components":[],"gross_amount":"110.50","settlement_tax_amount":"10.50",)"
              R"("subtotal_amount":"100.00","tax_account_id":"","tax_amount":"10.50","tax_amount_override":null,)"
              R"("tax_claimable_ratio":"1.0000","tax_code_id":"tc","tax_override_reason":null,"treatment":"standard"})");

    // The writer rounds to the scale it writes: 10.499 goes out as 10.50. In the component below,
    // the tie 5.005 goes out as 5.01, where rounding ties to even would give 5.00.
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

// Lines store the text written without the tree: it must be the tree's text byte for byte,
// escapes and Unicode included, so that stored details do not depend on the writer.
TEST(TaxDetailWriter, TheTextIsTheTreesTextByteForByte) {
    // The quotes in the id check that a text writer escapes the top-level strings too, and not
    // just the reason and the component texts.
    DocumentTaxBreakdown breakdown = plain_breakdown("tc \"quoted\"");
    breakdown.tax_claimable_ratio = dec("0.5");
    EXPECT_EQ(document_tax_detail_text(breakdown), document_tax_detail_to_value(breakdown).dump());

    breakdown.tax_amount_override = dec("10.499");
    // This covers short escapes, a control character without a short form, and a backslash. The
    // space after \x01 is needed: a hex escape in C++ takes in as many hex digits as follow, and
    // "bac" would be read as part of it.
    breakdown.tax_override_reason = "line\nbreak\ttab \x01 back\\slash";
    breakdown.components = {{"GST", "G\xc3\xbcter \xe2\x82\xac", dec("0.05"), "acc", "liability", "net", "add", dec("100"),
                             dec("5"), dec("5.005")},
                            resolved("PST", "acc-2", "asset", "2.5", "1")};
    EXPECT_EQ(document_tax_detail_text(breakdown), document_tax_detail_to_value(breakdown).dump());
}

TEST(TaxDetailReader, FillsDefaultsFromWhatIsThere) {
    // Missing tax and claimable amounts come from the settlement tax; no ratio is 1.
    DocumentTaxBreakdown read = document_tax_detail_from_value(minimal_detail(), "lines[0].tax_detail");
    EXPECT_EQ(read.tax_code_id, "tc");
    EXPECT_EQ(read.treatment, "out_of_scope");
    EXPECT_EQ(read.tax_amount.to_string(), "10.004");  // taken as read, not rounded
    // The amount derived from the settlement tax is rounded to cents, 10.004 to 10.00, while the
    // tax amount above keeps all three decimals.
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
    // A ratio of 2 is accepted here. The reader takes the stored ratio as it is, whereas the
    // rebuild from a tax code refuses a ratio above 1.
    detail["tax_claimable_ratio"] = "2";
    // The two components differ in how compound_on and settlement_effect are given. A value that
    // is not a string, such as 7, gives "net" and a missing effect gives "add", but an empty
    // string is a value and stays empty. The rate may be text or a number.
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
    // The liability's 10 is left out, so the result is 2.50 and not 12.50.
    EXPECT_EQ(read.claimable_tax_amount, dec("2.50"));

    // An account given in the detail wins over the one derived from the components and is not
    // trimmed, unlike the tax code id. An unknown treatment is let through, and components that
    // are not an array count as none.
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
    // A discarded value is the mark that makes with erase the key. Null could not serve as the
    // mark, because a key that is present with null is a case of its own below.
    const json absent = json(json::value_t::discarded);
    // The account type "x" is neither asset nor liability and is still accepted: the cases built
    // on this component are refused for the second one, not for this.
    const json good_component = {{"code", "A"},         {"name", "A"},          {"rate", "0.1"},
                                 {"account_id", "acc"}, {"account_type", "x"},  {"base_amount", "1"},
                                 {"tax_amount", "0.1"}, {"claimable_amount", "0"}};
    // The good component comes first, so the expected path has index 1. A reader that always
    // reported index 0 would be caught.
    auto component_without = [&](const char* key) {
        json c = good_component;
        c.erase(key);
        return with("components", json::array({good_component, c}));
    };
    const std::string L = "lines[3].tax_detail";
    // Required amounts have two kinds of refusal: a missing or null one "is required", while one
    // of the wrong type or with unreadable text is an "invalid decimal". The last case has a bad
    // amount and no tax code at once, and so pins down which of the two is reported first.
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

// A detail with every member set and two components.
DocumentTaxBreakdown full_breakdown() {
    // The figures agree with each other: 86.58 + 13.42 = 100.00, the component taxes 4.33 + 9.09
    // make 13.42, and the claimable 2.17 is that of the asset component alone. Keep this when
    // changing one of them.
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
    return breakdown;
}

TEST(TaxDetailRoundTrip, WrittenDetailReadsBackTheSameValues) {
    const DocumentTaxBreakdown breakdown = full_breakdown();
    const DocumentTaxBreakdown read = document_tax_detail_from_value(document_tax_detail_to_value(breakdown), "l");
    // Both sides are compared as written trees, so a value that differs merely in trailing zeros
    // does not count as a change.
    EXPECT_EQ(document_tax_detail_to_value(read), document_tax_detail_to_value(breakdown));
    EXPECT_EQ(read.tax_override_reason, "rounding");
    EXPECT_EQ(read.components.size(), 2u);
}

// A detail read back from its text comes with the text of what was read: the detail's own
// text when reading changed none of its words, the read detail's text when it did.
TEST(TaxDetailRoundTrip, ReadBackGivesTheTextOfTheDetailItReads) {
    // The change is made to the breakdown before it is written, because
    // document_tax_detail_read_back takes a breakdown and not a stored text.
    struct Case {
        const char* name;
        std::function<void(DocumentTaxBreakdown&)> change;
    };
    // Some changes survive reading, such as an escaped name or a missing override. Others do not:
    // "Custom" is lowered to "custom", " tc " is trimmed and a blank reason becomes none. In those
    // the text of the breakdown passed in is no longer the right answer.
    const std::vector<Case> cases = {
        {"as written", [](DocumentTaxBreakdown&) {}},
        {"amounts beyond their places",
         [](DocumentTaxBreakdown& b) {
             b.gross_amount = dec("100.005");
             // The ratio and the rate have more decimals than the four that are written, so
             // 0.123456 goes out as 0.1235. The detail that comes back must match such a shortened
             // text.
             b.tax_claimable_ratio = dec("0.33335");
             b.components[0].rate = dec("0.123456");
             b.components[1].base_amount = dec("-7.125");
         }},
        {"treatment in capitals", [](DocumentTaxBreakdown& b) { b.treatment = "Custom"; }},
        {"blank treatment", [](DocumentTaxBreakdown& b) { b.treatment = " "; }},
        {"code with spaces", [](DocumentTaxBreakdown& b) { b.tax_code_id = " tc "; }},
        {"tax account with spaces", [](DocumentTaxBreakdown& b) { b.tax_account_id = " vat-in"; }},
        {"blank reason", [](DocumentTaxBreakdown& b) { b.tax_override_reason = "  "; }},
        {"reason with spaces", [](DocumentTaxBreakdown& b) { b.tax_override_reason = " rounding "; }},
        {"no override", [](DocumentTaxBreakdown& b) { b.tax_amount_override.reset(); }},
        {"component name with spaces", [](DocumentTaxBreakdown& b) { b.components[1].name = "B "; }},
        {"component code with spaces", [](DocumentTaxBreakdown& b) { b.components[0].code = " A"; }},
        {"component account with spaces", [](DocumentTaxBreakdown& b) { b.components[0].account_id = "vat-out "; }},
        {"component type with spaces", [](DocumentTaxBreakdown& b) { b.components[1].account_type = " asset"; }},
        {"component effect and base", [](DocumentTaxBreakdown& b) {
             b.components[1].settlement_effect = " deduct";
             b.components[1].compound_on = "net_plus_prior_additive_tax ";
         }},
        {"escaped name", [](DocumentTaxBreakdown& b) { b.components[0].name = "A \"quoted\""; }},
        {"no components", [](DocumentTaxBreakdown& b) { b.components.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentTaxBreakdown breakdown = full_breakdown();
        c.change(breakdown);
        const ReadBackTaxDetail read = document_tax_detail_read_back(breakdown, "lines[0].tax_detail");
        // Two checks are needed. This one ties the text to the detail returned with it; the next
        // ties that detail to a real write and read through the tree. Without the second, a
        // wrongly read detail with a matching text would pass.
        EXPECT_EQ(read.text, document_tax_detail_text(read.detail));
        EXPECT_EQ(document_tax_detail_to_value(read.detail),
                  document_tax_detail_to_value(
                      document_tax_detail_from_value(document_tax_detail_to_value(breakdown), "lines[0].tax_detail")));
    }
}

class StoredTaxDetail : public ::testing::Test {
protected:
    StoredTaxDetail() {
        // A plain 10 percent sales code, so a rebuild on 100 gives 10 in tax and a gross of 110
        // with the treatment "standard".
        book.tax_code("tc", "VAT", "VAT", "sales",
                      R"({"treatment":"standard","components":[{"code":"VAT","name":"VAT","rate":"0.1000","account_id":"vat-out","compound_on":"net","settlement_effect":"add"}]})",
                      kOutOfScope);
    }
    // The amount is negative and matters just for a rebuild. The last argument names the stored
    // column and becomes the label in error messages.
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
    // This is the check that tells the two routes apart: a rebuild would also give a gross of 110,
    // but its treatment would be "standard". The spaces around the stored text must not matter.
    EXPECT_EQ(read.treatment, "out_of_scope");
}

TEST_F(StoredTaxDetail, RebuildsBlankTextFromTheTaxCodeAtTheAbsoluteAmount) {
    // No stored text and text of nothing but spaces are treated alike. The line amount of -100
    // comes out as a subtotal of 100.
    for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        const DocumentTaxBreakdown read = load(stored);
        EXPECT_EQ(read.subtotal_amount, dec("100"));
        EXPECT_EQ(read.tax_amount, dec("10"));
        EXPECT_EQ(read.gross_amount, dec("110"));
        EXPECT_EQ(read.tax_account_id, "vat-out");
    }
}

TEST_F(StoredTaxDetail, TextThatIsNotJsonIsAnInternalError) {
    // Stored text that cannot be parsed is reported as a server error, while valid JSON of the
    // wrong shape, as in the second check, gets the same 400 as a detail sent in a request. Just
    // the prefix is compared, since the parser's reason follows it.
    const std::string text = failure([&] { load("{"); });
    EXPECT_EQ(text.rfind("500 INTERNAL_ERROR: failed to parse stored journal_lines.tax_detail_json: ", 0), 0u) << text;
    EXPECT_EQ(failure([&] { load("[]"); }),
              "400 VALIDATION_FAILED: tax_detail must be an object @ journal_lines.tax_detail_json");
}

// Every member of a read detail, amounts as read (not rescaled).
std::string described(const DocumentTaxBreakdown& b) {
    auto opt = [](const auto& value) -> std::string {
        if (!value) return "none";
        // The choice has to be made at compile time: the lambda is also used for an optional
        // string, which has no to_string, and a plain if would have to compile both branches.
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, Decimal>) return value->to_string();
        else return "'" + *value + "'";
    };
    std::string text = "'" + b.tax_code_id + "' '" + b.tax_account_id + "' '" + b.treatment + "' " +
                       b.subtotal_amount.to_string() + " " + b.tax_amount.to_string() + " " +
                       b.claimable_tax_amount.to_string() + " " + b.settlement_tax_amount.to_string() + " " +
                       b.gross_amount.to_string() + " " + opt(b.tax_amount_override) + " " +
                       opt(b.tax_override_reason) + " " + b.tax_claimable_ratio.to_string();
    for (const auto& c : b.components)
        text += " ['" + c.code + "' '" + c.name + "' " + c.rate.to_string() + " '" + c.account_id + "' '" +
                c.account_type + "' '" + c.compound_on + "' '" + c.settlement_effect + "' " + c.base_amount.to_string() +
                " " + c.tax_amount.to_string() + " " + c.claimable_amount.to_string() + "]";
    return text;
}

TEST_F(StoredTaxDetail, StoredTextReadsAsTheFullJsonReaderReadsIt) {
    // The stored text is read without the general JSON reader when it has the written
    // shape; whatever the text, the outcome must be the full reader's.
    const std::string label = "journal_lines.tax_detail_json";
    // The reference route: trim, parse with the general reader, then read the tree. Its error for
    // unparsable text is put together here by hand and has to stay word for word the same as the
    // one that load gives, or the malformed cases fail.
    auto full_reader = [&](const std::string& stored) {
        std::string reason;
        const std::optional<json> parsed = parse_stored_json(trim_white_space(stored), &reason);
        if (!parsed) throw ApiError::internal("failed to parse stored " + label + ": " + reason);
        return document_tax_detail_from_value(*parsed, label);
    };
    const json canonical = document_tax_detail_to_value(full_breakdown());
    // Replaces one member of the written form and keeps the rest, so a difference can be traced to
    // that member.
    auto edited = [&](const char* key, json value) {
        json detail = canonical;
        detail[key] = std::move(value);
        return detail.dump();
    };
    // The closing brace is left off here and in head below, so that a case can append further
    // members before it closes the object itself.
    const std::string component =
        R"({"account_id":"a","account_type":"asset","base_amount":"1","claimable_amount":"0.1","code":"C","name":"N","rate":"0.1","tax_amount":"0.1")";
    const std::string head = R"({"tax_code_id":"tc","subtotal_amount":"1","settlement_tax_amount":"0.1","gross_amount":"1.1")";
    // The cases range from the exact written form over legal variants to broken text. No expected
    // result is listed, since agreement is what counts, in values and in refusals. The unicode
    // escape sits in a raw string and reaches the reader undecoded, where it must give "tc". The
    // tab in the last case is a real tab, which JSON does not allow inside a string. New shapes
    // that the direct reader learns to accept or turn away belong in this list.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"as written", canonical.dump()},
        {"as written, indented", canonical.dump(2)},
        {"no components, defaults", minimal_detail().dump()},
        {"untrimmed texts and upper-case treatment",
         R"({ "tax_code_id" : "  tc ", "treatment":" STANDARD ", "tax_account_id":" kept ", "subtotal_amount":" 100.004 ",)"
         R"("settlement_tax_amount":"10", "gross_amount":"110", "tax_override_reason":"  ", "tax_amount_override":null,)"
         R"("components":[)" + component + R"(,"compound_on":null,"settlement_effect":" none "}]})"},
        {"empty tax account kept", edited("tax_account_id", "")},
        {"tax account not a string", edited("tax_account_id", nullptr)},
        {"escaped reason", edited("tax_override_reason", "say \"so\"\n")},
        {"unicode escape", R"({"tax_code_id":"t\u0063","subtotal_amount":"1","settlement_tax_amount":"0","gross_amount":"1"})"},
        {"non-ASCII reason", edited("tax_override_reason", "caf\xc3\xa9")},
        {"invalid UTF-8", head + ",\"tax_override_reason\":\"\xff\"}"},
        {"repeated key, the last counts", head + R"(,"tax_code_id":"other"})"},
        {"number amounts", edited("subtotal_amount", 86.5)},
        {"boolean amount", edited("gross_amount", true)},
        {"unreadable amount", edited("gross_amount", "1.2.3")},
        {"blank amount", edited("tax_amount", " ")},
        {"null required amount", edited("subtotal_amount", nullptr)},
        {"unreadable ratio", edited("tax_claimable_ratio", "half")},
        {"components null", edited("components", nullptr)},
        {"components an object", edited("components", json::object())},
        {"empty components", head + R"(,"components":[ ]})"},
        {"component without a rate", head + R"(,"components":[{"account_id":"a","account_type":"asset","base_amount":"1","claimable_amount":"0","code":"C","name":"N","tax_amount":"0"}]})"},
        {"component that is a string", head + R"(,"components":["x"]})"},
        {"component with a nested member", head + R"(,"components":[)" + component + R"(,"extra":{}}]})"},
        {"unknown members", head + R"(,"note":"x","more":[1,{"a":null}]})"},
        {"missing tax code", R"({"subtotal_amount":"1","settlement_tax_amount":"0","gross_amount":"1"})"},
        {"empty object", "{}"},
        {"an array", "[]"},
        {"trailing text", canonical.dump() + " x"},
        {"cut short", canonical.dump().substr(0, 120)},
        {"misspelt null", head + R"(,"tax_amount_override":nul})"},
        {"control character in a text", head + ",\"tax_override_reason\":\"a\tb\"}"},
    };
    // Turns either ending into one string: the described detail after a success, the refusal text
    // otherwise. A route that succeeds where the other refuses therefore shows up as a mismatch
    // like any other.
    auto outcome = [](auto&& read) {
        std::string text;
        const std::string refused = failure([&] { text = described(read()); });
        return refused == "ok" ? text : refused;
    };
    // The stored text is printed along with the case name, because several cases are built from
    // pieces and cannot be read off the table.
    for (const auto& [why, stored] : cases)
        EXPECT_EQ(outcome([&] { return load(stored); }), outcome([&] { return full_reader(stored); }))
            << why << ": " << stored;
}

}  // namespace
}  // namespace corvane::testing
