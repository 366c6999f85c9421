// The account routes seen from outside: the real binary, an owner token, HTTP.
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
using corvane::testing::TestServer;
using nlohmann::json;
using corvane::testing::server;
using corvane::testing::create_token;
using corvane::testing::owner;

namespace {

// A fresh book of its own for each test.
std::string create_book(const std::string& code) {
    // The company comes first because the book payload carries its id. Both posts use the owner
    // token, since creating records needs more than read scope.
    ClientResponse company = call("POST", "/v1/companies", owner(), json{{"name", code + " Co"}}.dump());
    // A non-fatal check is needed here: GoogleTest's ASSERT macros return without a value and so
    // do not compile in a function that returns a string. The body is printed to show why a
    // creation failed.
    EXPECT_EQ(company.status, 201) << company.body;
    ClientResponse book = call("POST", "/v1/books", owner(),
                               json{{"company_id", body_of(company)["id"]}, {"code", code}, {"name", code}}.dump());
    EXPECT_EQ(book.status, 201) << book.body;
    // The id, not the code, is what the account paths below take after /v1/books/.
    return body_of(book)["id"];
}

// Posts the payload as given through the shared helper and hands back the created account, so
// callers can read generated values such as the id and the code.
json create_account(const std::string& book, const json& payload) {
    return corvane::testing::post_created("/v1/books/" + book + "/accounts", owner(), payload);
}

// Keeps the order of the page, so comparing the result with a fixed vector checks sorting and
// membership at once.
std::vector<std::string> codes_of(const json& page) {
    std::vector<std::string> codes;
    for (const json& item : page["items"]) codes.push_back(item["code"]);
    return codes;
}

}  // namespace

// The steps build on one another: four accounts are created (bank, sales, receivables, petty
// cash), and the later counts, orders and views rely on exactly these four. An account added
// anywhere above the list checks changes their expected values.
TEST(AccountRoutes, CreateReadListPatchAndToggleStatus) {
    const std::string book = create_book("ACCE2E1");
    const std::string base = "/v1/books/" + book + "/accounts";

    // Neither a code nor a statement kind is sent. The service draws the first number of this
    // fresh book, ACC-0001, and derives bank_asset from an asset account with the bank category.
    const json bank = create_account(
        book, {{"name", "Main Bank"}, {"type", "asset"}, {"normal_balance", "debit"}, {"report_category", "bank"}});
    EXPECT_EQ(bank["code"], "ACC-0001");
    EXPECT_EQ(bank["statement_account_kind"], "bank_asset");
    // The answer to a creation carries no balance, even for a bank account. The detail read
    // further down adds it.
    EXPECT_FALSE(bank.contains("current_balance"));
    const json sales = create_account(book, {{"code", "200"},
                                             {"name", "Sales"},
                                             {"type", "revenue"},
                                             {"normal_balance", "credit"},
                                             {"report_category", "revenue"}});
    // The blanks around 1100 check that codes are trimmed. No control kind is sent either, yet the
    // account comes back as receivables and, being the first of that kind in the book, as its
    // default.
    const json receivables = create_account(book, {{"code", " 1100 "},
                                                   {"name", "Accounts Receivable"},
                                                   {"type", "asset"},
                                                   {"normal_balance", "debit"},
                                                   {"report_category", "current_asset"}});
    EXPECT_EQ(receivables["code"], "1100");
    EXPECT_EQ(receivables["control_account_kind"], "receivables");
    EXPECT_EQ(receivables["is_default_control_account"], true);

    // A replay answers the same account and creates no second one.
    const std::string replay_body = json{
        {"code", "1000"},
        {"name", "Petty Cash"},
        {"type", "asset"},
        {"normal_balance", "debit"},
        {"report_category", "cash"}}.dump();
    // Both calls send the same body under the same key. Were the second one run afresh, it would
    // meet the taken code 1000 and be refused with 409, so a 201 with the same id can come only
    // from the stored answer.
    ClientResponse first = call("POST", base, owner(), replay_body, "acc-replay");
    ClientResponse again = call("POST", base, owner(), replay_body, "acc-replay");
    // Fatal, because the id read from this body is used to build the paths for deactivation and
    // reactivation below.
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(body_of(again)["id"], body_of(first)["id"]);
    const std::string petty = body_of(first)["id"];

    // Detail: counts and, for statement accounts, the balance.
    ClientResponse detail = call("GET", base + "/" + bank["id"].get<std::string>(), owner());
    ASSERT_EQ(detail.status, 200) << detail.body;
    // No journal lines exist yet, and the balance is still present, as a string with two decimals
    // and not as a number.
    EXPECT_EQ(body_of(detail)["current_balance"], "0.00");
    EXPECT_EQ(body_of(detail)["statement_line_count"], 0);

    // Default order sorts numeric codes by value; sort_by and search narrow and reorder.
    ClientResponse all = call("GET", base, owner());
    ASSERT_EQ(all.status, 200) << all.body;
    // By value 200 comes before 1000 and 1100, whereas plain text order would put it after them.
    // The code that is not a number goes last.
    EXPECT_EQ(codes_of(body_of(all)), (std::vector<std::string>{"200", "1000", "1100", "ACC-0001"}));
    EXPECT_EQ(body_of(all)["page"]["total_count"], 4);
    EXPECT_FALSE(body_of(all)["items"][0].contains("current_balance"));
    ClientResponse by_name = call("GET", base + "?sort_by=Name&sort_dir=desc&limit=2", owner());
    ASSERT_EQ(by_name.status, 200) << by_name.body;
    // Names in descending order are Sales, Petty Cash, Main Bank, Accounts Receivable, so the
    // first page of two holds codes 200 and 1000. The capital in sort_by=Name is accepted.
    EXPECT_EQ(codes_of(body_of(by_name)), (std::vector<std::string>{"200", "1000"}));
    EXPECT_EQ(body_of(by_name)["page"]["has_more"], true);
    ClientResponse next = call("GET",
                               base + "?sort_by=Name&sort_dir=desc&limit=2&cursor=" +
                                   body_of(by_name)["page"]["next_cursor"].get<std::string>(),
                               owner());
    // The cursor is sent with the same sort and limit as the first page and continues right after
    // Petty Cash: Main Bank (ACC-0001), then Accounts Receivable (1100).
    EXPECT_EQ(codes_of(body_of(next)), (std::vector<std::string>{"ACC-0001", "1100"}));
    // Search ignores case and matches part of a name: RECEIVABLE finds Accounts Receivable.
    EXPECT_EQ(codes_of(body_of(call("GET", base + "?search=RECEIVABLE", owner()))), (std::vector<std::string>{"1100"}));

    // Banking view: active statement accounts only, each with its balance.
    ClientResponse banking = call("GET", base + "?view=banking%20", owner());
    // The view is sent with an encoded trailing blank, which is trimmed before the value is
    // compared.
    ASSERT_EQ(banking.status, 200) << banking.body;
    // Petty Cash belongs here through its cash category and Main Bank through bank. Sales and
    // Accounts Receivable have no statement role and drop out.
    EXPECT_EQ(codes_of(body_of(banking)), (std::vector<std::string>{"1000", "ACC-0001"}));
    // Held in a local because a range-for does not reliably keep a temporary alive when it loops
    // over a member of it.
    const json banking_items = body_of(banking)["items"];
    for (const json& item : banking_items) EXPECT_EQ(item["current_balance"], "0.00");

    // Patch: metadata only.
    ClientResponse patched = call("PATCH", base + "/" + sales["id"].get<std::string>(), owner(),
                                  json{{"name", " Product Sales "}, {"type", "expense"}}.dump());
    ASSERT_EQ(patched.status, 200) << patched.body;
    // The new name is trimmed like a name at creation. The type in the same patch is ignored
    // without an error, so the account stays a revenue account.
    EXPECT_EQ(body_of(patched)["name"], "Product Sales");
    EXPECT_EQ(body_of(patched)["type"], "revenue");
    EXPECT_EQ(body_of(patched)["statement_line_count"], 0);

    // Deactivation leaves the banking view; reactivation brings the account back.
    ClientResponse off = call("POST", base + "/" + petty + ":deactivate", owner());
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(body_of(off)["status"], "inactive");
    EXPECT_EQ(codes_of(body_of(call("GET", base + "?view=banking", owner()))), (std::vector<std::string>{"ACC-0001"}));
    // view=all still counts the inactive petty cash account, so the total remains four.
    EXPECT_EQ(body_of(call("GET", base + "?view=all", owner()))["page"]["total_count"], 4);
    // This action is sent with an empty JSON object and the deactivation above with no body
    // argument; both forms are accepted.
    ClientResponse on = call("POST", base + "/" + petty + ":reactivate", owner(), "{}");
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(body_of(on)["status"], "active");
}

// One account, Office Rent with code 6000, serves as the target of the refusals. Status, code,
// message and, where given, the field are compared exactly, so rewording a message in the service
// breaks this test.
TEST(AccountRoutes, RefusalsCarryTheirExactCodesAndMessages) {
    const std::string book = create_book("ACCE2E2");
    const std::string base = "/v1/books/" + book + "/accounts";
    // The code is given explicitly so that the collision message below can be spelled out with it.
    const json rent = create_account(book, {{"code", "6000"},
                                            {"name", "Office Rent"},
                                            {"type", "expense"},
                                            {"normal_balance", "debit"},
                                            {"report_category", "expense"}});
    const std::string rent_id = rent["id"];

    // A look-alike name is refused, naming the account it collides with.
    ClientResponse look_alike = call(
        "POST", base, owner(),
        json{{"name", "office-RENT"}, {"type", "expense"}, {"normal_balance", "debit"}, {"report_category", "expense"}}
            .dump());
    // The request has no code, so the name is the one thing that can collide. Case and the hyphen
    // are folded: office-RENT and Office Rent give the same key.
    ASSERT_EQ(look_alike.status, 409) << look_alike.body;
    const json conflict = body_of(look_alike)["error"];
    EXPECT_EQ(conflict["code"], "ACCOUNT_NAME_EXISTS");
    EXPECT_EQ(conflict["message"],
              "account name already exists after normalization; reuse the existing account or choose a more "
              "specific display name");
    EXPECT_EQ(conflict["details"][0]["field_path"], "name");
    EXPECT_EQ(conflict["details"][0]["message"], "matches existing account Office Rent (6000) with id " + rent_id);

    // The name Rent does not collide with Office Rent, so this refusal comes from the code alone.
    expect_error(call("POST", base, owner(),
                      json{{"code", "6000"},
                           {"name", "Rent"},
                           {"type", "expense"},
                           {"normal_balance", "debit"},
                           {"report_category", "expense"}}
                          .dump()),
                 409, "ACCOUNT_CODE_EXISTS", "account code already exists");
    expect_error(
        call("POST", base, owner(), json{{"name", "Rent 2"}, {"type", "expense"}, {"normal_balance", "debit"}}.dump()),
        400, "VALIDATION_FAILED", "report_category is required", "report_category");
    // The payload lacks the type, the normal balance and the category, yet the answer is about the
    // book: the book is looked up before the payload is checked.
    expect_error(call("POST", "/v1/books/no-such-book/accounts", owner(), json{{"name", "X"}}.dump()), 404,
                 "BOOK_NOT_FOUND", "book not found");

    // Action suffixes: refused on GET and PATCH, required on POST, before any key is asked for.
    expect_error(call("GET", base + "/" + rent_id + ":deactivate", owner()), 400, "VALIDATION_FAILED",
                 "GET account route does not accept action suffix", "account_target");
    expect_error(call("PATCH", base + "/" + rent_id + ":deactivate", owner(), "{}", "-"), 400, "VALIDATION_FAILED",
                 "PATCH account route does not accept action suffix");
    // A bare id, a suffix in the wrong case, an unknown action and a text that is no account id
    // get the same answer. The suffix is therefore matched with its case and checked before the
    // account is looked up.
    for (const std::string& target : {rent_id, rent_id + ":Deactivate", rent_id + ":archive", std::string("abc")})
        expect_error(call("POST", base + "/" + target, owner(), "", "-"), 400, "VALIDATION_FAILED",
                     "POST on account route requires :deactivate or :reactivate suffix");
    // The suffix is valid here, so the request passes that check and fails at the lookup of an
    // empty id, with 404 and not 400.
    expect_error(call("POST", base + "/:deactivate", owner()), 404, "ACCOUNT_NOT_FOUND", "account not found");

    // Reads by code are not lookups; other books do not see the account.
    expect_error(call("GET", base + "/6000", owner()), 404, "ACCOUNT_NOT_FOUND", "account not found");
    // The account exists, but not in this book. The answer names the account and not the book,
    // unlike creation and listing, which report a missing book.
    expect_error(call("PATCH", "/v1/books/other/accounts/" + rent_id, owner(), "{}"), 404, "ACCOUNT_NOT_FOUND",
                 "account not found");
    expect_error(call("PATCH", base + "/" + rent_id, owner(), json{{"status", "inactive"}}.dump()), 400,
                 "ACCOUNT_STATUS_ACTION_REQUIRED",
                 "account status changes must use /accounts/{account_id}:deactivate or "
                 "/accounts/{account_id}:reactivate");

    // List query checks: the book first, then the view, then the list parameters.
    expect_error(call("GET", "/v1/books/no-such-book/accounts?view=Banking", owner()), 404, "BOOK_NOT_FOUND",
                 "book not found");
    // Two parameters are in question and the view is reported. Its match is case-sensitive:
    // Banking is refused although a trailing blank was accepted in the test above.
    expect_error(call("GET", base + "?view=Banking&page_mode=offset", owner()), 400, "VALIDATION_FAILED",
                 "view must be all or banking", "view");
    expect_error(call("GET", base + "?sort_by=balance", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of code, name, type, report_category, status, created_at, updated_at", "sort_by");

    // The same key on deactivate and reactivate runs both: the scopes differ.
    ClientResponse off = call("POST", base + "/" + rent_id + ":deactivate", owner(), "", "acc-toggle");
    // If both actions shared one scope, the key would already be spent by the deactivation, and
    // this call could not answer active.
    ClientResponse on = call("POST", base + "/" + rent_id + ":reactivate", owner(), "", "acc-toggle");
    EXPECT_EQ(body_of(off)["status"], "inactive");
    EXPECT_EQ(body_of(on)["status"], "active");
    ClientResponse replayed = call("POST", base + "/" + rent_id + ":deactivate", owner(), "", "acc-toggle");
    EXPECT_EQ(body_of(replayed)["status"], "inactive");  // the stored answer, not a new change
    // A fresh read shows that the replay left the account alone: the stored answer says inactive
    // while the account is still active.
    EXPECT_EQ(body_of(call("GET", base + "/" + rent_id, owner()))["status"], "active");
}

// The payload is complete and valid, so the missing scope is what refuses it. The refusal is a 400
// with the code FORBIDDEN, not a 403.
TEST(AccountRoutes, ReadScopeIsNotEnoughToWrite) {
    const std::string book = create_book("ACCE2E3");
    const std::string reader = create_token("bookkeeper");
    expect_error(
        call("POST", "/v1/books/" + book + "/accounts", reader,
             json{{"name", "X"}, {"type", "asset"}, {"normal_balance", "debit"}, {"report_category", "cash"}}.dump()),
        400, "FORBIDDEN", "admin scope is required");
    // The same token may list the accounts, which shows that it is a working token and that
    // reading needs less than writing.
    ClientResponse listed = call("GET", "/v1/books/" + book + "/accounts", reader);
    EXPECT_EQ(listed.status, 200) << listed.body;
}
