// The role rules of accounts: report-category predicates, statement and control kinds.
#include "routes/native_v1/chart_of_accounts/account_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error/api_error.h"

namespace corvane {
namespace {

// "kind" on success, else "CODE at field: message".
template <typename Call>
std::string kind_or_error(Call&& call) {
    try {
        // An exception of another type is not turned into text; it leaves this helper and fails
        // the test.
        return call();
    } catch (const ApiError& e) {
        // Details may be absent or empty, so both are checked before the first one is read. Later
        // details are ignored, and "-" stands in when there is no field to name.
        std::string field = e.details() && !e.details()->empty() ? e.details()->front().field_path : "-";
        return e.code() + " at " + field + ": " + e.message();
    }
}

// Spelling matters beyond case and outer spaces: "CASH-EQUIVALENT" and "cash_equivalents" match
// while "cash-equivalents" does not, and "Credit Card" with a space fails where "credit-card"
// passes. Trimming covers Unicode spaces too, as the row with a no-break space and an em space
// shows.
TEST(AccountReportCategories, MatchWholeWordsAfterTrimmingAndAsciiLowerCasing) {
    const struct {
        const char* category;
        bool cash;
        bool card;
    } cases[] = {
        {" bank ", true, false},          {"CASH-EQUIVALENT", true, false}, {"cash_equivalents", true, false},
        {"cash-equivalents", false, false}, {"cash account", false, false}, {"", false, false},
        {"\u00a0cash\u2003", true, false},  {"credit-card", false, true},   {"Credit Card", false, false},
        {"CARD_LIABILITY", false, true},    {"credit-card-liability", false, true},
        {"current_liability", false, false},
    };
    // Both predicates run on every row, so a category accepted by one is also shown to be turned
    // down by the other.
    for (const auto& c : cases) {
        EXPECT_EQ(is_cash_account(c.category), c.cash) << "'" << c.category << "'";
        EXPECT_EQ(is_credit_card_statement_report_category(c.category), c.card) << "'" << c.category << "'";
    }
}

TEST(StatementAccountKind, InfersChecksAndMapsRequestedKinds) {
    // The expected errors follow the layout of kind_or_error, which lets results and refusals
    // share one column of the table.
    const std::string bank_refused =
        "STATEMENT_ACCOUNT_KIND_INVALID at statement_account_kind: bank_asset requires an asset account with a cash "
        "or bank report category";
    const std::string card_refused =
        "STATEMENT_ACCOUNT_KIND_INVALID at statement_account_kind: credit_card_liability requires a liability account "
        "with a current-liability or credit-card report category";
    // Without a request, an asset in a cash category is taken as bank_asset before its normal
    // balance is checked, so a credit balance ends in a refusal and not in "none". The liabilities
    // here are not inferred as card accounts: "current_liability" gives "none" unless
    // credit_card_liability is requested. Requests ignore case and accept spaces or hyphens for
    // underscores, but the short form "bank" is unknown and fails validation.
    const struct {
        std::optional<std::string> requested;
        const char* type;
        const char* normal_balance;
        const char* category;
        std::string expected;
    } cases[] = {
        {std::nullopt, "asset", "debit", "bank", "bank_asset"},
        {std::nullopt, "asset", "credit", "bank", bank_refused},  // inferred, then refused
        {"none", "asset", "credit", "bank", "none"},
        {"  ", "asset", "debit", "cash", "bank_asset"},  // blank counts as absent
        {std::nullopt, "liability", "credit", "current_liability", "none"},
        {"credit_card_liability", "liability", "credit", "current_liability", "credit_card_liability"},
        {"Credit Card Liability", "liability", "credit", "credit-card", "credit_card_liability"},
        {std::nullopt, "liability", "debit", "credit_card", "none"},
        {"credit_card_liability", "liability", "debit", "credit_card", card_refused},
        {"Bank Asset", "asset", "debit", "cash", "bank_asset"},
        {"bank-asset", "asset", "debit", "inventory", bank_refused},
        {"bank", "asset", "debit", "cash", "VALIDATION_FAILED at statement_account_kind: statement_account_kind must "
                                          "be none, bank_asset, or credit_card_liability"},
        {std::nullopt, "Asset", "debit", "cash", "none"},  // type compared exactly
        {std::nullopt, "expense", "debit", "cash", "none"},
    };
    for (const auto& c : cases) {
        // The call is wrapped in a lambda so that a thrown ApiError is caught inside the helper
        // and compared as text, letting the remaining rows run.
        EXPECT_EQ(kind_or_error([&] {
                      return resolve_statement_account_kind(c.requested, c.type, c.normal_balance, c.category);
                  }),
                  c.expected)
            << c.requested.value_or("<none>") << " " << c.type << " " << c.normal_balance << " " << c.category;
    }
}

TEST(ControlAccountKind, InfersFromCodeOrNameKeyAndChecksTheAccount) {
    // Raised when an account that is already a statement account would also get a control kind,
    // whether or not its type would suit that kind.
    const std::string on_statement =
        "CONTROL_ACCOUNT_KIND_INVALID at control_account_kind: statement accounts cannot also be configured as "
        "control accounts";
    // Two kinds share each of the next two messages, so a failing row tells which group of
    // accounts was demanded but not which kind was resolved.
    const std::string needs_asset =
        "CONTROL_ACCOUNT_KIND_INVALID at control_account_kind: receivables and vendor advances require an asset "
        "account with debit normal balance";
    const std::string needs_liability =
        "CONTROL_ACCOUNT_KIND_INVALID at control_account_kind: payables and customer deposits require a liability "
        "account with credit normal balance";
    const struct {
        // A request is matched without regard to case and with hyphens read as underscores. Short
        // names such as "AR" and "deposits" are understood, yet the singular "receivable" is
        // refused as unknown.
        std::optional<std::string> requested;
        const char* type;
        const char* normal_balance;
        // An inferred kind clashes with bank_asset and is refused, while an explicit "none" on the
        // same account 1100 goes through, because nothing is inferred then.
        const char* statement_kind;
        // Some codes settle the kind alone: " 1100 " is trimmed and gives receivables whatever the
        // name, and 2050 gives customer_deposits even when called "Other". Code 2105 does not, so
        // it needs the matching name beside it.
        const char* code;
        // The name is compared as a whole after its case and punctuation are evened out.
        // "ACCOUNTS-RECEIVABLE" matches, "Accounts Receivable Trade" does not because of the extra
        // word, and "Accounts Payable Inc." still counts as payables.
        const char* name;
        std::string expected;
    } cases[] = {
        {"AR", "asset", "debit", "none", "X1", "Trade", "receivables"},
        {"AR", "liability", "credit", "none", "X1", "Trade", needs_asset},
        {"deposits", "asset", "debit", "none", "X1", "Trade", needs_liability},
        {"Vendor-Advances", "asset", "debit", "none", "X1", "Trade", "vendor_advances"},
        {"receivable", "asset", "debit", "none", "X1", "Trade", "VALIDATION_FAILED at control_account_kind: "
                                                                "control_account_kind must be none, receivables, "
                                                                "payables, customer_deposits, or vendor_advances"},
        {std::nullopt, "asset", "debit", "none", " 1100 ", "Anything", "receivables"},
        {std::nullopt, "asset", "debit", "bank_asset", "1100", "Bank", on_statement},
        {"none", "asset", "debit", "bank_asset", "1100", "Bank", "none"},
        {std::nullopt, "liability", "credit", "none", "2105", "Customer Deposits", "customer_deposits"},
        {std::nullopt, "liability", "credit", "none", "2050", "Other", "customer_deposits"},
        {std::nullopt, "liability", "credit", "none", "2105", "Other", "none"},
        {std::nullopt, "asset", "debit", "none", "9", "ACCOUNTS-RECEIVABLE", "receivables"},
        {std::nullopt, "asset", "debit", "none", "9", "Accounts Receivable Trade", "none"},
        {std::nullopt, "liability", "credit", "none", "9", "Accounts Payable Inc.", "payables"},
        {std::nullopt, "asset", "debit", "none", "1305", "Prepaid", "vendor_advances"},
        {std::nullopt, "liability", "credit", "none", "1100", "Deferred", needs_asset},  // inferred, then refused
    };
    // Inference does not excuse an account from the checks: code 1100 on a liability is first read
    // as receivables and then refused for lacking an asset type and debit balance.
    for (const auto& c : cases) {
        EXPECT_EQ(kind_or_error([&] {
                      return resolve_control_account_kind(c.requested, c.type, c.normal_balance, c.statement_kind,
                                                          c.code, c.name);
                  }),
                  c.expected)
            << c.requested.value_or("<none>") << " " << c.code << " " << c.name;
    }
}

TEST(AccountStatementKindOfJson, DropsAStoredKindThatNoLongerFits) {
    // The stored account starts out consistent, so each later answer can be traced to the one or
    // two keys changed just before it.
    nlohmann::json account = {{"statement_account_kind", "bank_asset"}, {"type", "asset"},
                              {"normal_balance", "debit"}, {"report_category", "bank"}};
    EXPECT_EQ(account_statement_account_kind(account), "bank_asset");
    EXPECT_TRUE(is_statement_account(account));
    account["report_category"] = "inventory";
    // Reading a stored account gives "none" where resolving a requested bank_asset for the same
    // inventory category is refused with an error. The JSON still says bank_asset; only the answer
    // changes.
    EXPECT_EQ(account_statement_account_kind(account), "none");
    // The yes-or-no question agrees with the kind after this check, not with the raw stored value.
    EXPECT_FALSE(is_statement_account(account));
    // A stored "none" stays none even on a cash account; a missing kind is inferred.
    account["report_category"] = "cash";
    account["statement_account_kind"] = "none";
    EXPECT_EQ(account_statement_account_kind(account), "none");
    // Removing the key differs from storing "none": with no stored choice the cash category
    // decides again, and the same account becomes bank_asset.
    account.erase("statement_account_kind");
    EXPECT_EQ(account_statement_account_kind(account), "bank_asset");
}

}  // namespace
}  // namespace corvane
