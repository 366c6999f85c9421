// Which accounts a document line may post to, per document family, and the business
// account inferred from a posted entry.
#include "routes/native_v1/document_lines/document_business_accounts.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

// Runs the account rules on a TaxBook. Accounts such as sales (code 4000), vat-in and vat-out are
// used below without being added here, since the book brings them along.
class DocumentBusinessAccountsTest : public ::testing::Test {
protected:
    DocumentBusinessAccountsTest() {
        // The accounts are picked so that each breaks or meets one rule: exp is of the wrong type
        // for sales, old-rev is inactive, and bank and tax-rec are assets that purchases still
        // refuse.
        book.account("exp", "5000", "expense", "expense");
        book.account("exp-2", "5100", "expense", "expense");
        book.account("old-rev", "4100", "revenue", "revenue", "inactive");
        book.account("bank", "1010", "asset", "bank", "active", "bank_asset");
        // The capitals, hyphen and trailing blank are deliberate. Categories are compared in a
        // normalised form, so this spelling still counts as a tax category.
        book.account("tax-pay", "2210", "liability", "Tax-Payable ");
        book.account("tax-rec", "1410", "asset", "tax_receivable");
        book.account("equity", "3000", "equity", "equity");
    }

    // Gives the resolved account id, or the error text on refusal, so both kinds of case compare
    // as strings. A null reference means that the line names no account, which is the only way to
    // reach the default.
    std::string resolve(const char* reference, const DocumentAccountRules& rules,
                        std::optional<std::string> default_account = std::nullopt) {
        std::string result;
        const std::string outcome = failure([&] {
            result = resolve_document_business_account_reference(
                book.conn(), "b1", reference ? std::optional<std::string>(reference) : std::nullopt, default_account,
                "lines[0].account_id", rules);
        });
        return outcome == "ok" ? result : outcome;
    }

    TaxBook book;
};

// A reference may be an id or a code, and the case of an id does not matter: "4000" gives sales
// and "EQUITY" gives equity. The type rule comes before the tax rule: under purchase rules
// tax-pay, a liability, fails on its type, while tax-rec, an asset, gets past that and fails as a
// tax account. Expense rules accept tax-pay.
TEST_F(DocumentBusinessAccountsTest, AccountRulesOfTheDocumentFamilies) {
    const struct {
        const char* reference;
        const DocumentAccountRules* rules;
        const char* expected;
    } cases[] = {
        {"4000", &kSalesDocumentAccounts, "sales"},
        {"old-rev", &kSalesDocumentAccounts,
         "400 ACCOUNT_INACTIVE: lines[0].account_id must reference an active account @ lines[0].account_id"},
        {"exp", &kSalesDocumentAccounts,
         "400 ACCOUNT_TYPE_MISMATCH: lines[0].account_id must reference a revenue account @ lines[0].account_id"},
        {"bank", &kPurchaseDocumentAccounts,
         "400 ACCOUNT_TYPE_MISMATCH: lines[0].account_id must reference a non-statement business account @ "
         "lines[0].account_id"},
        {"tax-rec", &kPurchaseDocumentAccounts,
         "400 ACCOUNT_TYPE_MISMATCH: lines[0].account_id must reference a non-tax business account @ "
         "lines[0].account_id"},
        {"tax-pay", &kPurchaseDocumentAccounts,
         "400 ACCOUNT_TYPE_MISMATCH: lines[0].account_id must reference a expense or asset account @ "
         "lines[0].account_id"},
        {"tax-pay", &kExpenseDocumentAccounts, "tax-pay"},
        {"EQUITY", &kExpenseDocumentAccounts, "equity"},
        {"vat-in", &kPurchaseReceiptAccounts, "vat-in"},
        {"nowhere", &kPurchaseDocumentAccounts,
         "400 ACCOUNT_NOT_FOUND: lines[0].account_id must reference an existing account @ lines[0].account_id"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.reference, *c.rules), c.expected) << c.reference;

    // The reference wins over the default, even when it names nothing.
    EXPECT_EQ(resolve("nowhere", kPurchaseDocumentAccounts, "exp").substr(0, 21), "400 ACCOUNT_NOT_FOUND");
    // With no reference the default id is used. A default that does not exist gives a 404 without
    // a field path, because no field of the line is to blame, whereas a bad reference gives a 400
    // that names the field.
    EXPECT_EQ(resolve(nullptr, kPurchaseDocumentAccounts, "exp"), "exp");
    EXPECT_EQ(resolve(nullptr, kPurchaseDocumentAccounts, "gone"), "404 ACCOUNT_NOT_FOUND: account not found");
    EXPECT_EQ(resolve(nullptr, kPurchaseDocumentAccounts),
              "400 ACCOUNT_REQUIRED: lines[0].account_id is required when no document-level default account is set @ "
              "lines[0].account_id");
    // Case, outer blanks and a hyphen in place of the underscore are forgiven; a blank between the
    // words is not.
    EXPECT_TRUE(is_tax_control_report_category(" Tax-Payable "));
    EXPECT_FALSE(is_tax_control_report_category("tax payable"));
}

// Inference keeps the entry's accounts that the rules accept and needs exactly one to remain. In
// "bill", tax-rec drops out as a tax account and vat-out is not accepted either, which leaves exp.
TEST_F(DocumentBusinessAccountsTest, BusinessAccountInferredFromAPostedEntry) {
    book.entry("bill", "bill", "b:1",
               {{.account = "exp", .debit = "100"}, {.account = "tax-rec", .debit = "10"},
                {.account = "vat-out", .credit = "110"}});
    // Two accepted accounts with 50 each: no amount or line order breaks the tie, so the caller
    // has to name the account.
    book.entry("two", "bill", "b:2",
               {{.account = "exp", .debit = "50"}, {.account = "exp-2", .debit = "50"},
                {.account = "vat-out", .credit = "100"}});
    book.entry("cash-sale", "sales_receipt", "s:1",
               {{.account = "bank", .debit = "110"}, {.account = "sales", .credit = "100"},
                {.account = "tax-pay", .credit = "10"}});
    // The same tax account that purchases refuse is a valid answer under expense rules. Bank drops
    // out, so tax-pay is the one candidate.
    book.entry("tax-only", "expense", "e:1", {{.account = "tax-pay", .debit = "5"}, {.account = "bank", .credit = "5"}});
    auto infer = [&](const char* entry, const char* label, const DocumentAccountRules& rules) {
        std::string result;
        const std::string outcome = failure(
            [&] { result = load_document_primary_business_account_id_for_entry(book.conn(), "b1", entry, label, rules); });
        return outcome == "ok" ? result : outcome;
    };
    EXPECT_EQ(infer("bill", "expense_account_id", kPurchaseDocumentAccounts), "exp");
    EXPECT_EQ(infer("two", "expense_account_id", kPurchaseDocumentAccounts),
              "409 DOCUMENT_ACCOUNT_AMBIGUOUS: expense_account_id matches multiple accounts on the original document "
              "entry; provide it explicitly");
    EXPECT_EQ(infer("cash-sale", "revenue_account_id", kSalesDocumentAccounts), "sales");
    EXPECT_EQ(infer("tax-only", "expense_account_id", kExpenseDocumentAccounts), "tax-pay");
    // The rules look at the account as it is now, not as it was at posting. Once exp is inactive,
    // the entry that gave exp a moment ago has no candidate left.
    book.conn().exec("UPDATE accounts SET status = 'inactive' WHERE id = 'exp'");
    EXPECT_EQ(infer("bill", "expense_account_id", kPurchaseDocumentAccounts),
              "409 DOCUMENT_ACCOUNT_MISSING: expense_account_id could not be inferred from the original document "
              "entry; provide a expense or asset account explicitly");
}

// Stock and what parties owe or are owed move only with their subledgers: an entry's
// inventory accounts (by category or as an item's), control accounts and the accounts the
// book's records hold as control accounts are never its business account.
TEST_F(DocumentBusinessAccountsTest, StockAndPartyAccountsAreNeverInferred) {
    // Only the first of these is stock by its category. stock-2, advances and prepaid share the
    // category current_asset, so the rows written next are what tells them apart.
    book.account("stock", "1200", "asset", "inventory");
    book.account("stock-2", "1210", "asset", "current_asset");
    book.account("advances", "1305", "asset", "current_asset");
    book.account("prepaid", "1500", "asset", "current_asset");
    book.account("ap", "2000", "liability", "current_liability");
    // advances becomes a control account, and stock-2 becomes stock because an item holds it as
    // its inventory account. prepaid is left alone and stays an ordinary asset.
    book.conn().exec(R"(
        UPDATE accounts SET control_account_kind = 'vendor_advances' WHERE id = 'advances';
        INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, status, inventory_account_id,
                           created_at, updated_at)
        VALUES ('item', 'b1', 'BOLT', 'Bolt', 'inventory', 'unit', 'active', 'stock-2', 't', 't');)");
    book.entry("stock-bill", "bill", "b:1", {{.account = "stock", .debit = "10"}, {.account = "ap", .credit = "10"}});
    // stock-2 is excluded although it has the larger amount, and ap is a liability, so prepaid
    // with 5 of the 15 is the answer.
    book.entry("item-bill", "bill", "b:2",
               {{.account = "stock-2", .debit = "10"}, {.account = "prepaid", .debit = "5"},
                {.account = "ap", .credit = "15"}});
    // Both sides are assets, a type that purchases accept, yet bank is refused as a statement
    // account and advances as a control account, so nothing remains.
    book.entry("balance-refund", "vendor_refund", "v:1",
               {{.account = "bank", .debit = "33.33"}, {.account = "advances", .credit = "33.33"}});
    // Expense rules are wider, but stock stays excluded under them too. Bank drops out as well,
    // leaving equity.
    book.entry("expense", "expense", "e:1",
               {{.account = "stock", .debit = "5"}, {.account = "equity", .debit = "5"}, {.account = "bank", .credit = "10"}});
    const std::string missing =
        "409 DOCUMENT_ACCOUNT_MISSING: expense_account_id could not be inferred from the original document entry; "
        "provide a expense or asset account explicitly";
    const struct {
        const char* entry;
        const DocumentAccountRules& rules;
        std::string expected;
    } cases[] = {
        {"stock-bill", kPurchaseDocumentAccounts, missing},
        {"item-bill", kPurchaseDocumentAccounts, "prepaid"},
        {"balance-refund", kPurchaseDocumentAccounts, missing},
        {"expense", kExpenseDocumentAccounts, "equity"},
    };
    for (const auto& c : cases) {
        std::string result;
        const std::string outcome = failure([&] {
            result = load_document_primary_business_account_id_for_entry(book.conn(), "b1", c.entry,
                                                                         "expense_account_id", c.rules);
        });
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.expected) << c.entry;
    }
}

}  // namespace
}  // namespace corvane::testing
