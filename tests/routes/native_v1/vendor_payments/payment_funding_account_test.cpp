// Which accounts can fund a payment, an expense or a refund, and the default when none is named.
#include "routes/native_v1/vendor_payments/payment_funding_account.h"

#include <gtest/gtest.h>

#include <string>

#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace payment_funding_account_test {

// GoogleTest builds a new fixture object for each test, so each starts from its own db member and
// the rows SetUp inserts.
class PaymentFundingAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The accounts differ so that each refusal has one cause: 'old' is an asset and fails only
        // on status, 'sales' is active and fails only on type. 'vat' is an active liability whose
        // category has outer blanks, capitals and a hyphen, and it must still be refused as a tax
        // account.
        db.conn->exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'Book', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES ('bank', 'b1', '1010', 'Main Bank', 'asset', 'debit', 'cash', 'active', 't', 't'),
                   ('card', 'b1', '2300', 'Company Card', 'liability', 'credit', 'current_liability', 'active', 't', 't'),
                   ('owner', 'b1', '3000', 'Owner Equity', 'equity', 'credit', 'equity', 'active', 't', 't'),
                   ('sales', 'b1', '4000', 'Revenue', 'revenue', 'credit', 'revenue', 'active', 't', 't'),
                   ('vat', 'b1', '2200', 'Sales Tax', 'liability', 'credit', ' Tax-Payable ', 'active', 't', 't'),
                   ('old', 'b1', '1020', 'Old Bank', 'asset', 'debit', 'cash', 'inactive', 't', 't');)");
    }

    // Returns the id of the chosen account. An absent reference asks for the default, while an
    // empty string is a reference like any other.
    std::string resolve(const std::optional<std::string>& reference) {
        return resolve_payment_funding_account(*db.conn, "b1", {}, reference, "funding_account_id");
    }

    testing::FrameDatabase db;
};

// The three references use one form each: an id, a code, and a name in another letter case than
// the stored 'Owner Equity'.
TEST_F(PaymentFundingAccountTest, AnyActiveBalanceSheetAccountFundsByIdCodeOrName) {
    EXPECT_EQ(resolve(std::string("bank")), "bank");
    EXPECT_EQ(resolve(std::string("2300")), "card");
    EXPECT_EQ(resolve(std::string("owner equity")), "owner");
}

TEST_F(PaymentFundingAccountTest, RefusalsNameTheField) {
    struct Case {
        const char* reference;
        const char* expected;
    };
    // The empty string must be refused like an unknown code and must not fall back to the default
    // account.
    const Case cases[] = {
        {"9999", "400 ACCOUNT_NOT_FOUND: funding_account_id must reference an existing account"},
        {"", "400 ACCOUNT_NOT_FOUND: funding_account_id must reference an existing account"},
        {"4000",
         "400 ACCOUNT_TYPE_MISMATCH: funding_account_id must reference an active asset, liability, or equity "
         "funding account"},
        {"old", "400 ACCOUNT_INACTIVE: funding_account_id must reference an active account"},
        {"2200", "400 ACCOUNT_TYPE_MISMATCH: funding_account_id must reference a non-tax balance-sheet funding account"},
    };
    // The outcome helper turns a refusal into one line of status, code and message, so a single
    // comparison covers all three.
    for (const auto& c : cases)
        EXPECT_EQ(testing::outcome([&] { resolve(std::string(c.reference)); }), c.expected) << c.reference;
}

// The book has an active cash account, 1010, but it is not picked: code 1000 is added instead. The
// second call has to find that account again, or the count would be two.
TEST_F(PaymentFundingAccountTest, WithoutReferenceTheOperatingCashAccountIsCreatedOnce) {
    const std::string first = resolve(std::nullopt);
    EXPECT_EQ(resolve(std::nullopt), first);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts WHERE book_id = 'b1' AND code = '1000' AND name = 'Operating Cash'"),
              1);
}

TEST_F(PaymentFundingAccountTest, FundingMayNotBeEitherSettlementAccount) {
    // The arguments are the name used in the message, the funding account, the payables account
    // and the unapplied account. Here funding equals payables.
    EXPECT_EQ(testing::outcome([] { ensure_distinct_payment_settlement_accounts("funding_account", "a", "a", "b"); }),
              "400 PAYMENT_FUNDING_ACCOUNT_CONFLICT: funding_account must differ from ap_account_id so AP "
              "settlement does not self-offset");
    // Funding now equals the unapplied account, which has its own message.
    EXPECT_EQ(testing::outcome([] { ensure_distinct_payment_settlement_accounts("funding_account", "b", "a", "b"); }),
              "400 PAYMENT_FUNDING_ACCOUNT_CONFLICT: funding_account must differ from unapplied_account_id so "
              "vendor advances do not self-offset");
    // An account different from both passes, and the helper reports "ok".
    EXPECT_EQ(testing::outcome([] { ensure_distinct_payment_settlement_accounts("funding_account", "c", "a", "b"); }),
              "ok");
}

}  // namespace payment_funding_account_test
}  // namespace corvane
