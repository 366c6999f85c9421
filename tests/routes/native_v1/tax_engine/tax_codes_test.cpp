/*
 * Checks how tax codes are read out of a book, listed, resolved from an item's reference and
 * tested for activity. A new TaxBook is filled before each test with an active sales code, a
 * two-way code, an inactive one and one in a second book, and single tests add rows of their own.
 * Refused calls go through failure, whose text joins status, error code, message and, where there
 * is one, the field after an @ sign, and which gives "ok" when nothing was thrown. One string
 * comparison thus settles both whether a call was refused and why.
 */
#include "routes/native_v1/tax_engine/tax_codes.h"

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// The keys stand in another order here than in the expected dump, where account_id comes first and
// treatment last, so echoing the stored text could not pass the key order test.
constexpr const char* kSalesVat =
    R"({"treatment":"standard","components":[{"code":"VAT","name":"VAT","rate":"0.1000","account_id":"vat-out","compound_on":"net","settlement_effect":"add"}]})";

class TaxCodes : public ::testing::Test {
protected:
    TaxCodes() {
        book.tax_code("t-sales", "TAX-0001", "Sales VAT", "sales", kSalesVat, kOutOfScope, "active", "b1", "0.1000",
                      "vat-out");
        book.tax_code("t-both", "BOTH", "Both ways", "both", kSalesVat, kSalesVat);
        book.tax_code("t-off", "OFF", "Retired", "both", kSalesVat, kSalesVat, "inactive");
        // Same shape as the codes of b1 but stored under b2, so finding it from b1 would mean that
        // the book filter is gone.
        book.tax_code("t-other", "OTHER", "Other book", "both", kOutOfScope, kOutOfScope, "active", "b2");
    }
    TaxBook book;
};

TEST_F(TaxCodes, JsonHasEveryKeyInByteOrderWithParsedRules) {
    const json code = get_tax_code(book.conn(), "b1", "t-sales");
    // nlohmann::json keeps object keys sorted by default, which makes the whole dump comparable as
    // one string. The receivable account was not given for this row and must still appear, as
    // null.
    EXPECT_EQ(code.dump(),
              R"({"book_id":"b1","code":"TAX-0001","created_at":"2024-01-01T00:00:00.000Z","direction":"sales","id":"t-sales","name":"Sales VAT",)"
              R"("purchase_rule":{"components":[],"treatment":"out_of_scope"},"rate":"0.1000",)"
              R"("sales_rule":{"components":[{"account_id":"vat-out","code":"VAT","compound_on":"net","name":"VAT","rate":"0.1000","settlement_effect":"add"}],"treatment":"standard"},)"
              R"("status":"active","tax_payable_account_id":"vat-out","tax_receivable_account_id":null,"updated_at":"2024-01-01T00:00:00.000Z"})");
}

TEST_F(TaxCodes, StoredRuleTextsAreShownAsTheyParse) {
    // The first text is not JSON and falls back to the out-of-scope rule; the second is valid JSON
    // of the wrong shape and is passed through unchanged. Showing a code therefore does not fail
    // on a bad rule.
    book.tax_code("t-broken", "BROKEN", "Broken", "both", "{not json", "[1,2]");
    const json code = get_tax_code(book.conn(), "b1", "t-broken");
    EXPECT_EQ(code["sales_rule"], json::parse(kOutOfScope));
    EXPECT_EQ(code["purchase_rule"], json::parse("[1,2]"));
    EXPECT_TRUE(code["tax_payable_account_id"].is_null());
    EXPECT_TRUE(code["tax_receivable_account_id"].is_null());
}

TEST_F(TaxCodes, ACodeOfAnotherBookIsNotFound) {
    EXPECT_EQ(failure([&] { get_tax_code(book.conn(), "b1", "t-other"); }), "404 TAX_CODE_NOT_FOUND: tax code not found");
    // Ids are matched with their case, unlike the codes and names in item references, where
    // tax-0001 finds TAX-0001.
    EXPECT_EQ(failure([&] { get_tax_code(book.conn(), "b1", "T-SALES"); }), "404 TAX_CODE_NOT_FOUND: tax code not found");
}

TEST_F(TaxCodes, BookListIsOrderedByCode) {
    std::vector<std::string> codes;
    for (const auto& code : load_book_tax_codes(book.conn(), "b1")) codes.push_back(code["code"]);
    // The rows went in as TAX-0001, BOTH, OFF, so insertion order would fail here. The inactive
    // code is listed too.
    EXPECT_EQ(codes, (std::vector<std::string>{"BOTH", "OFF", "TAX-0001"}));
    EXPECT_TRUE(load_book_tax_codes(book.conn(), "nobook").empty());
}

TEST_F(TaxCodes, ItemReferencesResolveByIdThenCodeThenName) {
    // A code whose code text is another code's id, and one whose name is.
    book.tax_code("t-shadow", "t-both", "BOTH", "both", kSalesVat, kSalesVat);
    // V1 and V2 have names that differ only in case, which makes the reference "vat" match two
    // rows and gives the ambiguous result.
    book.tax_code("t-vat1", "V1", "VAT", "both", kSalesVat, kSalesVat, "active", "b1", "0.1000", std::nullopt,
                  std::nullopt, "2024-01-02T00:00:00.000Z");
    book.tax_code("t-vat2", "V2", "vat", "both", kSalesVat, kSalesVat, "active", "b1", "0.1000", std::nullopt,
                  std::nullopt, "2024-01-03T00:00:00.000Z");
    book.tax_code("t-named", "N1", "Reduced", "purchase", kOutOfScope, kSalesVat);

    struct Case {
        std::optional<std::string> reference;
        const char* field;
        const char* role;
        std::string expected;
    };
    // Resolving "t-both" to the row with that id, not to t-shadow, shows that ids go before codes.
    // The reference is not trimmed, so " t-both" is missing, and a code of another book counts as
    // missing too.
    const std::vector<Case> cases = {
        {std::nullopt, "sales_tax_code_id", "sales", "none"},
        {"t-both", "sales_tax_code_id", "sales", "t-both"},
        {"tax-0001", "sales_tax_code_id", "sales", "t-sales"},
        {"REDUCED", "purchase_tax_code_id", "purchase", "t-named"},
        {"vat", "purchase_tax_code_id", "purchase",
         "400 TAX_CODE_REFERENCE_AMBIGUOUS: tax_code_id must reference a unique tax code id, code, or exact name @ "
         "tax_code_id"},
        {"missing", "sales_tax_code_id", "sales",
         "400 TAX_CODE_NOT_FOUND: sales_tax_code_id must reference an existing tax code @ sales_tax_code_id"},
        {"OTHER", "sales_tax_code_id", "sales",
         "400 TAX_CODE_NOT_FOUND: sales_tax_code_id must reference an existing tax code @ sales_tax_code_id"},
        {" t-both", "sales_tax_code_id", "sales",
         "400 TAX_CODE_NOT_FOUND: sales_tax_code_id must reference an existing tax code @ sales_tax_code_id"},
        {"off", "sales_tax_code_id", "sales",
         "400 TAX_CODE_INACTIVE: sales_tax_code_id must reference an active tax code @ sales_tax_code_id"},
        {"t-sales", "purchase_tax_code_id", "purchase",
         "400 TAX_DIRECTION_INVALID: purchase_tax_code_id must reference a tax code usable for purchase lines @ "
         "purchase_tax_code_id"},
    };
    for (const auto& c : cases) {
        std::string got;
        const std::string error = failure([&] {
            auto id = resolve_optional_item_tax_code_reference(book.conn(), "b1", c.reference, c.field, c.role);
            got = id.value_or("none");
        });
        // got is set only if the call returned, so it is compared after "ok" and the refusal text
        // otherwise.
        EXPECT_EQ(error == "ok" ? got : error, c.expected) << c.reference.value_or("(none)");
    }
}

TEST_F(TaxCodes, ActivityCheckHonoursTheAllowInactiveFlag) {
    auto check = [&](const char* id, bool allow) {
        return failure([&] { ensure_tax_code_active_with_policy(book.conn(), "b1", id, "lines[2].tax_code_id", allow); });
    };
    EXPECT_EQ(check("t-sales", false), "ok");
    EXPECT_EQ(check("t-off", false),
              "400 TAX_CODE_INACTIVE: tax_code_id must reference an active tax code @ lines[2].tax_code_id");
    EXPECT_EQ(check("t-off", true), "ok");
    // The flag lifts the status check alone: an id that does not exist is refused even with allow
    // set.
    EXPECT_EQ(check("gone", true), "404 TAX_CODE_NOT_FOUND: tax code not found");
}

}  // namespace
}  // namespace corvane::testing
