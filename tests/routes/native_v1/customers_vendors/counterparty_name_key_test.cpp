/*
 * Checks how names are reduced to a comparison key and how the uniqueness guard uses that key. The
 * first test touches no database: one table of names and expected keys drives both the full
 * normalizer and the early-stopping matcher, so the two are held to the same answers. The other
 * tests seed customers and vendors through a fixture and call the guard and the lookup on that
 * data. A small helper turns a guard call into one line of text; tests that need the error details
 * catch the exception themselves.
 */
#include "routes/native_v1/customers_vendors/counterparty_name_key.h"

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

TEST(CounterpartyNameKey, NormalizesToComparableWords) {
    struct Case {
        const char* name;
        const char* key;
    };
    // A name without a single word character falls back to its own trimmed text, so "  #&#  "
    // gives "#&#" and not an empty key. White space alone does give the empty key.
    const std::vector<Case> cases = {
        {"Acme Inc.", "acme"},
        {"ACME", "acme"},
        {"acme-inc", "acme"},
        {"Acme, Incorporated", "acme"},
        {"  Acme   Limited  ", "acme"},
        {"Acme Corp Ltd", "acme"},                 // suffixes go one after another
        {"Inc Ltd", "inc"},                        // the last word always stays
        {"Inc", "inc"},
        {"Corp Acme", "corp acme"},                // only trailing words
        {"Acme L.L.C.", "acme l l c"},             // single letters are no suffix
        {"ACME Trading Co.", "acme trading co"},
        {"Acme LLC.", "acme"},
        {"Acme Incs", "acme incs"},
        {"Caf\u00e9 M\u00fcller", "caf\u00e9 m\u00fcller"},
        {"Stra\u00dfe", "stra\u00dfe"},
        {"STRASSE", "strasse"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},  // capital sigma maps to the non-final form
        {"\u0130stanbul", "i\u0307stanbul"},                           // full mapping: two characters
        {"Acme\u00a0\u2003Inc\u3000", "acme"},                        // Unicode white space separates
        {"\u2167 Acme", "\u2177 acme"},                                // a letter number is a word character
        {"Acme\u00b2 Two", "acme\u00b2 two"},                          // so is another number
        {"\u6771\u4eac \u682a\u5f0f\u4f1a\u793e", "\u6771\u4eac \u682a\u5f0f\u4f1a\u793e"},
        {"Acme\u2122 \U0001F600 Ltd", "acme"},                         // symbols separate
        {"  #&#  ", "#&#"},
        {"!!!", "!!!"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_counterparty_name_key(c.name), c.key) << "name: " << c.name;
    // The key lower-cases and does not fold: the sharp s stays one letter, so these two spellings
    // count as different names.
    EXPECT_NE(normalize_counterparty_name_key("Stra\u00dfe"), normalize_counterparty_name_key("STRASSE"));

    // The matcher that stops reading a name early agrees with the full key on every pair,
    // near misses included: a longer or shorter word, a suffix kept in the middle.
    std::vector<std::string> wanted{"acme l", "acm", "acme inc x", "caf", "bang!!!", "#&"};
    // With the expected keys added, each name meets at least one key it must match, and it is also
    // crossed with the keys of the other names. "Acme L.L.C." has the key "acme l l c", so "acme
    // l" must fail there although it is a prefix.
    for (const auto& c : cases) wanted.push_back(c.key);
    // One buffer serves the whole double loop, so a matcher that let text from an earlier name
    // leak into a later comparison could show up as a mismatch.
    std::string scratch;
    for (const auto& c : cases)
        for (const std::string& key : wanted)
            EXPECT_EQ(counterparty_name_key_equals(c.name, key, scratch), normalize_counterparty_name_key(c.name) == key)
                << "name: " << c.name << ", key: " << key;
}

class CounterpartyNames : public ::testing::Test {
protected:
    // The rows are written by SQL and bypass the guard, which is how c-1 and c-2 can both carry
    // the key "acme". c-9 sits in book b2 to prove the search stays inside b1, and v-1 has a blank
    // code for the label test.
    CounterpartyNames() {
        book.conn().exec(R"(
            INSERT INTO customers (id, book_id, code, name, created_at, updated_at)
            VALUES ('c-1', 'b1', 'CUST-0001', 'Acme Inc', 't', 't'),
                   ('c-2', 'b1', 'CUST-0002', 'ACME Limited', 't', 't'),
                   ('c-3', 'b1', 'CUST-0003', 'Globex', 't', 't'),
                   ('c-9', 'b2', 'CUST-0001', 'Initech', 't', 't');
            INSERT INTO vendors (id, book_id, code, name, created_at, updated_at)
            VALUES ('v-1', 'b1', '  ', 'Acme', 't', 't');)");
    }
    // Runs the guard on book b1 and gives "ok" when nothing is thrown, otherwise status, code,
    // message and field path in one string.
    std::string guard(NameKeyTable table, const char* name, std::optional<std::string> excluded, const char* code,
                      const char* entity) {
        return failure(
            [&] { ensure_unique_counterparty_name(book.conn(), table, "b1", name, excluded, code, entity); });
    }
    TaxBook book;
};

TEST_F(CounterpartyNames, ConflictNamesTheFirstMatchingRow) {
    try {
        ensure_unique_counterparty_name(book.conn(), NameKeyTable::Customers, "b1", "ACME", std::nullopt,
                                        "CUSTOMER_NAME_EXISTS", "customer");
        // Without this line a guard that let the name through would leave the catch block
        // unvisited and the test would pass.
        FAIL() << "expected a conflict";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(e.code(), "CUSTOMER_NAME_EXISTS");
        EXPECT_EQ(e.message(),
                  "customer name already exists after normalization; reuse the existing customer or choose a more "
                  "specific display name");
        ASSERT_TRUE(e.details());
        EXPECT_EQ(*e.details(),
                  (std::vector<ErrorDetail>{{"name", "CUSTOMER_NAME_EXISTS",
                                             "matches existing customer Acme Inc (CUST-0001) with id c-1"}}));
    }
}

TEST_F(CounterpartyNames, GuardOutcomes) {
    // Excluding c-1 finds c-2, whose name has the same key.
    EXPECT_EQ(guard(NameKeyTable::Customers, "acme", "c-1", "CUSTOMER_NAME_EXISTS", "customer"),
              "409 CUSTOMER_NAME_EXISTS: customer name already exists after normalization; reuse the existing "
              "customer or choose a more specific display name @ name");
    // "Globex Corp." reduces to "globex", a key that only c-3 holds in b1. Excluding c-3 lets a
    // party keep its own name on update.
    EXPECT_EQ(guard(NameKeyTable::Customers, "Globex Corp.", "c-3", "CUSTOMER_NAME_EXISTS", "customer"), "ok");
    // The one Initech belongs to b2, so b1 may use the name.
    EXPECT_EQ(guard(NameKeyTable::Customers, "Initech", std::nullopt, "CUSTOMER_NAME_EXISTS", "customer"), "ok");
    // Keys are compared whole: "globex trading" merely starts with the stored "globex".
    EXPECT_EQ(guard(NameKeyTable::Customers, "Globex Trading", std::nullopt, "CUSTOMER_NAME_EXISTS", "customer"), "ok");
    // Globex exists as a customer, and the vendor search does not look there.
    EXPECT_EQ(guard(NameKeyTable::Vendors, "Globex", std::nullopt, "VENDOR_NAME_EXISTS", "vendor"), "ok");

    const auto match = find_book_scoped_counterparty_name_match(book.conn(), NameKeyTable::Customers, "b1", "acme",
                                                                "c-1");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->id, "c-2");
    EXPECT_EQ(match->code, "CUST-0002");
    EXPECT_EQ(match->name, "ACME Limited");
}

// The code of v-1 is two spaces, so the label is the bare name, where a row with a code reads
// "Acme Inc (CUST-0001)".
TEST_F(CounterpartyNames, BlankCodeLabelsTheRowByNameAlone) {
    try {
        ensure_unique_counterparty_name(book.conn(), NameKeyTable::Vendors, "b1", "Acme, Inc.", std::nullopt,
                                        "VENDOR_NAME_EXISTS", "vendor");
        FAIL() << "expected a conflict";
    } catch (const ApiError& e) {
        ASSERT_TRUE(e.details());
        EXPECT_EQ(e.details()->front().message, "matches existing vendor Acme with id v-1");
    }
}

TEST_F(CounterpartyNames, AccountsTableIsSearchedToo) {
    book.conn().exec(R"(
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
        VALUES ('a-1', 'b1', '1100', 'Accounts Receivable', 'asset', 'debit', 'current_asset', 't', 't');)");
    // The hyphen separates words, so both spellings become "accounts receivable".
    EXPECT_EQ(guard(NameKeyTable::Accounts, "accounts-receivable", std::nullopt, "ACCOUNT_NAME_EXISTS", "account"),
              "409 ACCOUNT_NAME_EXISTS: account name already exists after normalization; reuse the existing account "
              "or choose a more specific display name @ name");
    EXPECT_EQ(guard(NameKeyTable::Accounts, "accounts-receivable", "a-1", "ACCOUNT_NAME_EXISTS", "account"), "ok");
}

}  // namespace
}  // namespace corvane::testing
