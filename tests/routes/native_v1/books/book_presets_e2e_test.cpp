// Presets and book replace over HTTP: catalog, application on create and by route, successor books.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using corvane::testing::post_created;
using corvane::testing::TestServer;
using nlohmann::json;
using corvane::testing::server;
using corvane::testing::owner;
using corvane::testing::create_company;
using corvane::testing::create_book;
using corvane::testing::create_token;

namespace {

// The company is created on the first call and shared by later tests in the same process, so each
// test needs book codes of its own. Fields in extra are merged last and override the defaults.
json new_book(const std::string& code, const json& extra = json::object()) {
    static const json company = create_company({{"name", "Preset Co"}});
    json payload = {{"company_id", company["id"]}, {"name", "Book " + code}, {"code", code}};
    payload.update(extra);
    return create_book(payload);
}

// The status check is not fatal, so the body is returned even when the status is unexpected. The
// preset name is sent as given; trimming and alias lookup are left to the server.
json apply_preset(const std::string& book_id, const std::string& preset, int status = 200) {
    ClientResponse response =
        call("POST", "/v1/books/" + book_id + "/presets:apply", owner(), json{{"preset_id", preset}}.dump());
    EXPECT_EQ(response.status, status) << response.body;
    return body_of(response);
}

// Reads a single page of up to 200 accounts, which is ample for the few that presets create.
json account_codes(const std::string& book_id) {
    ClientResponse response = call("GET", "/v1/books/" + book_id + "/accounts?limit=200", owner());
    EXPECT_EQ(response.status, 200) << response.body;
    json codes = json::array();
    // The body is kept in a named variable because iterating over a member of a temporary would
    // leave the loop with a dangling reference in C++ before C++23.
    const json page = body_of(response);
    for (const json& account : page["items"]) codes.push_back(account["code"]);
    return codes;
}

}  // namespace

TEST(BookPresetRoutes, CatalogListsFourPresetsInOrder) {
    ClientResponse response = call("GET", "/v1/book-presets", owner());
    ASSERT_EQ(response.status, 200) << response.body;
    const json items = body_of(response)["items"];
    // The size is asserted first, since the indexes below, up to 3, are read from a const json and
    // must exist.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["id"], "generic_smb");
    EXPECT_EQ(items[3]["id"], "lodging_summary");
    EXPECT_EQ(items[1]["label"], "E-commerce / Platform");
    EXPECT_EQ(items[0]["accounts"].size(), 6u);

    // The catalog needs a valid token although it belongs to no book. A bad token is answered with
    // 400, not 401.
    expect_error(call("GET", "/v1/book-presets", "not-a-token"), 400, "UNAUTHORIZED", "invalid API token");
}

TEST(BookPresetRoutes, BookCreatedWithPresetThenSecondPresetReusesSharedDimension) {
    // The name is an alias with odd case and spaces; the server trims it, ignores case and stores
    // the full id ecommerce_platform.
    const json book = new_book("PRE-1", {{"preset_id", " E-Commerce "}});
    ASSERT_EQ(book["applied_presets"].size(), 1u) << book.dump();
    const json first = book["applied_presets"][0];
    EXPECT_EQ(first["preset_id"], "ecommerce_platform");
    // The source tells how a preset got onto the book: book.create here, manual through the route,
    // and book.replace for a successor.
    EXPECT_EQ(first["apply_source"], "book.create");
    EXPECT_EQ(first["status"], "applied");
    EXPECT_EQ(first["created_account_codes"], json::array({"1090", "5088", "5092"}));
    EXPECT_EQ(first["created_dimension_codes"], json::array({"CHANNEL", "BRAND"}));
    EXPECT_EQ(first["reused_account_codes"], json::array());
    EXPECT_EQ(first["report_views"][0]["id"], "pl-by-channel");

    const std::string book_id = book["id"];
    // Both presets want the CHANNEL dimension. The first one already created it, so the second
    // lists it as reused and creates only STORE and REVENUECTR.
    const json result = apply_preset(book_id, "restaurant");
    const json application = result["application"];
    EXPECT_EQ(application["apply_source"], "manual");
    EXPECT_EQ(application["reused_dimension_codes"], json::array({"CHANNEL"}));
    EXPECT_EQ(application["created_dimension_codes"], json::array({"STORE", "REVENUECTR"}));
    EXPECT_EQ(application["created_account_codes"], json::array({"1410", "2096", "2097", "5078", "5080", "5105"}));
    ASSERT_EQ(result["book"]["applied_presets"].size(), 2u);
    EXPECT_EQ(result["book"]["applied_presets"][1]["preset_id"], "restaurant_summary");

    // A second application creates nothing and keeps the row.
    const json again = apply_preset(book_id, "ECOMMERCE")["application"];
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["created_account_codes"], json::array());
    // The same three accounts that were listed as created the first time are now listed as reused:
    // the lists describe the latest run, while the id stays that of the first application.
    EXPECT_EQ(again["reused_account_codes"], json::array({"1090", "5088", "5092"}));
    EXPECT_EQ(again["reused_dimension_codes"], json::array({"CHANNEL", "BRAND"}));
    // Equal times show that the repeated run did not move the row's updated_at.
    EXPECT_EQ(again["created_at"], again["updated_at"]);

    const json codes = account_codes(book_id);
    // Three accounts from the first preset and six from the second make nine. The repeated run
    // adds none, and the book held none before its preset.
    EXPECT_EQ(codes.size(), 9u) << codes.dump();
}

TEST(BookPresetRoutes, RefusalsOfApplyAndCreate) {
    const json book = new_book("PRE-2");
    // A book without a preset has an empty array, so a client need not handle a missing key.
    EXPECT_EQ(book["applied_presets"], json::array());
    const std::string message =
        "preset_id must be generic_smb, ecommerce_platform, restaurant_summary, or lodging_summary";
    // The text describes lodging but is not an accepted alias; matching goes by a fixed set of
    // names, and the error lists the full ids.
    expect_error(call("POST", "/v1/books/" + book["id"].get<std::string>() + "/presets:apply", owner(),
                      json{{"preset_id", "short-term rental"}}.dump()),
                 400, "VALIDATION_FAILED", message, "preset_id");
    // A missing preset_id gets a message of its own, different from that for an unknown name.
    expect_error(call("POST", "/v1/books/" + book["id"].get<std::string>() + "/presets:apply", owner(), "{}"), 400,
                 "VALIDATION_FAILED", "preset_id is required", "preset_id");
    expect_error(call("POST", "/v1/books/nope/presets:apply", owner(), json{{"preset_id", "smb"}}.dump()), 404,
                 "BOOK_NOT_FOUND", "book not found");
    // An unknown preset on create leaves no book behind.
    static const json company = create_company({{"name", "Refusal Co"}});
    expect_error(
        call("POST", "/v1/books", owner(),
             json{{"company_id", company["id"]}, {"name", "X"}, {"code", "PRE-X"}, {"preset_id", "pos"}}.dump()),
        400, "VALIDATION_FAILED", message, "preset_id");
    // Uses the same company and code again. Had the refused request stored its book, PRE-X would
    // already be taken and this create would fail.
    const json again = create_book({{"company_id", company["id"]}, {"name", "X"}, {"code", "PRE-X"}});
    EXPECT_EQ(again["code"], "PRE-X");
}

TEST(BookReplaceRoute, SuccessorGetsProfilePresetsAndSourceIsArchived) {
    // City and usage scenario are set only on the source, so finding them on the successor later
    // shows that the profile was carried over.
    const json source = new_book("REP-1", {{"preset_id", "lodging"}, {"city", "Lyon"}, {"usage_scenario", "solo"}});
    const std::string source_id = source["id"];

    // The suffix is matched by exact case, so ":Replace" is rejected as a malformed target before
    // any book is looked up.
    expect_error(call("POST", "/v1/books/" + source_id + ":Replace", owner(), "{}"), 400, "VALIDATION_FAILED",
                 "POST book route requires :replace suffix", "book_target");
    // With nothing before the suffix the book id is empty, which is answered like an unknown book.
    expect_error(call("POST", "/v1/books/:replace", owner(), json{{"code", "X"}, {"name", "Y"}}.dump()), 404,
                 "BOOK_NOT_FOUND", "book not found");
    // The code is put in upper case before the comparison, so "rep-1" collides with the source's
    // own REP-1. The name is missing as well, yet the conflict is reported, so the code is checked
    // first.
    expect_error(call("POST", "/v1/books/" + source_id + ":replace", owner(), json{{"code", "rep-1"}}.dump()), 409,
                 "BOOK_CODE_EXISTS", "book code already exists");
    // With a free code the check moves on to the name. These refusals must leave the source
    // active, or the replacement below would be refused.
    expect_error(call("POST", "/v1/books/" + source_id + ":replace", owner(), json{{"code", "rep-2"}}.dump()), 400,
                 "VALIDATION_FAILED", "name is required", "name");

    // Code and name arrive with spaces around them; the code is trimmed and put in upper case,
    // while the name is only trimmed.
    ClientResponse replaced = call("POST", "/v1/books/" + source_id + ":replace", owner(),
                                   json{{"code", "  rep-2 "}, {"name", " Fresh "}, {"copy_policy", "false"}}.dump());
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const json result = body_of(replaced);
    EXPECT_EQ(result["archived_book"]["status"], "archived");
    const json successor = result["replacement_book"];
    EXPECT_EQ(successor["code"], "REP-2");
    EXPECT_EQ(successor["name"], "Fresh");
    EXPECT_EQ(successor["status"], "active");
    EXPECT_EQ(successor["city"], "Lyon");
    EXPECT_EQ(successor["usage_scenario"], "solo");
    EXPECT_EQ(successor["company_id"], source["company_id"]);
    // One time is used for creating the successor and archiving the source, so the two can be
    // matched exactly.
    EXPECT_EQ(successor["created_at"], result["archived_book"]["updated_at"]);
    // The link back to the source is not part of the answer; the audit row checked below is where
    // it can be found.
    EXPECT_FALSE(successor.contains("replaced_book_id"));
    // No policy or fiscal year was posted for this source, and both flags report that none was
    // copied.
    EXPECT_EQ(result["copied_policy"], false);
    EXPECT_EQ(result["copied_fiscal_year"], false);
    ASSERT_EQ(successor["applied_presets"].size(), 1u);
    // The source's preset is applied afresh to the successor, which gets its own application row
    // and its own accounts.
    EXPECT_EQ(successor["applied_presets"][0]["preset_id"], "lodging_summary");
    EXPECT_EQ(successor["applied_presets"][0]["apply_source"], "book.replace");
    EXPECT_EQ(account_codes(successor["id"]).size(), 6u);

    // Code and name are valid and unused, so the archived state is the only reason left for the
    // 409.
    expect_error(
        call("POST", "/v1/books/" + source_id + ":replace", owner(), json{{"code", "REP-3"}, {"name", "Again"}}.dump()),
        409, "BOOK_REPLACE_SOURCE_ARCHIVED",
        "archived books are already read-only; create a new book instead of replacing this source");

    ClientResponse audit =
        call("GET", "/v1/books/" + successor["id"].get<std::string>() + "/audit-log?limit=50", owner());
    ASSERT_EQ(audit.status, 200) << audit.body;
    bool saw_create = false;
    const json rows = body_of(audit)["items"];
    // The log holds other entries beside the creation, so the row is searched for and not expected
    // at a fixed position.
    for (const json& row : rows)
        if (row["entity_type"] == "book" && row["action"] == "create") {
            saw_create = true;
            // Searching the dumped text works whether after_json comes back as a string or as an
            // object.
            EXPECT_NE(row["after_json"].dump().find(source_id), std::string::npos) << row.dump();
        }
    // Without this flag the test would pass even if the log held no create row, because the check
    // inside the loop would never run.
    EXPECT_TRUE(saw_create);
}

TEST(BookReplaceRoute, CopiesNewestPolicyAndLatestFiscalYearWithOpenPeriods) {
    const std::string source_id = new_book("REP-10")["id"];
    const std::string base = "/v1/books/" + source_id;
    // The order matters: the open version from 2024 closes the one from 2023 on 2023-12-31. Posted
    // the other way round, the open range from 2023 would run into the later version and be
    // refused.
    for (const char* from : {"2023-01-01", "2024-01-01"}) {
        ClientResponse policy = call(
            "POST", base + "/policies", owner(),
            json{{"effective_from", from}, {"functional_currency", "EUR"}, {"presentation_currency", "EUR"}}.dump());
        ASSERT_EQ(policy.status, 201) << policy.body;
    }
    // Two years are needed to tell a copy of the latest from a copy of everything.
    for (const char* year_text : {"2023", "2024"}) {
        const std::string year_number = year_text;
        ClientResponse year =
            call("POST", base + "/fiscal-years", owner(),
                 json{{"start_date", year_number + "-01-01"}, {"end_date", year_number + "-12-31"}}.dump());
        ASSERT_EQ(year.status, 201) << year.body;
    }

    // The body does not mention copy_policy, so this also fixes the default: policy and fiscal
    // year are copied unless the caller declines.
    ClientResponse replaced =
        call("POST", base + ":replace", owner(), json{{"code", "REP-11"}, {"name", "Successor"}}.dump());
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const json result = body_of(replaced);
    EXPECT_EQ(result["copied_policy"], true);
    EXPECT_EQ(result["copied_fiscal_year"], true);
    const std::string successor = "/v1/books/" + result["replacement_book"]["id"].get<std::string>();

    ClientResponse policies = call("GET", successor + "/policies", owner());
    ASSERT_EQ(policies.status, 200) << policies.body;
    const json policy_items = body_of(policies)["items"];
    // The source has two versions and the successor only one, so the history stays behind with the
    // archived book.
    ASSERT_EQ(policy_items.size(), 1u) << policies.body;
    EXPECT_EQ(policy_items[0]["effective_from"], "2024-01-01");
    EXPECT_EQ(policy_items[0]["functional_currency"], "EUR");

    ClientResponse periods = call("GET", successor + "/periods?limit=100", owner());
    ASSERT_EQ(periods.status, 200) << periods.body;
    const json period_items = body_of(periods)["items"];
    // A limit of 100 leaves room for both years, so 24 periods would show up if 2023 had been
    // copied too. Twelve, running from January to December 2024, mean the latest year alone.
    ASSERT_EQ(period_items.size(), 12u) << periods.body;
    EXPECT_EQ(period_items[0]["start_date"], "2024-01-01");
    EXPECT_EQ(period_items[11]["end_date"], "2024-12-31");
    for (const json& period : period_items) EXPECT_EQ(period["status"], "open");
}
