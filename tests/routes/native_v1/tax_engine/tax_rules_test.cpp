/*
 * Pins down how a tax rule is normalized from a request, read back from storage, written as text
 * and checked against accounts and existing tax codes. Normalization cleans up its input and
 * refuses what it cannot use, while the stored reader keeps texts as they are but insists on the
 * fields and their types. Tests on the TaxRules fixture work on a seeded TaxBook; the plain TEST
 * cases need no database. Refusals are mostly compared as whole strings from failure(), so status,
 * error code, wording and field path are all part of what is tested.
 */
#include "routes/native_v1/tax_engine/tax_rules.h"

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so the TaxBook is seeded anew and codes
// added by one test are not there for the next.
class TaxRules : public ::testing::Test {
protected:
    // The rule is passed by address, so the engine sees a rule that is present, even if it is JSON
    // null. An absent rule is a null pointer and needs a direct call. The name "sales_rule"
    // becomes the start of the field paths in errors.
    TaxDirectionRule normalize(const json& rule, const std::optional<TaxDirectionRule>& fallback = std::nullopt) {
        return normalize_tax_direction_rule(book.conn(), "b1", &rule, "sales_rule", fallback);
    }
    TaxBook book;
};

// A valid component in which a test changes one thing. update() replaces keys and does not remove
// them: overriding name with nullptr leaves a name that is null. A case that needs a key to be
// absent has to write out the whole object.
json component(json overrides = json::object()) {
    json base = {{"code", "vat"}, {"name", "VAT"}, {"rate", "0.1"}, {"account_id", "vat-out"}};
    base.update(overrides);
    return base;
}

// Components are checked one at a time and in full: in the last case the bad rate of component 1
// is reported although component 2 is not even an object. A duplicate code is reported at its
// second occurrence. The 404 cases carry no path, and an account of another book gives the same
// answer as an unknown one.
TEST_F(TaxRules, NormalizationRefusalsNameTheFirstFailingField) {
    struct Case {
        const char* why;
        json rule;
        std::string expected;
    };
    // In this JSON library a braced list made up of string-first pairs becomes an object, so
    // {{"a", 1}} is the object {"a":1} and serves as the components value that is not an array,
    // while {component()} is an array holding one object.
    const std::vector<Case> cases = {
        {"rule is an array", json::array(), "400 VALIDATION_FAILED: must be an object @ sales_rule"},
        {"unknown treatment", {{"treatment", "taxed"}},
         "400 VALIDATION_FAILED: treatment must be standard, zero_rated, exempt, out_of_scope, reverse_charge, "
         "withholding, or custom @ sales_rule"},
        {"standard without components", {{"treatment", "standard"}},
         "400 VALIDATION_FAILED: components are required for this treatment @ sales_rule.components"},
        {"standard with components not an array", {{"treatment", "standard"}, {"components", {{"a", 1}}}},
         "400 VALIDATION_FAILED: components are required for this treatment @ sales_rule.components"},
        {"treatment absent means out_of_scope, which takes no components", {{"components", {component()}}},
         "400 VALIDATION_FAILED: components must be empty for this treatment @ sales_rule.components"},
        {"numeric treatment means out_of_scope", {{"treatment", 5}, {"components", {component()}}},
         "400 VALIDATION_FAILED: components must be empty for this treatment @ sales_rule.components"},
        {"component not an object", {{"treatment", "standard"}, {"components", {component(), "x"}}},
         "400 VALIDATION_FAILED: must be an object @ sales_rule.components[1]"},
        {"blank code", {{"treatment", "standard"}, {"components", {component({{"code", "  "}})}}},
         "400 VALIDATION_FAILED: code is required @ sales_rule.components[0].code"},
        {"missing name", {{"treatment", "standard"}, {"components", {component({{"name", nullptr}})}}},
         "400 VALIDATION_FAILED: name is required @ sales_rule.components[0].name"},
        {"absent rate is unreadable, not missing",
         {{"treatment", "standard"}, {"components", {json{{"code", "A"}, {"name", "A"}, {"account_id", "vat-out"}}}}},
         "400 VALIDATION_FAILED: invalid decimal @ sales_rule.components[0].rate"},
        {"boolean rate", {{"treatment", "standard"}, {"components", {component({{"rate", true}})}}},
         "400 VALIDATION_FAILED: invalid decimal @ sales_rule.components[0].rate"},
        {"negative rate", {{"treatment", "standard"}, {"components", {component({{"rate", "-0.01"}})}}},
         "400 VALIDATION_FAILED: must not be negative @ sales_rule.components[0].rate"},
        {"blank account", {{"treatment", "standard"}, {"components", {component({{"account_id", " "}})}}},
         "400 VALIDATION_FAILED: sales_rule.components[0].account_id is required @ sales_rule.components[0].account_id"},
        {"unknown account", {{"treatment", "standard"}, {"components", {component({{"account_id", "nope"}})}}},
         "404 ACCOUNT_NOT_FOUND: account not found"},
        {"account of another book", {{"treatment", "standard"}, {"components", {component({{"account_id", "vat-out-2"}})}}},
         "404 ACCOUNT_NOT_FOUND: account not found"},
        {"revenue account", {{"treatment", "standard"}, {"components", {component({{"account_id", "sales"}})}}},
         "400 VALIDATION_FAILED: tax rule component accounts must be asset or liability accounts @ "
         "sales_rule.components[0].account_id"},
        {"unknown compound base", {{"treatment", "standard"}, {"components", {component({{"compound_on", "gross"}})}}},
         "400 VALIDATION_FAILED: compound_on must be net or net_plus_prior_additive_tax @ "
         "sales_rule.components[0].compound_on"},
        {"unknown settlement effect",
         {{"treatment", "standard"}, {"components", {component({{"settlement_effect", "credit"}})}}},
         "400 VALIDATION_FAILED: settlement_effect must be add, deduct, or none @ "
         "sales_rule.components[0].settlement_effect"},
        {"codes equal after upper-casing",
         {{"treatment", "standard"}, {"components", {component({{"code", "vat"}}), component({{"code", "VAT"}})}}},
         "400 VALIDATION_FAILED: duplicate tax rule component codes are not allowed @ sales_rule.components[1].code"},
        {"the first failing component decides",
         {{"treatment", "custom"},
          {"components", {component({{"code", "A"}}), component({{"code", "B"}, {"rate", "x"}}), "not an object"}}},
         "400 VALIDATION_FAILED: invalid decimal @ sales_rule.components[1].rate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { normalize(c.rule); }), c.expected) << c.why;
}

// Treatment, compound base and settlement effect end up in lower case and codes in upper case,
// while names are trimmed but keep their case. A blank or absent compound_on becomes net and an
// absent settlement_effect becomes add. Unknown keys are dropped. The inactive account old-vat is
// accepted, so normalization looks at the account's type and book but not its status.
TEST_F(TaxRules, NormalizationTrimsCasesAndFormatsComponents) {
    // Rates come both as JSON numbers (0.05, 7) and as text with spaces (" 0.05 "); both forms
    // must lead to the same four-place text.
    const json rule = {
        {"treatment", "  Standard "},
        {"components",
         {
             {{"code", " gst "}, {"name", " Goods Tax "}, {"rate", 0.05}, {"account_id", " vat-out "},
              {"compound_on", ""}, {"settlement_effect", "Deduct"}, {"extra", 1}},
             {{"code", "pst"}, {"name", "PST"}, {"rate", " 0.05 "}, {"account_id", "vat-in"}, {"compound_on", "NET"}},
             {{"code", "zero"}, {"name", "Zero"}, {"rate", "0"}, {"account_id", "old-vat"},
              {"compound_on", "net_plus_prior_additive_tax"}, {"settlement_effect", "none"}},
             {{"code", "tiny"}, {"name", "Tiny"}, {"rate", "0.00005"}, {"account_id", "vat-out"}},
             {{"code", "big"}, {"name", "Big"}, {"rate", 7}, {"account_id", "vat-out"}},
             {{"code", "r5"}, {"name", "Round"}, {"rate", "0.12345"}, {"account_id", "vat-out"}},
         }},
        {"ignored", true}};
    // Rates are rounded to four places with ties going up: 0.00005 becomes 0.0001 and 0.12345
    // becomes 0.1235. Rounding half to even would give 0.0000 and 0.1234, so these two rows fix
    // the rounding mode.
    const TaxDirectionRule expected{
        "standard",
        {
            {"GST", "Goods Tax", "0.0500", "vat-out", "net", "deduct"},
            {"PST", "PST", "0.0500", "vat-in", "net", "add"},
            {"ZERO", "Zero", "0.0000", "old-vat", "net_plus_prior_additive_tax", "none"},
            {"TINY", "Tiny", "0.0001", "vat-out", "net", "add"},
            {"BIG", "Big", "7.0000", "vat-out", "net", "add"},
            {"R5", "Round", "0.1235", "vat-out", "net", "add"},
        }};
    EXPECT_EQ(normalize(rule), expected);
}

// An absent rule and a null rule mean different things: the null pointer returns the fallback, or
// the default rule when there is none, while JSON null gives the default rule even with a fallback
// at hand. The default rule is out_of_scope without components.
TEST_F(TaxRules, AbsentRuleKeepsTheFallbackAndNullResetsIt) {
    // Standard without components would be refused as request input, yet as a fallback it comes
    // back untouched: the fallback is not validated.
    const TaxDirectionRule legacy{"standard", {}};
    EXPECT_EQ(normalize_tax_direction_rule(book.conn(), "b1", nullptr, "sales_rule", legacy), legacy);
    EXPECT_EQ(normalize_tax_direction_rule(book.conn(), "b1", nullptr, "sales_rule", std::nullopt), TaxDirectionRule{});
    EXPECT_EQ(normalize(json(nullptr), legacy), TaxDirectionRule{});
    EXPECT_EQ(normalize(json{{"treatment", " EXEMPT "}}), (TaxDirectionRule{"exempt", {}}));
}

// The checks narrow step by step: a false flag gives the default rule whatever the rate and
// account, a zero rate gives zero_rated, and a missing or blank account gives standard without
// components. Past those, one component is built from the code and name passed in.
TEST(TaxRuleLegacy, BuildsTheSideFromFlatFields) {
    const Decimal rate = *Decimal::parse("0.07");
    EXPECT_EQ(legacy_tax_direction_rule(false, rate, "acc", "OUTPUT", "Output Tax"), TaxDirectionRule{});
    EXPECT_EQ(legacy_tax_direction_rule(true, *Decimal::parse("0.0000"), "acc", "OUTPUT", "Output Tax"),
              (TaxDirectionRule{"zero_rated", {}}));
    EXPECT_EQ(legacy_tax_direction_rule(true, rate, std::nullopt, "OUTPUT", "Output Tax"),
              (TaxDirectionRule{"standard", {}}));
    EXPECT_EQ(legacy_tax_direction_rule(true, rate, "   ", "OUTPUT", "Output Tax"), (TaxDirectionRule{"standard", {}}));
    // Spaces count when deciding whether the account is blank, but a non-blank account is stored
    // as given, so " acc" keeps its leading space. The rate is still rounded, from 0.12345 to
    // 0.1235.
    EXPECT_EQ(legacy_tax_direction_rule(true, *Decimal::parse("0.12345"), " acc", "INPUT", "Input Tax"),
              (TaxDirectionRule{"standard", {{"INPUT", "Input Tax", "0.1235", " acc", "net", "add"}}}));
}

// Reading a stored rule changes nothing: the treatment "Odd", the lower-case code and even the
// rate "x" survive. Code that uses the result cannot assume that the rate parses or that the
// treatment is a known one. An absent components key reads as an empty list.
TEST(TaxRuleStored, ReadsStrictlyWithoutNormalizing) {
    const json treatment_only = {{"treatment", "standard"}};
    EXPECT_EQ(tax_direction_rule_from_json_value(&treatment_only, "sales_rule"), (TaxDirectionRule{"standard", {}}));
    EXPECT_EQ(tax_direction_rule_from_json_value(nullptr, "sales_rule"), TaxDirectionRule{});
    // This is a JSON value holding null, so its address is a real pointer, unlike the nullptr
    // above. Both give the default rule.
    const json null_rule = nullptr;
    EXPECT_EQ(tax_direction_rule_from_json_value(&null_rule, "sales_rule"), TaxDirectionRule{});

    const json stored = json::parse(
        R"({"components":[{"account_id":"a","code":"vat","compound_on":"NET","name":" n ","rate":"x","settlement_effect":"add","more":1}],"treatment":"Odd"})");
    EXPECT_EQ(tax_direction_rule_from_json_value(&stored, "sales_rule"),
              (TaxDirectionRule{"Odd", {{"vat", " n ", "x", "a", "NET", "add"}}}));

    struct Case {
        json rule;
        std::string names;
    };
    // Each text breaks one requirement: treatment must be there and be a string, components must
    // be an array if given, and a component needs its fields as strings. The numeric rate 0.1 is
    // refused here, although normalization accepts numbers.
    const std::vector<Case> refusals = {
        {json::parse(R"({"components":[]})"), "treatment"},
        {json::parse(R"({"treatment":"standard","components":[{"code":"A","name":"A","rate":"0.1000","account_id":"a","settlement_effect":"add"}]})"),
         "compound_on"},
        {json::parse(R"({"treatment":"standard","components":[{"code":"A","name":"A","rate":0.1,"account_id":"a","compound_on":"net","settlement_effect":"add"}]})"),
         "rate"},
        {json::parse(R"({"treatment":"standard","components":{}})"), "components"},
        {json::parse(R"({"treatment":7})"), "treatment"},
    };
    for (const auto& c : refusals) {
        const std::string text = failure([&] { tax_direction_rule_from_json_value(&c.rule, "sales_rule"); });
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" check.
        EXPECT_EQ(text.rfind("400 VALIDATION_FAILED: failed to parse sales_rule: ", 0), 0u) << text;
        // The field's name has to appear somewhere in the message; the rest of the parser's
        // wording is left open.
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
        // The tail "@ sales_rule" is 12 characters long. The path names the whole rule, not the
        // field inside it that failed.
        EXPECT_EQ(text.substr(text.size() - 12), "@ sales_rule") << text;
    }
}

// A side whose key is absent from the tax code, here purchase_rule, reads as the default rule. The
// direction must match exactly: "Sales" is refused, and with a 500, so callers have to pass it
// already in lower case.
TEST(TaxRuleDirection, PicksTheSideAndRefusesOtherDirections) {
    const json code = {{"sales_rule", {{"treatment", "exempt"}, {"components", json::array()}}}};
    EXPECT_EQ(tax_direction_rule_for_direction(code, "sales", "tax_code_id"), (TaxDirectionRule{"exempt", {}}));
    EXPECT_EQ(tax_direction_rule_for_direction(code, "purchase", "tax_code_id"), TaxDirectionRule{});
    EXPECT_EQ(failure([&] { tax_direction_rule_for_direction(code, "Sales", "tax_code_id"); }),
              "500 INTERNAL_ERROR: tax direction rule resolution requires sales or purchase direction");
}

// The tests of the small pure functions that other rule code can branch on: which roles a
// direction covers, which direction two rules imply, and which treatments carry components.
TEST(TaxRulePredicates, DirectionsRolesAndTreatments) {
    struct Support {
        const char* direction;
        const char* role;
        bool expected;
    };
    // The two arguments are treated differently: the direction is trimmed and its case ignored, so
    // " BOTH " works, while the role must match exactly, so "Sales" fails even against both. An
    // empty or unknown direction supports neither role.
    for (const auto& c : std::vector<Support>{{" BOTH ", "sales", true},
                                              {"both", "purchase", true},
                                              {"both", "Sales", false},
                                              {"sales", "sales", true},
                                              {"Sales", "sales", true},
                                              {"sales", "purchase", false},
                                              {"purchase", "purchase", true},
                                              {"", "sales", false},
                                              {"none", "sales", false}})
        EXPECT_EQ(direction_supports_tax_role(c.direction, c.role), c.expected) << c.direction << "/" << c.role;

    const TaxDirectionRule out{};
    const TaxDirectionRule standard{"standard", {}};
    const TaxDirectionRule exempt{"exempt", {}};
    // The sales rule comes first, the purchase rule second. A side counts as used unless it is
    // out_of_scope, so exempt counts. With one side out of scope the other one decides; with both
    // out of scope the answer is "both", not an empty direction.
    EXPECT_EQ(tax_code_direction_from_rules(out, standard), "purchase");
    EXPECT_EQ(tax_code_direction_from_rules(standard, out), "sales");
    EXPECT_EQ(tax_code_direction_from_rules(standard, exempt), "both");
    EXPECT_EQ(tax_code_direction_from_rules(out, out), "both");

    // These are the treatments for which a component list makes sense. Case and surrounding spaces
    // are ignored here, as " Reverse_Charge " shows.
    for (const char* with : {"standard", " Reverse_Charge ", "withholding", "custom"})
        EXPECT_TRUE(tax_rule_treatment_has_tax_components(with)) << with;
    for (const char* without : {"zero_rated", "exempt", "out_of_scope", ""})
        EXPECT_FALSE(tax_rule_treatment_has_tax_components(without)) << without;
}

// The same rule is written in two key orders. The field-order text keeps treatment first, while
// the value writer returns a JSON object whose keys the library sorts by name, which puts
// components first. The results are equal as JSON but not as strings, so texts from the two
// writers must not be compared directly.
TEST(TaxRuleText, FieldOrderAndValueWritersDifferOnlyInKeyOrder) {
    const TaxDirectionRule rule{"standard", {{"VAT", "VAT", "0.2000", "acc", "net", "add"}}};
    EXPECT_EQ(tax_direction_rule_to_field_order_text(rule),
              R"({"treatment":"standard","components":[{"code":"VAT","name":"VAT","rate":"0.2000","account_id":"acc","compound_on":"net","settlement_effect":"add"}]})");
    EXPECT_EQ(tax_direction_rule_to_value(rule).dump(),
              R"({"components":[{"account_id":"acc","code":"VAT","compound_on":"net","name":"VAT","rate":"0.2000","settlement_effect":"add"}],"treatment":"standard"})");
    // The default rule text is the column default of the schema.
    EXPECT_EQ(tax_direction_rule_to_field_order_text(TaxDirectionRule{}), kOutOfScope);
}

// Components are searched in list order and the first account of the wanted type wins. For
// liability that is old-vat at B, ahead of vat-out at C, even though old-vat is inactive: status
// plays no part here. A rule without components gives no account.
TEST_F(TaxRules, PrimaryAccountIsTheFirstComponentOfTheWantedType) {
    const TaxDirectionRule rule{"custom",
                                {{"A", "A", "0.1000", "vat-in", "net", "add"},
                                 {"B", "B", "0.1000", "old-vat", "net", "add"},
                                 {"C", "C", "0.1000", "vat-out", "net", "add"}}};
    EXPECT_EQ(tax_code_primary_account_for_rule(book.conn(), "b1", rule, "liability"), "old-vat");
    EXPECT_EQ(tax_code_primary_account_for_rule(book.conn(), "b1", rule, "asset"), "vat-in");
    EXPECT_EQ(tax_code_primary_account_for_rule(book.conn(), "b1", TaxDirectionRule{}, "asset"), std::nullopt);
    // A component whose account does not exist raises an error and is not skipped, so a caller
    // must be ready for a 404 and not just for an empty result.
    const TaxDirectionRule broken{"custom", {{"A", "A", "0.1000", "missing", "net", "add"}}};
    EXPECT_EQ(failure([&] { tax_code_primary_account_for_rule(book.conn(), "b1", broken, "asset"); }),
              "404 ACCOUNT_NOT_FOUND: account not found");
}

// Unlike normalization, this check also wants the account to be active: old-vat has the right type
// and still fails, with its own error code ACCOUNT_INACTIVE. An account of book b2 is not found at
// all from b1.
TEST_F(TaxRules, TaxAccountRoleChecksTypeThenStatus) {
    // The field name is fixed, so the asset checks also report tax_payable_account_id. The name
    // shapes the message and the path; the type argument sets what is required.
    auto check = [&](const char* account, const char* type) {
        return failure([&] { ensure_tax_account_role(book.conn(), "b1", account, type, "tax_payable_account_id"); });
    };
    EXPECT_EQ(check("vat-out", "liability"), "ok");
    EXPECT_EQ(check("vat-in", "liability"),
              "400 INVALID_TAX_ACCOUNT: tax_payable_account_id must reference an liability account @ "
              "tax_payable_account_id");
    EXPECT_EQ(check("vat-out", "asset"),
              "400 INVALID_TAX_ACCOUNT: tax_payable_account_id must reference an asset account @ tax_payable_account_id");
    EXPECT_EQ(check("old-vat", "liability"),
              "400 ACCOUNT_INACTIVE: tax_payable_account_id must reference an active account @ tax_payable_account_id");
    EXPECT_EQ(check("vat-out-2", "liability"), "404 ACCOUNT_NOT_FOUND: account not found");
}

// A new rate is refused when it lies within 0.0001 of an existing rate without being equal to it,
// the existing rate has fewer significant places, the directions overlap and both accounts match.
// So 0.0501 is refused next to 0.0500, which is really 0.05, and 0.0502 is allowed.
TEST_F(TaxRules, RoundingVariantsAreRefusedOnlyForNearDuplicatesOfLowerPrecision) {
    book.tax_code("t5", "VAT5", "VAT 5", "both", kOutOfScope, kOutOfScope, "active", "b1", "0.0500", "vat-out",
                  "vat-in");
    // Inactive and without a payable account. It shows that retired codes still block
    // near-duplicates, and that an account missing on both sides counts as a match.
    book.tax_code("tp", "PUR", "Purchase", "purchase", kOutOfScope, kOutOfScope, "inactive", "b1", "0.0800",
                  std::nullopt, "vat-in");
    // The reverse situation: the stored 0.0301 is the finer rate, so a new 0.03 is allowed
    // although it differs by just 0.0001 and has the same direction and accounts.
    book.tax_code("tq", "PRECISE", "Precise", "sales", kOutOfScope, kOutOfScope, "active", "b1", "0.0301", "vat-out",
                  std::nullopt);
    struct Case {
        const char* why;
        const char* rate;
        const char* direction;
        std::optional<std::string> payable, receivable, excluded;
        bool refused;
    };
    // Most rows change one input of the first, refused row, so a failing row points at the
    // condition that broke. "0.05" against the stored "0.0500" is allowed because the values are
    // equal: the check is about near misses, not about exact repeats.
    const std::vector<Case> cases = {
        {"0.0501 next to 0.0500", "0.0501", "sales", "vat-out", "vat-in", std::nullopt, true},
        {"0.0499 next to 0.0500", "0.0499", "purchase", "vat-out", "vat-in", std::nullopt, true},
        {"difference above 0.0001", "0.0502", "sales", "vat-out", "vat-in", std::nullopt, false},
        {"the same rate", "0.05", "sales", "vat-out", "vat-in", std::nullopt, false},
        {"other payable account", "0.0501", "sales", "old-vat", "vat-in", std::nullopt, false},
        {"one account missing on the new code", "0.0501", "sales", "vat-out", std::nullopt, std::nullopt, false},
        {"own row excluded on patch", "0.0501", "sales", "vat-out", "vat-in", "t5", false},
        {"inactive purchase code still counts", "0.0801", "PURCHASE", std::nullopt, "vat-in", std::nullopt, true},
        {"sales next to purchase-only code", "0.0801", "sales", std::nullopt, "vat-in", std::nullopt, false},
        {"existing rate more precise", "0.03", "sales", "vat-out", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::string text = failure([&] {
            reject_rounding_variant_tax_code(book.conn(), "b1", c.excluded, "NEW", *Decimal::parse(c.rate), c.direction,
                                             c.payable, c.receivable);
        });
        // Whether the call was refused is all that counts here; the full message is checked once
        // below.
        EXPECT_EQ(text != "ok", c.refused) << c.why << ": " << text;
    }
    // The message names the new code once and the existing code twice, so it also proves that the
    // two are not mixed up.
    EXPECT_EQ(failure([&] {
                  reject_rounding_variant_tax_code(book.conn(), "b1", std::nullopt, "VAT5B", *Decimal::parse("0.0501"),
                                                   "both", "vat-out", "vat-in");
              }),
              "400 TAX_CODE_ROUNDING_VARIANT: tax code VAT5B looks like a penny-rounding variant of VAT5. Reuse VAT5 "
              "and preserve the source amount with tax_amount_override plus tax_override_reason instead of creating "
              "a near-duplicate tax rate @ rate");

    // Added last on purpose of order: a stored rate that cannot be read raises an error and is not
    // skipped. The "0.03" case above has the same direction and accounts, so it would run into
    // this row as well.
    book.tax_code("bad", "BAD", "Bad", "sales", kOutOfScope, kOutOfScope, "active", "b1", "n/a", "vat-out",
                  std::nullopt);
    EXPECT_EQ(failure([&] {
                  reject_rounding_variant_tax_code(book.conn(), "b1", std::nullopt, "NEW", *Decimal::parse("0.1"),
                                                   "sales", "vat-out", std::nullopt);
              }),
              "400 VALIDATION_FAILED: invalid decimal @ rate");
}

}  // namespace
}  // namespace corvane::testing
