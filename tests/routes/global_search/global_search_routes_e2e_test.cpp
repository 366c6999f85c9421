// The search box and its index seen from outside: what a book's records and the workspace
// answer, their display rows, and the rebuild.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// The query is appended as it stands, so callers percent-encode blanks and signs themselves.
// Passing an empty token overrides the owner default.
ClientResponse search(const std::string& query, const std::string& token = owner()) {
    return call_json("GET", "/api/search?" + query, token);
}

// A fatal assertion cannot be used in a function that returns a value, so a failed search is
// recorded and an empty array returned. Callers that index the result should check that it is not
// empty first.
json search_items(const std::string& query) {
    const ClientResponse answer = search(query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? body_of(answer)["items"] : json::array();
}

// Needs a non-empty status that begins with a lowercase ASCII letter: for 's' the sum is 115 - 97
// + 65 = 83, which is 'S'. The parameter is a copy, so the caller's value stays as it was.
std::string label_of(std::string status) {
    status[0] = static_cast<char>(status[0] - 'a' + 'A');
    return status;
}

TEST(GlobalSearchRoutesE2E, InvoicesAndCustomersAreFoundInTheirBookAndOnlyWorkspaceRowsWithout) {
    const SubledgerBook book;
    // Drops the ten characters of "/v1/books/" and leaves the bare id.
    const std::string book_id = book.base.substr(10);
    // The blanks around the address are deliberate: the customer's subtitle further down must show
    // it without them.
    const json customer = post_created(book.base + "/customers", owner(),
                                       {{"name", "Ptarmigan Lofts"}, {"email", " lofts@example.com "}});
    const json invoice = book.ok("/invoices", {{"customer_id", customer["id"]},
                                               {"issue_date", kSubledgerDay},
                                               {"due_date", "2026-04-30"},
                                               {"currency", "USD"},
                                               {"description", "Quarterly harbour survey"},
                                               {"lines", json::array({{{"description", "Survey"},
                                                                       {"amount_total", "80.00"}}})}});
    const std::string number = invoice["invoice_number"];

    const json expected_invoice = {
        {"amount", invoice["amount_due"]},
        {"book_id", book_id},
        {"currency", "USD"},
        {"entity_type", "invoice"},
        {"id", "invoice:" + invoice["id"].get<std::string>()},
        {"page_id", "invoices"},
        {"row_id", invoice["id"]},
        {"subtitle", "Ptarmigan Lofts \xC2\xB7 Due 2026-04-30 \xC2\xB7 " + label_of(invoice["status"])},
        {"title", number},
        {"type_label", "Invoice"},
    };
    const json by_number = search_items("q=" + number + "&book_id=" + book_id);
    ASSERT_FALSE(by_number.empty());
    // A copy, because one key is erased before the comparison and the search result is const.
    json first = by_number[0];
    EXPECT_TRUE(first["company_id"].is_string()) << first;
    first.erase("company_id");  // the company is the book's, which the fixture keeps to itself
    EXPECT_EQ(first, expected_invoice);

    // Upper case and a cut-off last word must still find "harbour survey", so matching ignores
    // case and accepts the beginning of a word.
    const json by_description = search_items("q=HARBOUR%20surv&book_id=" + book_id);
    // The invoice and the journal entry it posted carry the description.
    ASSERT_EQ(by_description.size(), 2u) << by_description;
    std::set<std::string> types;
    for (const json& item : by_description) types.insert(item["entity_type"]);
    EXPECT_EQ(types, (std::set<std::string>{"invoice", "journal_entry"}));

    // The encoded blanks around the book id must be trimmed, since the scope below holds the bare
    // id. This search has to run before the company is created: with a single row allowed, the
    // company would take the customer's place.
    const ClientResponse by_name = search("q=ptarm&book_id=%20" + book_id + "%20&limit=0");
    ASSERT_EQ(by_name.status, 200) << by_name.body;
    const json named = body_of(by_name);
    EXPECT_EQ(named["query"], "ptarm");
    EXPECT_EQ(named["scope"], json({{"book_id", book_id}, {"workspace", true}}));
    ASSERT_EQ(named["items"].size(), 1u) << by_name.body;  // limit 0 answers one row
    EXPECT_EQ(named["items"][0]["entity_type"], "customer");
    EXPECT_EQ(named["items"][0]["title"], customer["code"].get<std::string>() + " \xC2\xB7 Ptarmigan Lofts");
    EXPECT_EQ(named["items"][0]["subtitle"], "Active \xC2\xB7 lofts@example.com");

    // A workspace record whose title begins with the text ranks before the book's records.
    const std::string company = create_company({{"name", "Ptarmigan Holdings"}})["id"];
    // The customer's title begins with its code, so "ptarm" stands in the middle of it, while the
    // company's title starts with the text.
    EXPECT_EQ(search_items("q=ptarm&book_id=" + book_id)[0]["entity_type"], "company");

    // Without a book the customer and the invoice drop out although they match. The count of one
    // also relies on no other workspace record in this database matching the name.
    const ClientResponse workspace = search("q=Ptarmigan");
    ASSERT_EQ(workspace.status, 200) << workspace.body;
    const json workspace_items = body_of(workspace)["items"];
    EXPECT_EQ(body_of(workspace)["scope"], json({{"book_id", nullptr}, {"workspace", true}}));
    ASSERT_EQ(workspace_items.size(), 1u) << workspace.body;
    EXPECT_EQ(workspace_items[0], json({{"entity_type", "company"},
                                        {"id", "company:" + company},
                                        {"page_id", "companies"},
                                        {"row_id", company},
                                        {"subtitle", "Active \xC2\xB7 0 books"},
                                        {"title", "Ptarmigan Holdings"},
                                        {"type_label", "Company"}}));
}

TEST(GlobalSearchRoutesE2E, RefusalsAndEmptyQueries) {
    expect_error(search("q=!%3F"), 400, "VALIDATION_FAILED", "search query must include letters or numbers", "q");
    // The same unusable query as above now answers 404, so the book is looked up before the text
    // is judged. The next line shows that an empty query does not skip that lookup either.
    expect_error(search("q=!%3F&book_id=no-such-book"), 404, "BOOK_NOT_FOUND", "book not found for search scope");
    expect_error(search("q=&book_id=no-such-book"), 404, "BOOK_NOT_FOUND", "book not found for search scope");
    // Blank text is not an error, unlike text made of signs alone: it answers an empty list, and a
    // blank book id counts as none given.
    const ClientResponse empty = search("q=%20%20&book_id=%20");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(body_of(empty), json({{"items", json::array()}, {"query", ""}, {"scope", {{"book_id", nullptr}, {"workspace", true}}}}));
    // A negative limit is refused, whereas 0 is accepted and answers one row.
    EXPECT_EQ(search("q=abc&limit=-1").status, 400);
    EXPECT_EQ(search("q=abc&limit=abc").status, 400);
    EXPECT_EQ(error_code_of(search("q=abc", "")), "UNAUTHORIZED");
}

TEST(GlobalSearchRoutesE2E, TheRebuildRestoresADriftedIndexInOneAuditedWrite) {
    const std::string book_id = create_posting_book(owner(), "SEARCH-REBUILD", 2026);
    const json customer = post_created("/v1/books/" + book_id + "/customers", owner(), {{"name", "Wigeon Mills"}});
    {
        // Deletes only the index row behind the server's back and leaves the customer itself in
        // place, which gives the rebuild something to restore. The block ends the statement and
        // then the connection before the server is called again.
        auto conn = open_shared_database();
        auto drop = conn->prepare("DELETE FROM global_search_index WHERE entity_id = ?1");
        drop.bind(1, customer["id"].get<std::string>());
        drop.run();
    }
    // Proves that the drift took hold; without it the search after the rebuild could pass even if
    // the rebuild did nothing.
    EXPECT_TRUE(search_items("q=wigeon&book_id=" + book_id).empty());

    const std::string bookkeeper = create_api_token("bookkeeper", "search-rebuild-bookkeeper");
    EXPECT_EQ(error_code_of(call_json("POST", "/api/admin/search-index:rebuild", bookkeeper)), "FORBIDDEN");

    const ClientResponse rebuilt = call_json("POST", "/api/admin/search-index:rebuild", owner(), {{"force", true}},
                                             "search-rebuild-1");
    ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
    const json result = body_of(rebuilt);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["search_index"]["last_rebuilt_at"], result["rebuilt_at"]);
    EXPECT_EQ(result["search_index"]["provider"], "sqlite-fts5");
    EXPECT_EQ(result["search_index"]["indexed_resources"].size(), 17u);
    EXPECT_EQ(result["search_index"]["indexed_resources"][0], "companies");
    auto conn = open_shared_database();
    // The reported count is checked against the table itself, and a query without a value becomes
    // -1, which no real count equals.
    EXPECT_EQ(result["search_index"]["document_count"],
              conn->query_int64("SELECT COUNT(*) FROM global_search_index").value_or(-1));

    const json found = search_items("q=wigeon&book_id=" + book_id);
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["row_id"], customer["id"]);

    // A replay answers the stored rebuild and writes no second audit row.
    const ClientResponse replayed = call_json("POST", "/api/admin/search-index:rebuild", owner(), {{"force", true}},
                                              "search-rebuild-1");
    // Equal bodies include rebuilt_at, so a second real run at a later time would show up here.
    EXPECT_EQ(replayed.body, rebuilt.body);
    // The filter on this run's own rebuilt_at keeps audit rows of other rebuilds in the shared
    // database out of the count.
    auto audit = conn->prepare("SELECT COUNT(*), MAX(after_json) FROM audit_log WHERE entity_type = 'search_index' "
                               "AND entity_id = 'global' AND action = 'rebuild' AND after_json LIKE ?1");
    audit.bind(1, "%" + result["rebuilt_at"].get<std::string>() + "%");
    // An aggregate query yields a row even when nothing matches, so this only shows that the query
    // ran; the count below carries the check.
    ASSERT_TRUE(audit.step());
    EXPECT_EQ(audit.column_int64(0), 1);
}

}  // namespace
}  // namespace corvane::testing
