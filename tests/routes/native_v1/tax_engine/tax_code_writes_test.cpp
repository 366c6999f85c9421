// Creating and changing tax codes in process: the stored rule texts and how the flat
// fields and explicit rules combine.
#include "routes/native_v1/tax_engine/tax_code_writes.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Calls the create and patch functions directly on a test book and checks both the returned JSON
// and the stored columns. create() and patch() wrap those functions for book b1, while stored()
// reads a column of tax_codes past the API, because key order and number format show only in the
// raw text. The tests cover how rules are built from flat fields, how explicit rules combine with
// them, and when posted entries lock a code.
class TaxCodeWritesTest : public ::testing::Test {
protected:
    json create(const json& payload) { return create_tax_code_from_payload(book.conn(), "b1", {}, payload); }
    json patch(const std::string& id, const json& payload) {
        return patch_tax_code_from_payload(book.conn(), "b1", id, {}, payload);
    }
    // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a
    // literal from the test; the id is bound. A missing row gives an empty string.
    std::string stored(const std::string& id, const char* column) {
        auto row = book.conn().prepare(std::string("SELECT ") + column + " FROM tax_codes WHERE id = ?1");
        row.bind(1, id);
        return row.step() ? row.column_text(0) : "";
    }
    TaxBook book;
};

TEST_F(TaxCodeWritesTest, CreateStoresRulesKeySortedAndPatchInFieldOrder) {
    const std::string id = create({{"name", "VAT"}, {"rate", "0.05"}, {"tax_payable_account_id", "vat-out"},
                                   {"tax_receivable_account_id", "vat-in"}})["id"];
    EXPECT_EQ(stored(id, "sales_rule_json"),
              R"({"components":[{"account_id":"vat-out","code":"OUTPUT","compound_on":"net","name":"Output Tax","rate":"0.0500","settlement_effect":"add"}],"treatment":"standard"})");
    // No direction was sent, and with both accounts given the code applies to both sides.
    EXPECT_EQ(stored(id, "direction"), "both");
    EXPECT_EQ(stored(id, "rate"), "0.0500");

    // An empty patch still writes: it stores the rules again in field order and adds an audit row,
    // hence the count of two.
    patch(id, json::object());
    EXPECT_EQ(stored(id, "purchase_rule_json"),
              R"({"treatment":"standard","components":[{"code":"INPUT","name":"Input Tax","rate":"0.0500","account_id":"vat-in","compound_on":"net","settlement_effect":"add"}]})");
    EXPECT_EQ(book.db.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'tax_code'"), 2);
}

TEST_F(TaxCodeWritesTest, ALegacyFieldRebuildsBothRulesExceptASideWhoseRuleIsGiven) {
    // The components add up to 0.0600 + 0.0400, which gives the code its overall rate of 0.1000
    // without a rate being sent.
    const std::string custom = rule_text("custom", {component_text("A", "0.0600", "vat-out"),
                                                    component_text("B", "0.0400", "vat-out")});
    const std::string id =
        create({{"name", "Custom"}, {"sales_rule", json::parse(custom)}, {"purchase_rule", json::parse(custom)}})["id"];
    // Direction alone: sales rebuilt from the stored rate (0.1000) and payable account,
    // purchase out of scope.
    json changed = patch(id, {{"direction", "sales"}});
    EXPECT_EQ(changed["sales_rule"]["components"].size(), 1u);
    EXPECT_EQ(changed["sales_rule"]["components"][0]["rate"], "0.1000");
    EXPECT_EQ(changed["sales_rule"]["components"][0]["code"], "OUTPUT");
    EXPECT_EQ(changed["purchase_rule"]["treatment"], "out_of_scope");
    EXPECT_EQ(changed["direction"], "sales");

    // A rule key keeps its side; the legacy rate builds the other.
    changed = patch(id, {{"rate", "0.07"}, {"direction", "both"}, {"tax_receivable_account_id", "vat-in"},
                         {"sales_rule", json::parse(custom)}});
    EXPECT_EQ(changed["sales_rule"]["components"].size(), 2u);
    EXPECT_EQ(changed["purchase_rule"]["components"][0]["rate"], "0.0700");
    // Sales sums to 0.1000 and purchase to 0.0700, so the rate sent in the patch is not the one
    // the code ends up with.
    EXPECT_EQ(changed["rate"], "0.1000");  // the larger sum of the two rules
}

TEST_F(TaxCodeWritesTest, AnyPostingAttributeLocksOnceAPostedLineCarriesTheCode) {
    const std::string id = create({{"name", "VAT"}, {"rate", "0.1"}, {"direction", "sales"},
                                   {"tax_payable_account_id", "vat-out"}})["id"];
    book.entry("draft", "manual", "m:1", {{.account = "sales", .credit = "10", .tax_code = id}, {.account = "vat-out", .debit = "10"}},
               "draft");
    // failure() yields "ok" when nothing is thrown, so the draft entry has locked nothing.
    EXPECT_EQ(failure([&] { patch(id, {{"tax_payable_account_id", "vat-out"}}); }), "ok");
    book.entry("posted", "manual", "m:2", {{.account = "sales", .credit = "10", .tax_code = id}, {.account = "vat-out", .debit = "10"}});
    // Sending null shows that the presence of a key triggers the lock, whatever its value.
    for (const char* key : {"rate", "direction", "tax_payable_account_id", "tax_receivable_account_id", "sales_rule",
                            "purchase_rule"}) {
        SCOPED_TRACE(key);
        json payload = json::object();
        payload[key] = nullptr;
        // The first 19 characters are the status and error code; the message after them is left
        // out of the comparison.
        EXPECT_EQ(failure([&] { patch(id, payload); }).substr(0, 19), "409 TAX_CODE_LOCKED");
    }
    // Code and name stay editable after the lock, and the name is trimmed. A null name, in the
    // next call, keeps the stored one.
    EXPECT_EQ(patch(id, {{"name", "  Renamed "}, {"code", "NEW"}})["name"], "Renamed");
    EXPECT_EQ(patch(id, {{"name", nullptr}})["name"], "Renamed");
}

}  // namespace
}  // namespace corvane::testing
