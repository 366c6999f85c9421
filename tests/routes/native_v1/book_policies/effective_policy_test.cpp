#include "routes/native_v1/book_policies/effective_policy.h"

#include <gtest/gtest.h>

#include "routes/handlers.h"
#include "routes/native_v1/book_policies/policy_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::outcome;

// b1: a closed version, then an open successor. b2: no version. b3: two versions that
// overlap (rows that never passed the range check). b4: one closed version only.
class EffectivePolicyLookup : public testing::PolicyBookTest {
protected:
    EffectivePolicyLookup() {
        add_book("b2", "standard");
        add_book("b3", "standard");
        add_book("b4", "standard");
        add_policy("v1", "b1", "2024-01-01", "2024-06-30");
        add_policy("v2", "b1", "2024-07-01", std::nullopt, "2024-02-01T00:00:00.000Z", "EUR");
        add_policy("v3", "b3", "2024-01-01", "2024-12-31");
        add_policy("v4", "b3", "2024-06-01", std::nullopt);
        add_policy("v5", "b4", "2024-01-01", "2024-03-31");
    }
};

TEST_F(EffectivePolicyLookup, ExactlyOneVersionMustCoverTheDate) {
    struct Case {
        const char* book;
        const char* date;
        const char* expected;  // a version id, or the error outcome
    };
    const Case cases[] = {
        {"b1", "2024-01-01", "v1"},  // first day of a version
        {"b1", "2024-06-30", "v1"},  // last day of a closed version
        {"b1", "2024-07-01", "v2"},  // first day of the successor
        {"b1", "2999-12-31", "v2"},  // open-ended
        {"b1", "2023-12-31", "404 POLICY_NOT_FOUND: no active policy for that date"},
        {"b2", "2024-05-05", "404 POLICY_NOT_FOUND: no active policy for that date"},
        {"b3", "2024-05-31", "v3"},  // covered by one of the overlapping pair only
        {"b3", "2024-06-01", "409 POLICY_AMBIGUOUS: multiple policies match that date"},
        {"b3", "2024-12-31", "409 POLICY_AMBIGUOUS: multiple policies match that date"},
        {"b3", "2025-01-01", "v4"},
        {"b4", "2024-04-01", "404 POLICY_NOT_FOUND: no active policy for that date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.book) + " on " + c.date);
        std::string found;
        const std::string result = outcome([&] { found = effective_policy_info(*db.conn, c.book, c.date).id; });
        EXPECT_EQ(result == "ok" ? found : result, c.expected);
        // The object form agrees with the compact one.
        std::string json_found;
        const std::string json_result =
            outcome([&] { json_found = get_effective_policy_json(*db.conn, c.book, c.date)["id"]; });
        EXPECT_EQ(json_result == "ok" ? json_found : json_result, c.expected);
    }
}

TEST_F(EffectivePolicyLookup, PolicyInfoCarriesTheVersionFacts) {
    const PolicyInfo info = effective_policy_info(*db.conn, "b1", "2024-08-01");
    EXPECT_EQ(info.id, "v2");
    EXPECT_EQ(info.scale, 2u);
    EXPECT_EQ(info.functional_currency, "EUR");
    EXPECT_EQ(info.tax_mode, "exclusive");
}

TEST_F(EffectivePolicyLookup, FindReturnsNothingForAGapButStillRefusesAmbiguity) {
    EXPECT_EQ(find_effective_policy_json(*db.conn, "b1", "2023-01-01"), std::nullopt);
    EXPECT_EQ(find_effective_policy_json(*db.conn, "b1", "2024-03-03").value()["id"], "v1");
    EXPECT_EQ(outcome([&] { find_effective_policy_json(*db.conn, "b3", "2024-07-01"); }),
              "409 POLICY_AMBIGUOUS: multiple policies match that date");
}

TEST_F(EffectivePolicyLookup, AScaleThatIsNoIntegerIsADatabaseError) {
    db.conn->exec("UPDATE book_policies SET scale = 'two' WHERE id = 'v1'");
    const std::string result = outcome([&] { effective_policy_info(*db.conn, "b1", "2024-03-03"); });
    EXPECT_EQ(result.rfind("500 INTERNAL_ERROR: database error: ", 0), 0u) << result;
}

TEST_F(EffectivePolicyLookup, ReadRouteChecksTheBookBeforeTheDateShape) {
    auto get = [&](const std::string& book, const std::string& query) {
        return call(&effective_policy, "GET", {{"book_id", book}}, std::nullopt, testing::kOwnerSecret, {}, query);
    };
    testing::Answer found = get("b1", "as_of=2024-07-01&other=1");
    ASSERT_EQ(found.status, 200) << found;
    EXPECT_EQ(found.body["id"], "v2");
    EXPECT_EQ(found.body["effective_to"], nullptr);

    testing::Answer bad_date = get("b1", "as_of=2024-1-5");
    EXPECT_EQ(bad_date.status, 400) << bad_date;
    EXPECT_EQ(bad_date.body["error"]["details"][0]["field_path"], "as_of");

    EXPECT_EQ(get("nope", "as_of=2024-1-5").code(), "BOOK_NOT_FOUND");
    EXPECT_EQ(get("b2", "as_of=2024-01-01").code(), "POLICY_NOT_FOUND");

    // The query reader of the HTTP layer refuses a missing date in plain text.
    EXPECT_THROW(get("b1", ""), HttpRejection);
}

}  // namespace
}  // namespace corvane
