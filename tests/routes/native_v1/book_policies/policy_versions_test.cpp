// Creating, listing and reading policy versions through the handlers.
#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/book_policies/policy_records.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;

// Starts without a policy in b1, unlike the update tests. Rows seeded with add_policy leave no
// audit trail, so whatever audit_actions returns was written by a handler.
class PolicyVersions : public testing::PolicyBookTest {
protected:
    Answer create(const json& body, const std::string& book = "b1") {
        return call(&create_policy, "POST", {{"book_id", book}}, body);
    }
    // Builds the smallest body that is accepted: the start date and two currencies. The
    // effective_to key is left out, not set to null, when the version is open-ended.
    static json version(const std::string& from, std::optional<std::string> to = std::nullopt) {
        json body = {{"effective_from", from}, {"functional_currency", "usd"}, {"presentation_currency", "usd"}};
        if (to) body["effective_to"] = *to;
        return body;
    }
    // An empty optional means the column is NULL, so the version is open-ended. An unknown id
    // fails the check on step and is not reported as an open end.
    std::optional<std::string> effective_to(const std::string& id) {
        auto query = db.conn->prepare("SELECT effective_to FROM book_policies WHERE id = ?1");
        query.bind(1, id);
        EXPECT_TRUE(query.step());
        return query.column_optional_text(0);
    }
    // Ordering by rowid gives the order of insertion, so a test can tell which of two rows written
    // by one request came first. An entry looks like "update:old".
    std::vector<std::string> audit_actions() {
        std::vector<std::string> actions;
        auto query = db.conn->prepare(
            "SELECT action || ':' || entity_id FROM audit_log WHERE entity_type = 'book_policy' ORDER BY rowid");
        while (query.step()) actions.push_back(query.column_text(0));
        return actions;
    }
};

TEST_F(PolicyVersions, FirstVersionIsOpenEndedWithDefaultsAndOneAuditRow) {
    // The fields are cleaned differently: the date, currencies and accounting basis lose their
    // outer spaces, while change_reason keeps them. A scale of 3.5 and a month of 12.0 are
    // floating-point JSON values, so they fall back to 2 and 1 and are not rounded or refused.
    Answer created = create({{"effective_from", " 2024-01-01 "},
                             {"functional_currency", " eur "},
                             {"presentation_currency", "usd"},
                             {"accounting_basis", " accrual "},
                             {"scale", 3.5},
                             {"fiscal_year_start_month", 12.0},
                             {"document_sequence_policy", {{"prefix", "JE"}}},
                             {"change_reason", "  keep as is "}});
    ASSERT_EQ(created.status, 201) << created;
    const json& policy = created.body;
    EXPECT_EQ(policy["effective_from"], "2024-01-01");
    EXPECT_EQ(policy["effective_to"], nullptr);
    EXPECT_EQ(policy["functional_currency"], "EUR");
    EXPECT_EQ(policy["presentation_currency"], "USD");
    EXPECT_EQ(policy["scale"], 2) << "a fractional scale counts as absent";
    EXPECT_EQ(policy["fiscal_year_start_month"], 1) << "12.0 is no JSON integer";
    EXPECT_EQ(policy["rounding_mode"], "half_up");
    EXPECT_EQ(policy["year_close_mode"], "closing_entries");
    EXPECT_EQ(policy["tax_mode"], "exclusive");
    EXPECT_EQ(policy["change_reason"], "  keep as is ");
    EXPECT_EQ(policy["document_sequence_policy"], (json{{"prefix", "JE"}}));
    // The id is generated, so the expected entry is built from the answer. Comparing the whole
    // list also shows that the first version closed no other one.
    EXPECT_EQ(audit_actions(), std::vector<std::string>{"create:" + policy["id"].get<std::string>()});

    // Read back, the free-form object is the stored compact text.
    Answer detail = call(&get_policy_detail, "GET", {{"book_id", "b1"}, {"policy_id", policy["id"]}});
    ASSERT_EQ(detail.status, 200) << detail;
    EXPECT_EQ(detail.body["document_sequence_policy"], R"({"prefix":"JE"})");
    // Only the one field that differs is replaced, so every other field must be equal in the
    // create answer and the later read.
    json expected = policy;
    expected["document_sequence_policy"] = R"({"prefix":"JE"})";
    EXPECT_EQ(detail.body, expected);
}

TEST_F(PolicyVersions, AnOpenSuccessorClosesTheVersionInEffectOnTheDayBefore) {
    struct Case {
        const char* successor_from;
        const char* closed_on;
    };
    // The closing date is the day before the successor starts: 2024-03-01 gives 29 February in a
    // leap year, 2025-03-01 gives 28 February, and 2024-01-01 crosses into 2023.
    for (const Case& c : {Case{"2024-03-01", "2024-02-29"}, Case{"2025-03-01", "2025-02-28"},
                          Case{"2024-01-01", "2023-12-31"}}) {
        SCOPED_TRACE(c.successor_from);
        // Without this the successor of the previous round would still be in effect and would be
        // closed instead of "old". The audit log is not cleared and keeps growing over the rounds.
        db.conn->exec("DELETE FROM book_policies");
        // The start lies before all three closing dates, so the shortened version still ends after
        // it begins.
        add_policy("old", "b1", "2023-06-01", std::nullopt);
        Answer created = create(version(c.successor_from));
        ASSERT_EQ(created.status, 201) << created;
        EXPECT_EQ(effective_to("old"), c.closed_on);
        EXPECT_EQ(created.body["effective_to"], nullptr);
    }
    // The closing is audited before the creation.
    const auto actions = audit_actions();
    // size() is unsigned, so with fewer than two entries the index size() - 2 would wrap around.
    // The assertion stops the test before that.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[actions.size() - 2], "update:old");
    // The successor's id is generated, so only the prefix is compared; rfind with position 0
    // matches at the start of the text alone.
    EXPECT_EQ(actions.back().rfind("create:", 0), 0u);
}

TEST_F(PolicyVersions, OverlapsAreRefusedAndLeaveNothingChanged) {
    // The two versions adjoin without a gap, 30 June then 1 July, and the second has no end.
    // Together they cover every day from 2024-01-01 on.
    add_policy("first", "b1", "2024-01-01", "2024-06-30");
    add_policy("second", "b1", "2024-07-01", std::nullopt);
    struct Case {
        const char* name;
        json body;
    };
    // A successor starting on 2024-07-01 would leave "second" ending the day before it begins. An
    // open range from 2023-01-01 runs over both versions. The closed range meets "first" in June
    // and "second" in July.
    const Case cases[] = {
        {"same start as the version in effect", version("2024-07-01")},
        {"open range before every version", version("2023-01-01")},
        // Closing "first" on 2024-02-29 is tried, then the open range meets "second".
        {"open range inside a closed version", version("2024-03-01")},
        {"closed range across a boundary", version("2024-06-01", "2024-07-15")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer refused = create(c.body);
        EXPECT_EQ(refused.status, 409) << refused;
        EXPECT_EQ(refused.code(), "POLICY_OVERLAP");
        EXPECT_EQ(refused.message(), "policy effective range overlaps an existing version");
    }
    // A closing that survived the refusal would show 2024-02-29 here.
    EXPECT_EQ(effective_to("first"), "2024-06-30") << "the tried closing is rolled back";
    EXPECT_EQ(effective_to("second"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_policies"), 2);
    // The update entry for the tried closing has to vanish together with it, so the audit row
    // belongs to the same transaction as the change.
    EXPECT_TRUE(audit_actions().empty());
}

TEST_F(PolicyVersions, AClosedVersionFitsIntoAGap) {
    add_policy("first", "b1", "2024-01-01", "2024-03-31");
    add_policy("third", "b1", "2024-07-01", std::nullopt);
    // Both ends of a range are inclusive, so 2024-04-01 to 2024-06-30 touches its neighbours of 31
    // March and 1 July without sharing a day with either.
    Answer created = create(version("2024-04-01", "2024-06-30"));
    ASSERT_EQ(created.status, 201) << created;
    EXPECT_EQ(effective_to("first"), "2024-03-31");
    // A version may start and end on the same day. This one lies on the day before "first" begins,
    // so it does not overlap.
    Answer one_day = create(version("2023-12-31", "2023-12-31"));
    EXPECT_EQ(one_day.status, 201) << one_day;
}

TEST_F(PolicyVersions, PayloadFieldsAreCheckedInOrder) {
    struct Case {
        json body;
        const char* field_path;
        const char* message;
    };
    const json base = version("2024-01-01");
    // Works on a copy of a valid body and changes one key, so the error reported can only come
    // from that key.
    auto with = [&](const char* key, json value) {
        json body = base;
        body[key] = std::move(value);
        return body;
    };
    // The empty object lacks the currencies too, yet effective_from is reported, so it is checked
    // before them. Numeric limits are tried just outside the range: -1 and 7 for scale, 0 and 13
    // for the month. Names are case-sensitive, so "Accrual" fails, and an empty string is a wrong
    // value, not an absent one. A currency of 978 counts as absent, and with no default it is
    // refused.
    const Case cases[] = {
        {json::object(), "effective_from", "effective_from is required"},
        {with("effective_from", 20240101), "effective_from", "effective_from is required"},
        {with("effective_from", "2024-1-01"), "effective_from", "invalid date"},
        {with("effective_to", "2023-12-31"), "effective_to", "effective_to must be on or after effective_from"},
        {with("accounting_basis", "Accrual"), "accounting_basis", "only accrual basis is supported in v1"},
        {with("accounting_basis", ""), "accounting_basis", "only accrual basis is supported in v1"},
        {with("scale", 7), "scale", "scale must be between 0 and 6"},
        {with("scale", -1), "scale", "scale must be between 0 and 6"},
        {with("rounding_mode", "half_even"), "rounding_mode", "only half_up is supported"},
        {with("fiscal_year_start_month", 13), "fiscal_year_start_month", "fiscal_year_start_month must be 1..12"},
        {with("fiscal_year_start_month", 0), "fiscal_year_start_month", "fiscal_year_start_month must be 1..12"},
        {with("year_close_mode", "rollforward"), "year_close_mode", "invalid year_close_mode"},
        {with("tax_mode", " "), "tax_mode", "invalid tax_mode"},
        {with("functional_currency", 978), "functional_currency", "functional_currency is required"},
        {with("presentation_currency", "  "), "presentation_currency", "presentation_currency is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        Answer refused = create(c.body);
        ASSERT_EQ(refused.status, 400) << refused;
        EXPECT_EQ(refused.body["error"]["details"][0]["field_path"], c.field_path);
        EXPECT_EQ(refused.message(), c.message);
    }
    // A value of another type counts as absent and takes the default.
    Answer lenient = create(with("scale", "3"));
    ASSERT_EQ(lenient.status, 201) << lenient;
    EXPECT_EQ(lenient.body["scale"], 2);
}

TEST_F(PolicyVersions, ListPagesByCreationAndDetailStaysInItsBook) {
    add_book("b2", "standard");
    // Creation order is the reverse of effective order: "early" takes effect in July but was
    // created in February, before "late". Sorting by effective date would put "late" first.
    add_policy("late", "b1", "2024-01-01", "2024-06-30", "2024-03-01T00:00:00.000Z");
    add_policy("early", "b1", "2024-07-01", std::nullopt, "2024-02-01T00:00:00.000Z");
    // Its default creation time, 2024-01-01, is earlier than both others, so it would lead the
    // page if the list were not limited to b1.
    add_policy("elsewhere", "b2", "2024-01-01", std::nullopt);
    Answer page = call(&list_policies, "GET", {{"book_id", "b1"}}, std::nullopt, testing::kOwnerSecret, {}, "limit=1");
    ASSERT_EQ(page.status, 200) << page;
    ASSERT_EQ(page.body["items"].size(), 1u);
    EXPECT_EQ(page.body["items"][0]["id"], "early");
    // The page holds one of the two versions of b1, so has_more must be true.
    EXPECT_TRUE(page.body["page"]["has_more"].get<bool>()) << page;

    // The policy exists, but under b2. The route answers as if it did not, so the id alone is not
    // enough to read it.
    Answer other_book = call(&get_policy_detail, "GET", {{"book_id", "b1"}, {"policy_id", "elsewhere"}});
    EXPECT_EQ(other_book.status, 404);
    EXPECT_EQ(other_book.message(), "policy not found");
    // An unknown book is an error, which keeps it apart from a known book whose list is empty.
    EXPECT_EQ(call(&list_policies, "GET", {{"book_id", "zz"}}).code(), "BOOK_NOT_FOUND");
}

TEST_F(PolicyVersions, CreatingNeedsTheAdminScope) {
    // The body is valid and the maker token may post, so the missing admin scope is the only
    // reason to refuse. The status is 400, with FORBIDDEN in the code.
    Answer refused = call(&create_policy, "POST", {{"book_id", "b1"}}, version("2024-01-01"), testing::kMakerSecret);
    EXPECT_EQ(refused.status, 400) << refused;
    EXPECT_EQ(refused.code(), "FORBIDDEN");
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_policies"), 0);
}

}  // namespace
}  // namespace corvane
