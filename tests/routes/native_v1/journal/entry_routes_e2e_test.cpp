// Journal drafts and opening balances seen from outside: the real binary, an owner token.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using nlohmann::json;
using corvane::testing::owner;
using corvane::testing::created_id;

namespace {

// The ASSERT leaves only this helper, before it reads an error body that may not be there; the
// calling test goes on. An empty field_path means the details are not checked, and otherwise only
// the first detail is compared.
void expect_refusal(const ClientResponse& response, int status, const std::string& code, const std::string& message,
                    const std::string& field_path = "") {
    ASSERT_EQ(response.status, status) << response.body;
    const json error = body_of(response)["error"];
    EXPECT_EQ(error["code"], code) << response.body;
    EXPECT_EQ(error["message"], message) << response.body;
    if (!field_path.empty()) {
        EXPECT_EQ(error["details"][0]["field_path"], field_path) << response.body;
    }
}

// base is the path of the book, "/v1/books/" followed by its id, and the other members are account
// ids. Tests append their routes to base.
struct Book {
    std::string base;
    std::string cash, equity, sales;
};

// A book with a policy from 2024, the periods of 2024 and three accounts.
Book make_book(const std::string& code) {
    // The order matters: the book needs the company's id, and the policy, fiscal year and accounts
    // hang off the book's path. Checks here use EXPECT because GoogleTest's ASSERT macros can't be
    // used in a function that returns a value.
    Book book;
    const std::string company = created_id(call_json("POST", "/v1/companies", owner(), {{"name", code + " Co"}}));
    book.base = "/v1/books/" + created_id(call_json("POST", "/v1/books", owner(),
                                                    {{"company_id", company}, {"code", code}, {"name", code}}));
    created_id(call_json(
        "POST", book.base + "/policies", owner(),
        {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}}));
    EXPECT_EQ(call_json("POST", book.base + "/fiscal-years", owner(),
                        {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}})
                  .status,
              201);
    auto account = [&](const std::string& name, const std::string& type, const std::string& balance,
                       const std::string& category) {
        return created_id(
            call_json("POST", book.base + "/accounts", owner(),
                      {{"name", name}, {"type", type}, {"normal_balance", balance}, {"report_category", category}}));
    };
    book.cash = account("Cash", "asset", "debit", "cash");
    book.equity = account("Owner Equity", "equity", "credit", "equity");
    // A revenue account is there for the opening-balance test, which needs one that such an entry
    // may not post to.
    book.sales = account("Sales", "revenue", "credit", "revenue");
    return book;
}

// The same amount goes on the debit and the credit side, so the entry balances for whatever amount
// is passed. The first line's currency is in lower case on purpose: the draft test expects it back
// as "USD".
json entry_payload(const Book& book, const std::string& amount) {
    return {{"transaction_date", "2024-02-01"},
            {"posting_date", "2024-02-01"},
            {"source_ref", "manual:e2e"},
            {"source_type", "manual"},
            {"description", "Capital"},
            {"lines",
             {{{"account_id", book.cash}, {"source_currency", "usd"}, {"exchange_rate", "1"}, {"debit_source", amount}},
              {{"account_id", book.equity},
               {"source_currency", "USD"},
               {"exchange_rate", "1"},
               {"credit_source", amount}}}}};
}

}  // namespace

// Follows one draft through creation, replay, validation and replacement, with the refusals in
// between. The final look at the audit log depends on all these steps, since it shows which of
// them wrote something.
TEST(JournalRoutesEndToEnd, DraftIsCreatedValidatedAndPatched) {
    const Book book = make_book("JRNL");
    const json payload = entry_payload(book, "250");

    // The last argument is the idempotency key, which the two later posts to this route reuse.
    ClientResponse created = call_json("POST", book.base + "/entries", owner(), payload, "draft-1");
    const json draft = body_of(created);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(draft["status"], "draft");
    EXPECT_TRUE(draft["document_number"].is_null());
    // The amount was sent as "250" and comes back at the book's two places.
    EXPECT_EQ(draft["lines"][0]["debit_source"], "250.00");
    EXPECT_EQ(draft["lines"][0]["source_currency"], "USD");
    const std::string id = draft["id"];

    ClientResponse replayed = call_json("POST", book.base + "/entries", owner(), payload, "draft-1");
    EXPECT_EQ(replayed.status, 201);
    EXPECT_EQ(body_of(replayed), draft) << "the same key and body replay the first answer";
    // The same key with an amount of 1 is a different payload, so it is refused rather than
    // answered with the first draft.
    expect_refusal(call_json("POST", book.base + "/entries", owner(), entry_payload(book, "1"), "draft-1"), 409,
                   "IDEMPOTENCY_CONFLICT", "idempotency key already used with a different payload");
    // An empty string stands where the other calls pass owner(), and the answer is still about the
    // unknown book.
    expect_refusal(call_json("POST", "/v1/books/nope/entries", "", payload), 404, "BOOK_NOT_FOUND", "book not found");

    ClientResponse validated = call_json("POST", book.base + "/entries:validate", owner(), {{"entry_id", id}});
    ASSERT_EQ(validated.status, 200) << validated.body;
    // Compared as raw text, so this also fixes the key order and the absence of extra fields.
    EXPECT_EQ(validated.body, R"({"errors":[],"ok":true})");
    json negative = payload;
    // Both sides are made negative so that the entry still balances at -250 each. The sign is then
    // the one thing left to refuse.
    negative["lines"][0]["debit_source"] = "-250";
    negative["lines"][1]["credit_source"] = "-250";
    ClientResponse batch =
        call_json("POST", book.base + "/entries:batchValidate", owner(), {{"items", {payload, negative}}});
    // The batch answers 200 even though its second item fails. Results come back in the order of
    // the items, each with its own errors.
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(body_of(batch)["items"][0]["ok"], true);
    EXPECT_EQ(body_of(batch)["items"][1]["errors"][0]["field_path"], "lines[0].debit_source");
    expect_refusal(call_json("POST", book.base + "/entries:batchValidate", owner(), {{"items", json::array()}}), 400,
                   "VALIDATION_FAILED", "items must be a non-empty array", "items");
    // The refused payload is refused as a client error when stored too, never as a server fault.
    expect_refusal(call_json("POST", book.base + "/entries", owner(), negative), 400, "VALIDATION_FAILED",
                   "debit_source must not be negative", "lines[0].debit_source");

    json replacement = entry_payload(book, "300");
    replacement["description"] = "Capital, corrected";
    ClientResponse patched = call_json("PATCH", book.base + "/entries/" + id, owner(), replacement);
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(body_of(patched)["description"], "Capital, corrected");
    EXPECT_EQ(body_of(patched)["lines"][1]["credit_functional"], "300.00");
    // The patch replaces the content of the same draft, so its creation time must survive.
    EXPECT_EQ(body_of(patched)["created_at"], draft["created_at"]);
    // The action suffix is not understood on PATCH: the request fails as an unknown entry, and the
    // draft is not posted.
    expect_refusal(call_json("PATCH", book.base + "/entries/" + id + ":post", owner(), replacement), 404,
                   "ENTRY_NOT_FOUND", "entry not found");
    json short_payload = replacement;
    // Without the credit line the entry is also unbalanced, but the number of lines is what gets
    // reported.
    short_payload["lines"].erase(1);
    expect_refusal(call_json("PATCH", book.base + "/entries/" + id, owner(), short_payload), 400, "VALIDATION_FAILED",
                   "at least two lines are required", "lines");
    ClientResponse audit =
        call_json("GET", book.base + "/audit-log?entity_type=journal_entry&entity_id=" + id, owner());
    ASSERT_EQ(audit.status, 200) << audit.body;
    const json audit_rows = body_of(audit)["items"];
    std::vector<std::string> actions;
    for (const json& row : audit_rows) actions.push_back(row["action"]);
    // Sorted because only the set of actions matters here, not the order in which the log lists
    // them. One creation and one update also show that the replay, the validation and the refused
    // patches wrote no audit row for this draft.
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"create_draft", "update_draft"})) << audit.body;
}

TEST(JournalRoutesEndToEnd, OpeningBalancesPostListAndRead) {
    const Book book = make_book("OPEN");
    const std::string base = book.base + "/opening-balances";
    // The exchange rate is sent as a JSON number here, while the journal entries above send it as
    // a string.
    const json lines = {
        {{"account_id", book.cash}, {"source_currency", "USD"}, {"exchange_rate", 1}, {"debit_source", "1000"}},
        {{"account_id", book.equity}, {"source_currency", "USD"}, {"exchange_rate", 1}, {"credit_source", "1000"}}};

    // The blank posting_date falls back to opening_date. The source_type and source_ref sent by
    // the client are ignored, and the checks below expect the values that mark an opening balance.
    ClientResponse first = call_json("POST", base, owner(),
                                     {{"opening_date", "2024-01-01"},
                                      {"posting_date", "  "},
                                      {"lines", lines},
                                      {"source_type", "invoice"},
                                      {"source_ref", "x"}});
    ASSERT_EQ(first.status, 201) << first.body;
    const json entry = body_of(first);
    EXPECT_EQ(entry["status"], "posted");
    EXPECT_EQ(entry["transaction_date"], "2024-01-01");
    EXPECT_EQ(entry["posting_date"], "2024-01-01");
    EXPECT_EQ(entry["source_type"], "opening_balance");
    // Cutting the "/v1/books/" prefix off the base path leaves the book's id, which the server
    // puts into the reference.
    EXPECT_EQ(entry["source_ref"], "opening-balance:" + book.base.substr(std::string("/v1/books/").size()));
    EXPECT_EQ(entry["description"], "Opening balance entry");
    EXPECT_EQ(entry["document_number"], "JVN-0001");
    // The counterpart of the first post: a document number and a posting date given by the client
    // are kept, and the description is trimmed to "Second". The later date also decides the order
    // in the listing below.
    ClientResponse second = call_json("POST", base, owner(),
                                      {{"opening_date", "2024-01-01"},
                                       {"posting_date", "2024-04-02"},
                                       {"lines", lines},
                                       {"document_number", "OB-2"},
                                       {"description", " Second "}});
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(body_of(second)["document_number"], "OB-2");

    json revenue_lines = lines;
    revenue_lines[1]["account_id"] = book.sales;
    revenue_lines[1]["credit_source"] = "1";  // unbalanced too: the account type is reported first
    // Each row carries the error expected for one body. Several bodies break more than one rule,
    // so the table also pins which check answers first. The last row depends on the entry above
    // having taken "OB-2". An empty field_path leaves the details unchecked.
    const struct {
        json body;
        int status;
        std::string code, message, field_path;
    } refusals[] = {
        {{{"lines", lines}}, 400, "VALIDATION_FAILED", "opening_date is required", "opening_date"},
        {{{"opening_date", "2024-1-1"}, {"lines", lines}}, 400, "VALIDATION_FAILED", "invalid date", "opening_date"},
        {{{"opening_date", "2024-01-01"}, {"posting_date", "2023-12-31"}, {"lines", lines}},
         400,
         "VALIDATION_FAILED",
         "posting_date must be on or after opening_date",
         "posting_date"},
        {{{"opening_date", "2024-01-01"}, {"lines", json::object()}},
         400,
         "VALIDATION_FAILED",
         "lines must be a non-empty array",
         "lines"},
        {{{"opening_date", "2024-01-01"}, {"lines", {lines[0], {{"debit_source", 1}}}}},
         400,
         "VALIDATION_FAILED",
         "lines[1].account_id is required",
         "lines[1].account_id"},
        {{{"opening_date", "2024-01-01"}, {"lines", revenue_lines}},
         400,
         "VALIDATION_FAILED",
         "opening balances can only post to asset, liability, or equity accounts",
         "lines[1].account_id"},
        {{{"opening_date", "2024-01-01"}, {"lines", {lines[0]}}},
         400,
         "VALIDATION_FAILED",
         "at least two lines are required",
         "lines"},
        {{{"opening_date", "2024-01-01"}, {"lines", {lines[0], {{"account_id", "nope"}}}}},
         404,
         "ACCOUNT_NOT_FOUND",
         "account not found",
         ""},
        {{{"opening_date", "2025-06-01"}, {"lines", lines}},
         400,
         "VALIDATION_FAILED",
         "posting date is outside all periods",
         ""},
        {{{"opening_date", "2024-01-01"}, {"lines", lines}, {"document_number", "OB-2"}},
         409,
         "DOCUMENT_SEQUENCE_CONFLICT",
         "document number already exists",
         ""},
    };
    for (const auto& refusal : refusals) {
        // A failure is reported at a line inside expect_refusal, which is the same for every row,
        // so the trace adds the body that caused it.
        SCOPED_TRACE(refusal.body.dump());
        expect_refusal(call_json("POST", base, owner(), refusal.body), refusal.status, refusal.code, refusal.message,
                       refusal.field_path);
    }

    ClientResponse listed = call_json("GET", base, owner());
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json items = body_of(listed)["items"];
    // Must stop the test on a mismatch, because indexing a const JSON array past its end is
    // undefined. Two items also mean that none of the refused bodies was stored.
    ASSERT_EQ(items.size(), 2u);
    // 2024-01-01 comes before 2024-04-02, so the first entry leads.
    EXPECT_EQ(items[0]["id"], entry["id"]) << "ascending posting_date by default";
    EXPECT_EQ(items[1]["description"], "Second");
    ClientResponse bad_sort = call_json("GET", base + "?sort_by=amount", owner());
    expect_refusal(bad_sort, 400, "VALIDATION_FAILED",
                   "sort_by must be one of posting_date, document_number, entry_no, status, source_ref, created_at");

    ClientResponse detail = call_json("GET", base + "/" + entry["id"].get<std::string>(), owner());
    ASSERT_EQ(detail.status, 200) << detail.body;
    // Reading the entry back must give exactly what the creating request answered, field by field.
    EXPECT_EQ(body_of(detail), entry);
    // The suffix is refused by the shape of the route, before the entry "abc" is looked for and
    // although no owner token is passed.
    expect_refusal(call_json("GET", base + "/abc:reverse", ""), 400, "VALIDATION_FAILED",
                   "GET opening balance route does not accept action suffix", "opening_balance_target");
    expect_refusal(call_json("GET", base + "/missing", owner()), 404, "ENTRY_NOT_FOUND", "entry not found");
    // A manual entry exists in the same book but is no opening balance. It gets its own error
    // code, distinct from the ENTRY_NOT_FOUND given for an id that matches nothing.
    const std::string manual = created_id(call_json("POST", book.base + "/entries", owner(), entry_payload(book, "5")));
    expect_refusal(call_json("GET", base + "/" + manual, owner()), 404, "OPENING_BALANCE_NOT_FOUND",
                   "opening balance not found");
}
