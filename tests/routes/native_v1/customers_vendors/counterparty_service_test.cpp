/*
 * Checks, on a seeded database, how a customer or vendor completes a document payload, whether a
 * party is found in a given book, and whether the tables listed for a party merge match the
 * schema. The fixture writes dimensions and accounts first, then parties that name them by id, and
 * the first two tests call the service on that connection. Successes and refusals are flattened to
 * one string, so one table of cases can hold both. The last test runs no merge: it compares the
 * service's own table list with the foreign keys SQLite reports.
 */
#include "routes/native_v1/customers_vendors/counterparty_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "routes/native_v1/chart_of_accounts/dimension_fixture.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;

// "ok: <result>", or the error outcome.
template <typename Call>
std::string result_of(Call&& call) {
    // Stays null when the call throws, and is then ignored because the outcome text is returned
    // instead.
    json result;
    const std::string outcome = testing_support::outcome_of([&] { result = call(); });
    // nlohmann::json keeps object keys sorted, so dump() gives the same text whatever order the
    // expected objects below list their keys in.
    return outcome == "ok" ? "ok: " + result.dump() : outcome;
}

// Stored default links as a party keeps them; they are handed on without a second check.
const json kStoredLinks = json::parse(R"([{"dimension_id":"d1","dimension_value_id":"v1","dimension_code":"PROJ"},
                                          {"dimension_id":"d2","dimension_value_id":"v2","dimension_code":"DEPT"}])");

// The leading :: matters: inside corvane, a plain testing means corvane::testing, the home of
// DimensionBook. TEST_F derives each test from this class, so the protected base still leaves
// conn() within reach of the test bodies.
class CounterpartyDefaults : public ::testing::Test, protected testing::DimensionBook {
protected:
    // Both bases are built before this body runs, so conn() is ready here. d1 gets two values on
    // purpose: v1 is the stored default, v1b the explicit choice that has to replace it.
    CounterpartyDefaults() {
        dimension("d1", "PROJ");
        dimension("d2", "DEPT");
        value("v1", "d1", "P1");
        value("v1b", "d1", "P2");
        value("v2", "d2", "D1");
        // The four accounts are all different, two per side, so a default read from the wrong
        // column or the wrong party table shows up in the result.
        conn().exec(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, updated_at)
            VALUES ('ar', 'b1', '1100', 'Receivables', 'asset', 'debit', 'current_asset', 't', 't'),
                   ('ap', 'b1', '2000', 'Payables', 'liability', 'credit', 'current_liability', 't', 't'),
                   ('deposits', 'b1', '2105', 'Deposits', 'liability', 'credit', 'current_liability', 't', 't'),
                   ('advances', 'b1', '1305', 'Advances', 'asset', 'debit', 'current_asset', 't', 't');)");
        party("customers", "default_ar_account_id", "c-def", "ar", "deposits", kStoredLinks.dump());
        // This party exists but has nothing to hand over, which separates "no defaults" from "no
        // such party".
        party("customers", "default_ar_account_id", "c-bare", std::nullopt, std::nullopt, "[]");
        party("vendors", "default_ap_account_id", "v-def", "ap", "advances", kStoredLinks.dump());
    }

    // SQL parameters stand only for values, so the table and the control column, which differ
    // between customers and vendors, are joined into the text and the rest is bound. ?1 appears
    // three times, making the id the code and the name as well.
    void party(const std::string& table, const std::string& control, const std::string& id,
               const std::optional<std::string>& control_account, const std::optional<std::string>& unapplied,
               const std::string& links, const std::string& status = "active") {
        conn()
            .prepare("INSERT INTO " + table + " (id, book_id, code, name, " + control +
                     ", default_unapplied_account_id, default_dimensions_json, status, created_at, updated_at) "
                     "VALUES (?1, 'b1', ?1, ?1, ?2, ?3, ?4, ?5, 't', 't')")
            .bind_all(id, control_account, unapplied, links, status)
            .run();
    }
};

// An explicit link comes back completed with codes and names, six keys in all, while a stored
// default keeps its three. A merged list can therefore hold entries of both shapes.
json enriched_p2() {
    return {{"dimension_id", "d1"},         {"dimension_code", "PROJ"},         {"dimension_name", "PROJ name"},
            {"dimension_value_id", "v1b"}, {"dimension_value_code", "P2"}, {"dimension_value_name", "P2 name"}};
}

// Defaults are filled key by key, so sending one account does not hold back the others. The party
// id is trimmed for the lookup only: " c-def " finds c-def but returns with its blanks. A blank
// id, an array payload and the other party's key all count as a missing id, while an id found only
// among vendors gives a customer 404.
TEST_F(CounterpartyDefaults, PayloadKeysTheClientSentWinOverThePartysDefaults) {
    struct Case {
        PartyKind kind;
        json payload;
        std::string expected;
    };
    const std::vector<Case> cases{
        // A present key keeps its value, null and "" included.
        {PartyKind::customer, {{"customer_id", "c-def"}, {"ar_account_id", nullptr}},
         "ok: " + json{{"customer_id", "c-def"},
                       {"ar_account_id", nullptr},
                       {"unapplied_account_id", "deposits"},
                       {"dimensions", kStoredLinks}}
                      .dump()},
        {PartyKind::customer, {{"customer_id", "c-def"}, {"ar_account_id", ""}, {"unapplied_account_id", "x"}},
         "ok: " + json{{"customer_id", "c-def"},
                       {"ar_account_id", ""},
                       {"unapplied_account_id", "x"},
                       {"dimensions", kStoredLinks}}
                      .dump()},
        // An explicit link of D1 comes first and pushes out the default of D1; D2's default follows.
        {PartyKind::customer,
         {{"customer_id", " c-def "}, {"dimensions", json::array({{{"dimension_id", "d1"}, {"dimension_value_id", "v1b"}}})}},
         "ok: " + json{{"customer_id", " c-def "},
                       {"ar_account_id", "ar"},
                       {"unapplied_account_id", "deposits"},
                       {"dimensions", json::array({enriched_p2(), kStoredLinks[1]})}}
                      .dump()},
        // Without defaults: an empty list becomes null, no list stays absent.
        {PartyKind::customer, {{"customer_id", "c-bare"}, {"dimensions", json::array()}},
         "ok: " + json{{"customer_id", "c-bare"}, {"dimensions", nullptr}}.dump()},
        {PartyKind::customer, {{"customer_id", "c-bare"}, {"memo", "kept"}},
         "ok: " + json{{"customer_id", "c-bare"}, {"memo", "kept"}}.dump()},
        // A vendor fills its own control key and never the receivables one.
        {PartyKind::vendor, {{"vendor_id", "v-def"}},
         "ok: " + json{{"vendor_id", "v-def"},
                       {"ap_account_id", "ap"},
                       {"unapplied_account_id", "advances"},
                       {"dimensions", kStoredLinks}}
                      .dump()},
        {PartyKind::customer, {{"customer_id", "  "}},
         "400 VALIDATION_FAILED: customer_id is required at customer_id"},
        {PartyKind::customer, json::array({"c-def"}), "400 VALIDATION_FAILED: customer_id is required at customer_id"},
        {PartyKind::vendor, {{"customer_id", "c-def"}}, "400 VALIDATION_FAILED: vendor_id is required at vendor_id"},
        {PartyKind::customer, {{"customer_id", "v-def"}}, "404 CUSTOMER_NOT_FOUND: customer not found"},
        {PartyKind::customer, {{"customer_id", "c-def"}, {"dimensions", "d1"}},
         "400 VALIDATION_FAILED: must be an array at dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // The defaults belong in the returned value alone. The copy lets the last check prove that
        // the caller's payload is the same after the call, on refusals too.
        const json original = c.payload;
        EXPECT_EQ(result_of([&] {
                      return c.kind == PartyKind::customer ? customer_payload_with_defaults(conn(), "b1", c.payload)
                                                           : vendor_payload_with_defaults(conn(), "b1", c.payload);
                  }),
                  c.expected);
        EXPECT_EQ(c.payload, original);
    }
}

// Existence depends on three things together: the party's kind, its book and its id. Status plays
// no part, so an archived customer still passes.
TEST_F(CounterpartyDefaults, PartyExistsInItsOwnBookWhateverItsStatus) {
    party("customers", "default_ar_account_id", "c-archived", std::nullopt, std::nullopt, "[]", "archived");
    EXPECT_NO_THROW(ensure_party_exists(conn(), PartyKind::customer, "b1", "c-archived"));
    EXPECT_NO_THROW(ensure_party_exists(conn(), PartyKind::vendor, "b1", "v-def"));
    // Each row breaks one condition: the right id in another book, a vendor id asked for as a
    // customer, and the reverse.
    const std::vector<std::tuple<PartyKind, std::string, std::string, std::string>> refusals{
        {PartyKind::customer, "b2", "c-def", "404 CUSTOMER_NOT_FOUND: related party not found"},
        {PartyKind::customer, "b1", "v-def", "404 CUSTOMER_NOT_FOUND: related party not found"},
        {PartyKind::vendor, "b1", "c-def", "404 VENDOR_NOT_FOUND: related party not found"},
    };
    for (const auto& [kind, book, id, expected] : refusals) {
        // The checked function yields nothing, so the lambda returns an empty json. A wrongly
        // accepted party would then read "ok: null" and differ from the expected 404.
        EXPECT_EQ(result_of([&] {
                      ensure_party_exists(conn(), kind, book, id);
                      return json();
                  }),
                  expected);
    }
}

// The merge moves the rows of every table whose foreign key names the party; a table the
// schema adds later and the kind's list misses would make the merge's delete fail.
TEST_F(CounterpartyDefaults, MergeMovesEveryTableWhoseForeignKeyNamesTheParty) {
    for (PartyKind party_kind : {PartyKind::customer, PartyKind::vendor}) {
        const CounterpartyKind& kind = counterparty_kind(party_kind);
        SCOPED_TRACE(std::string(kind.table));
        std::set<std::string> referencing;
        auto references = conn().prepare(R"(
            SELECT m.name, f."from", f."to" FROM sqlite_master m, pragma_foreign_key_list(m.name) f
            WHERE m.type = 'table' AND f."table" = ?1)");
        references.bind(1, kind.table);
        while (references.step()) {
            referencing.insert(references.column_text(0));
            // The kind has a single key name for all its tables, so a table that points to the
            // party through a differently named column fails here, even if it is listed.
            EXPECT_EQ(references.column_text(1), kind.party_id_key) << references.column_text(0);
            EXPECT_EQ(references.column_text(2), "id") << references.column_text(0);
        }
        std::set<std::string> moved;
        for (const PartyDocumentTable& documents : kind.documents) moved.insert(std::string(documents.table));
        // Equality works both ways: it catches a referencing table that the list lacks and a
        // listed table that has no foreign key to the party.
        EXPECT_EQ(moved, referencing);
    }
}

}  // namespace
}  // namespace corvane
