// The pure decisions of cash application: a cash document's status, and the workspace's
// preview and open amounts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/cash_application/apply_workspace.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace cash_application_support_test {

using nlohmann::json;

// A named status wins over the amounts after trimming and lowering, so VOID holds although 0.00 of
// 100.00 would give applied; a blank one counts as not named. Otherwise zero unapplied means
// applied, which also settles 0.00 of 0.00, an unapplied amount at or above the total means
// unapplied, and the rest is partial, even -1.00.
TEST(CashApplicationStatus, FollowsTheAmountsUnlessOneIsNamed) {
    struct Case {
        std::string total, unapplied;
        std::optional<std::string> named;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"100.00", "100.00", std::nullopt, "unapplied"}, {"100.00", "40.00", std::nullopt, "partial"},
        {"100.00", "0.00", std::nullopt, "applied"},     {"100.00", "120.00", std::nullopt, "unapplied"},
        {"0.00", "0.00", std::nullopt, "applied"},       {"100.00", "-1.00", std::nullopt, "partial"},
        {"100.00", "100.00", " Partial ", "partial"},    {"100.00", "0", "  ", "applied"},
        {"100.00", "0.00", "VOID", "void"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total + " / " + c.unapplied);
        EXPECT_EQ(derive_cash_application_status(dec(c.total), dec(c.unapplied), c.named, "status"), c.expected);
    }
    try {
        // A name outside the known statuses throws; it does not fall back to the amounts.
        derive_cash_application_status(dec("1"), dec("1"), std::string("cancelled"), "status");
        ADD_FAILURE() << "a cancelled status was accepted";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.message(), "invalid status");
    }
}

// Reduces items to their ids so that order and length can be compared at once; an item without an
// id shows up as a question mark.
std::vector<std::string> ids(const std::vector<json>& items) {
    std::vector<std::string> out;
    for (const json& item : items) out.push_back(item.value("id", "?"));
    return out;
}

// The move comes before the cut, so e, fifth of five, survives a limit of 4 and pushes out d. The
// others keep their order, and an unknown id changes nothing.
TEST(WorkspacePreview, MovesTheChosenItemFirstThenCuts) {
    const std::vector<json> items = {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}, {{"id", "d"}}, {{"id", "e"}}};
    EXPECT_EQ(ids(preview_workspace_items(items, std::nullopt, 4)), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids(preview_workspace_items(items, std::string("e"), 4)), (std::vector<std::string>{"e", "a", "b", "c"}));
    EXPECT_EQ(ids(preview_workspace_items(items, std::string("c"), 4)), (std::vector<std::string>{"c", "a", "b", "d"}));
    EXPECT_EQ(ids(preview_workspace_items(items, std::string("zz"), 2)), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(preview_workspace_items({}, std::string("a"), 4).empty());
}

// A blank or null gross amount falls through to amount_due, and a document with neither is open
// for 0. Text that is no number throws instead of counting as 0.
TEST(WorkspaceOpenAmount, ReadsTheGrossDueBeforeTheDue) {
    struct Case {
        json document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"gross_amount_due", "126.00"}, {"amount_due", "120.00"}}, "126.00"},
        {{{"gross_amount_due", "  "}, {"amount_due", "120.00"}}, "120.00"},
        {{{"gross_amount_due", nullptr}, {"amount_due", "7.5"}}, "7.5"},
        {json::object(), "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(workspace_open_amount(c.document), dec(c.expected)) << c.document.dump();
    EXPECT_THROW(workspace_open_amount({{"amount_due", "ten"}}), ApiError);
}

}  // namespace cash_application_support_test
}  // namespace corvane::testing
