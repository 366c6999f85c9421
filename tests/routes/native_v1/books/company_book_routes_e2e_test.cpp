// Companies and books seen from outside: the real binary, an owner token, the HTTP routes.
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

// The ten address and contact fields that companies and books both carry. They are present in a
// response even when unset, as null, so they count towards the sizes checked below.
const std::vector<std::string> kProfileKeys = {"legal_name",    "tax_id", "email",  "phone",       "address_line1",
                                               "address_line2", "city",   "region", "postal_code", "country"};

}  // namespace

// Creation is lenient about profile fields: the number given as email and the blank city both end
// up as null instead of being refused. PATCH is stricter and answers 400 to the same email.
TEST(CompanyRoutes, CreateTrimsNameDefaultsProfileAndReadsBackWithBookCount) {
    json company = create_company({{"name", "  Acme  "}, {"email", 42}, {"city", "   "}, {"id", "ignored"}});
    EXPECT_EQ(company["name"], "Acme");
    EXPECT_EQ(company["status"], "active");
    EXPECT_EQ(company["book_count"], 0);
    EXPECT_EQ(company["created_at"], company["updated_at"]);
    // An id sent by the client has no effect; the server picks its own.
    EXPECT_NE(company["id"], "ignored");
    // The ten profile keys plus id, name, status, book_count, created_at and updated_at make 16. A
    // new response field has to be counted here.
    EXPECT_EQ(company.size(), 16u);
    for (const auto& key : kProfileKeys) EXPECT_TRUE(company[key].is_null()) << key;

    // The count was 0 in the creation response and must be 1 on the next read, so it follows the
    // books that exist now.
    create_book({{"company_id", company["id"]}, {"name", "Ledger"}});
    ClientResponse read = call("GET", "/v1/companies/" + company["id"].get<std::string>(), owner());
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(body_of(read)["book_count"], 1);
    EXPECT_EQ(body_of(read)["name"], "Acme");
}

// A status that is not a string, or is null, falls back to active on creation, while a string must
// name one of the two statuses in some letter case. PATCH differs: there a null status is refused
// as missing.
TEST(CompanyRoutes, CreateStatusForms) {
    EXPECT_EQ(create_company({{"name", "A"}, {"status", "ARCHIVED"}})["status"], "archived");
    EXPECT_EQ(create_company({{"name", "B"}, {"status", 3}})["status"], "active");
    EXPECT_EQ(create_company({{"name", "C"}, {"status", nullptr}})["status"], "active");
    expect_error(call("POST", "/v1/companies", owner(), json{{"name", "D"}, {"status", "closed"}}.dump()), 400,
                 "VALIDATION_FAILED", "status must be active or archived", "status");
    // Null, blank and non-string names share one refusal, so a client cannot tell a missing name
    // from one of the wrong type.
    for (const json& name : {json(nullptr), json("   "), json(7)})
        expect_error(call("POST", "/v1/companies", owner(), json{{"name", name}}.dump()), 400, "VALIDATION_FAILED",
                     "name is required", "name");
}

// Both calls send the same payload and the same last argument, company-replay. Equal bodies mean
// equal ids, so the second 201 repeats the first answer and does not stand for a second company.
TEST(CompanyRoutes, ReplayedCreateAnswersStoredBodyAndCreatesOnce) {
    const std::string payload = json{{"name", "Replay Co"}}.dump();
    ClientResponse first = call("POST", "/v1/companies", owner(), payload, "company-replay");
    ClientResponse second = call("POST", "/v1/companies", owner(), payload, "company-replay");
    ASSERT_EQ(first.status, 201);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(body_of(first), body_of(second));
}

// Three cases of merging meet in one request: a null clears city, a string replaces phone after
// trimming, and region, which is not sent, keeps its value.
TEST(CompanyRoutes, PatchMergesProfileAndRefusesBadValues) {
    json company = create_company({{"name", "Patchy"}, {"city", "Lyon"}, {"region", "ARA"}});
    const std::string path = "/v1/companies/" + company["id"].get<std::string>();

    ClientResponse patched = call("PATCH", path, owner(), json{{"city", nullptr}, {"phone", " 555 "}}.dump());
    ASSERT_EQ(patched.status, 200) << patched.body;
    json after = body_of(patched);
    EXPECT_TRUE(after["city"].is_null());
    EXPECT_EQ(after["phone"], "555");
    EXPECT_EQ(after["region"], "ARA");
    EXPECT_EQ(after["created_at"], company["created_at"]);

    // A body with only unknown keys counts as empty and gets the same message as an empty object.
    // Null clears a profile field but is refused for status, which must have a value.
    struct Case {
        json payload;
        std::string message, field_path;
    } cases[] = {
        {json::object(), "at least one company field is required", "company"},
        {{{"unrelated", 1}}, "at least one company field is required", "company"},
        {{{"email", 42}}, "must be a string or null", "email"},
        {{{"name", "  "}}, "name is required", "name"},
        {{{"status", nullptr}}, "status is required", "status"},
        {{{"status", "closed"}}, "status must be active or archived", "status"},
    };
    // The cases share one company, which works because a refused PATCH leaves it active and open
    // to the next case.
    for (const Case& c : cases)
        expect_error(call("PATCH", path, owner(), c.payload.dump()), 400, "VALIDATION_FAILED", c.message, c.field_path);

    // The empty body would be a 400 on an existing company. The 404 shows that the company is
    // looked up before the fields are checked.
    expect_error(call("PATCH", "/v1/companies/no-such-company", owner(), json::object().dump()), 404,
                 "COMPANY_NOT_FOUND", "company not found");
    // An id with one character added must not match, so a prefix of the given text is not enough.
    expect_error(call("GET", "/v1/companies/" + company["id"].get<std::string>() + "X", owner()), 404,
                 "COMPANY_NOT_FOUND", "company not found");
}

// Once archived, a company accepts a single kind of change, a body that sets status to active and
// edits nothing else. Other edits have to follow in a later request.
TEST(CompanyRoutes, ArchivedCompanyTakesOnlyReactivation) {
    json company = create_company({{"name", "Old"}});
    const std::string path = "/v1/companies/" + company["id"].get<std::string>();

    // Renaming in the same request that archives is allowed, because the company is still active
    // when the request arrives.
    ClientResponse archived = call("PATCH", path, owner(), json{{"status", "archived"}, {"name", "Old Co"}}.dump());
    ASSERT_EQ(archived.status, 200) << archived.body;
    EXPECT_EQ(body_of(archived)["status"], "archived");
    EXPECT_EQ(body_of(archived)["name"], "Old Co");

    const std::string immutable = "archived companies are read-only; reactivate before editing";
    // Reactivating and renaming together is refused, and so is archiving again. The blank name
    // would be a 400 on an active company; here the archived state is reported first.
    for (const json& payload : {json{{"name", "New"}}, json{{"status", "active"}, {"name", "New"}},
                                json{{"status", "archived"}}, json{{"name", "  "}}})
        expect_error(call("PATCH", path, owner(), payload.dump()), 409, "COMPANY_ARCHIVED_IMMUTABLE", immutable);
    // An unknown status is still a 400 on an archived company, so the status text is checked
    // before the archived state, unlike the name.
    expect_error(call("PATCH", path, owner(), json{{"status", "gone"}}.dump()), 400, "VALIDATION_FAILED",
                 "status must be active or archived", "status");

    // The status is trimmed and lowered before it is compared. The name read back is the one set
    // while archiving, which shows that the refused renames to New left no trace.
    ClientResponse reactivated = call("PATCH", path, owner(), json{{"status", "  Active "}}.dump());
    ASSERT_EQ(reactivated.status, 200) << reactivated.body;
    EXPECT_EQ(body_of(reactivated)["status"], "active");
    EXPECT_EQ(body_of(reactivated)["name"], "Old Co");
}

TEST(CompanyRoutes, ListPagesEveryCompanyIncludingArchived) {
    // CTest runs each test in its own process, so the list holds only what this test made.
    create_company({{"name", "Listed Active"}});
    // Created as archived, so that a list that hid archived companies would fall short of the two
    // items needed below.
    create_company({{"name", "Listed"}, {"status", "archived"}});
    ClientResponse all = call("GET", "/v1/companies?limit=500", owner());
    ASSERT_EQ(all.status, 200) << all.body;
    const json page = body_of(all);
    const size_t total = page["items"].size();
    // Two items are the least this test can work with: the cursor check below reads the item at
    // index 1.
    ASSERT_GE(total, 2u);
    EXPECT_EQ(page["page"]["total_count"], total);

    // With a limit of 1 and at least two companies, the first page must report more and carry a
    // cursor.
    ClientResponse first = call("GET", "/v1/companies?limit=1", owner());
    ASSERT_EQ(first.status, 200) << first.body;
    const json first_page = body_of(first);
    EXPECT_EQ(first_page["items"].size(), 1u);
    EXPECT_EQ(first_page["page"]["has_more"], true);
    ClientResponse second =
        call("GET", "/v1/companies?limit=1&cursor=" + first_page["page"]["next_cursor"].get<std::string>(), owner());
    ASSERT_EQ(second.status, 200) << second.body;
    // Following the cursor must give the second item of the full list, so paging neither repeats
    // the first item nor skips one, and both requests sort alike.
    EXPECT_EQ(body_of(second)["items"][0]["id"], page["items"][1]["id"]);

    // An unsupported paging parameter is refused by name; ignoring it would hand the client a page
    // it did not ask for.
    expect_error(call("GET", "/v1/companies?page_mode=offset", owner()), 400, "VALIDATION_FAILED",
                 "page_mode is not supported; use limit and cursor", "page_mode");
}

TEST(BookRoutes, CreateWithDefaultsGeneratesCodeAndReadsBack) {
    json company = create_company({{"name", "Books Inc"}});
    // The spaces around company_id are trimmed before the company is looked up, and the response
    // carries the clean id.
    json book = create_book({{"company_id", "  " + company["id"].get<std::string>() + " "}, {"name", " Main "}});
    EXPECT_EQ(book["company_id"], company["id"]);
    EXPECT_EQ(book["name"], "Main");
    EXPECT_EQ(book["usage_scenario"], "small_business");
    EXPECT_EQ(book["approval_level"], "standard");
    EXPECT_EQ(book["report_export_language"], "en");
    EXPECT_EQ(book["status"], "active");
    EXPECT_EQ(book["applied_presets"], json::array());
    // The ten profile keys plus id, company_id, code, name, usage_scenario, approval_level,
    // report_export_language, status, applied_presets, created_at and updated_at make 21.
    EXPECT_EQ(book.size(), 21u);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(book["code"].get<std::string>().rfind("BOOK-", 0), 0u) << book["code"];
    for (const auto& key : kProfileKeys) EXPECT_TRUE(book[key].is_null()) << key;
    // The creation's own audit row moves updated_at; it never goes back.
    EXPECT_GE(book["updated_at"].get<std::string>(), book["created_at"].get<std::string>());

    ClientResponse read = call("GET", "/v1/books/" + book["id"].get<std::string>(), owner());
    ASSERT_EQ(read.status, 200) << read.body;
    // Comparing the whole body means that creation must answer with the final stored state,
    // including the updated_at moved by the audit row.
    EXPECT_EQ(body_of(read), book);

    std::string upper = book["id"].get<std::string>();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Books are found by exact id only: neither the id in capitals nor the book's own code will
    // do.
    for (const std::string& target : {upper, book["code"].get<std::string>()})
        expect_error(call("GET", "/v1/books/" + target, owner()), 404, "BOOK_NOT_FOUND", "book not found");
}

// The next code is one above the largest number found, whatever the letter case of the prefix:
// book-0907 gives 907 + 1 = 908, written with four digits as BOOK-0908. A code such as BOOK-12A,
// with a letter after the digits, does not disturb this.
TEST(BookRoutes, GeneratedCodesFollowTheLargestNumberInUse) {
    json company = create_company({{"name", "Codes"}});
    const json company_id = company["id"];
    create_book({{"company_id", company_id}, {"name", "Far"}, {"code", "book-0907"}});
    create_book({{"company_id", company_id}, {"name", "Odd"}, {"code", "BOOK-12A"}});
    EXPECT_EQ(create_book({{"company_id", company_id}, {"name", "Next"}})["code"], "BOOK-0908");
    EXPECT_EQ(create_book({{"company_id", company_id}, {"name", "Kept"}, {"code", " Mixed-Case "}})["code"],
              "Mixed-Case");
    // Creation keeps the letter case of a code but compares codes without it, so mixed-CASE
    // collides with Mixed-Case. The payload has no name, yet the conflict is what gets reported.
    expect_error(call("POST", "/v1/books", owner(), json{{"company_id", company_id}, {"code", "mixed-CASE"}}.dump()),
                 409, "BOOK_CODE_EXISTS", "book code already exists");
}

// When no approval level is given, the scenario decides it: accounting_firm gives strict, solo
// gives light and small_business gives standard. A level that is given wins, and balanced is
// another word for standard.
TEST(BookRoutes, SettingsAreNormalised) {
    const json company_id = create_company({{"name", "Settings"}})["id"];
    struct Case {
        json extra;
        std::string usage, approval, language;
    } cases[] = {
        {{{"usage_scenario", "Accounting Firm"}}, "accounting_firm", "strict", "en"},
        {{{"usage_scenario", " Single-User "}}, "solo", "light", "en"},
        {{{"usage_scenario", "solo"}, {"approval_level", "STRICT"}}, "solo", "strict", "en"},
        {{{"approval_level", "balanced"}, {"report_export_language", "ZH-HANS"}},
         "small_business",
         "standard",
         "zh-Hans"},
        {{{"usage_scenario", 5}, {"report_export_language", "  "}, {"approval_level", nullptr}, {"preset_id", ""}},
         "small_business",
         "standard",
         "en"},
    };
    // The books share a company and a name, so names need not be unique. No code is sent, which
    // leaves the server to generate a distinct one for each book.
    for (const Case& c : cases) {
        json payload = c.extra;
        payload["company_id"] = company_id;
        payload["name"] = "Book";
        json book = create_book(payload);
        EXPECT_EQ(book["usage_scenario"], c.usage) << c.extra;
        EXPECT_EQ(book["approval_level"], c.approval) << c.extra;
        EXPECT_EQ(book["report_export_language"], c.language) << c.extra;
    }
}

// An unknown company in the body is a 400 at company_id, not the 404 that the company route gives
// for an unknown id in the path. Language tags are stricter than scenarios: letter case is
// forgiven, but zh_Hans with an underscore is not.
TEST(BookRoutes, CreateRefusalsInStepOrder) {
    const json company_id = create_company({{"name", "Refusals"}})["id"];
    // This code is the one that taken-1 collides with below, in another letter case.
    create_book({{"company_id", company_id}, {"name", "Taken"}, {"code", "TAKEN-1"}});
    struct Case {
        json payload;
        int status;
        std::string code, message, field_path;
    } cases[] = {
        {{{"company_id", company_id}, {"name", "X"}, {"code", 5}},
         400,
         "VALIDATION_FAILED",
         "must be a string",
         "code"},
        {{{"company_id", company_id}, {"name", "X"}, {"code", "  "}},
         400,
         "VALIDATION_FAILED",
         "must not be empty",
         "code"},
        // The code is checked before the name.
        {{{"company_id", company_id}, {"code", "taken-1"}}, 409, "BOOK_CODE_EXISTS", "book code already exists", ""},
        {{{"company_id", company_id}}, 400, "VALIDATION_FAILED", "name is required", "name"},
        {{{"company_id", company_id}, {"name", "X"}, {"usage_scenario", "enterprise"}},
         400,
         "VALIDATION_FAILED",
         "usage_scenario must be solo, small_business, or accounting_firm",
         "usage_scenario"},
        {{{"company_id", company_id}, {"name", "X"}, {"report_export_language", "zh_Hans"}},
         400,
         "VALIDATION_FAILED",
         "report_export_language must be en, fr, zh-Hans, or zh-Hant",
         "report_export_language"},
        {{{"company_id", company_id}, {"name", "X"}, {"approval_level", "lenient"}},
         400,
         "VALIDATION_FAILED",
         "approval_level must be light, standard, or strict",
         "approval_level"},
        {{{"name", "X"}}, 400, "VALIDATION_FAILED", "company_id is required", "company_id"},
        {{{"company_id", "missing-company"}, {"name", "X"}},
         400,
         "COMPANY_NOT_FOUND",
         "company_id does not match an existing company",
         "company_id"},
    };
    for (const Case& c : cases) {
        // The payload is added to failure messages, since the cases all fail on the same line and
        // could not be told apart.
        SCOPED_TRACE(c.payload.dump());
        expect_error(call("POST", "/v1/books", owner(), c.payload.dump()), c.status, c.code, c.message, c.field_path);
    }
}

// Both refusals use status 400, not 403 or 401, so a client has to tell them apart by the code. An
// approver token is valid but lacks the admin scope that creating a company needs.
TEST(BookRoutes, ScopesAreCheckedExactly) {
    const std::string reader = create_token("approver");
    ClientResponse create = call("POST", "/v1/companies", reader, json{{"name", "Nope"}}.dump());
    expect_error(create, 400, "FORBIDDEN", "admin scope is required");
    expect_error(call("GET", "/v1/books", "not-a-token"), 400, "UNAUTHORIZED", "invalid API token");
}

TEST(BookRoutes, ListPagesBooksInCreationOrderWithAppliedPresets) {
    const json company_id = create_company({{"name", "Lister"}})["id"];
    create_book({{"company_id", company_id}, {"name", "L1"}});
    create_book({{"company_id", company_id}, {"name", "L2"}});
    ClientResponse all = call("GET", "/v1/books?limit=1000", owner());
    ASSERT_EQ(all.status, 200) << all.body;
    const json page = body_of(all);
    // A limit above the maximum is lowered to 500 and reported as such, not refused: 1000 was
    // asked for.
    EXPECT_EQ(page["page"]["limit"], 500);
    ASSERT_GE(page["items"].size(), 2u);
    // Starting at 1 lets each item be compared with the one before it. Equal timestamps are
    // allowed, as two books can be created within the same tick.
    for (size_t i = 1; i < page["items"].size(); ++i)
        EXPECT_LE(page["items"][i - 1]["created_at"].get<std::string>(),
                  page["items"][i]["created_at"].get<std::string>());
    for (const json& book : page["items"]) EXPECT_TRUE(book["applied_presets"].is_array());
    // Exclamation marks are outside the base64url alphabet, so the cursor fails at decoding.
    expect_error(call("GET", "/v1/books?cursor=!!", owner()), 400, "VALIDATION_FAILED",
                 "cursor must be a valid base64url token", "cursor");
}

TEST(BookStatusRoute, ArchivesAndReactivatesWithRefusals) {
    const json company_id = create_company({{"name", "Status"}})["id"];
    json book = create_book({{"company_id", company_id}, {"name", "S"}});
    const std::string path = "/v1/books/" + book["id"].get<std::string>() + "/status";

    // The status is invalid as well, so the 404 shows that the book is looked up before the body
    // is checked.
    expect_error(call("PATCH", "/v1/books/no-such-book/status", owner(), json{{"status", "bogus"}}.dump()), 404,
                 "BOOK_NOT_FOUND", "book not found");
    // Null, blank and non-string values count as no status at all, while other text gets the
    // message that lists the two choices.
    for (const json& status : {json(nullptr), json("  "), json(1)})
        expect_error(call("PATCH", path, owner(), json{{"status", status}}.dump()), 400, "VALIDATION_FAILED",
                     "status is required", "status");
    // The word inactive contains active, so this also rules out matching on part of the text.
    expect_error(call("PATCH", path, owner(), json{{"status", "inactive"}}.dump()), 400, "VALIDATION_FAILED",
                 "status must be active or archived", "status");

    ClientResponse archived = call("PATCH", path, owner(), json{{"status", " ARCHIVED "}}.dump());
    ASSERT_EQ(archived.status, 200) << archived.body;
    EXPECT_EQ(body_of(archived)["status"], "archived");
    EXPECT_EQ(body_of(archived)["applied_presets"], json::array());

    // Archived books stay readable and refuse settings changes until reactivated, even
    // for a body that would fail validation.
    ClientResponse read = call("GET", "/v1/books/" + book["id"].get<std::string>(), owner());
    EXPECT_EQ(body_of(read)["status"], "archived");
    const std::string settings = "/v1/books/" + book["id"].get<std::string>() + "/settings";
    expect_error(call("PATCH", settings, owner(), json::object().dump()), 409, "BOOK_ARCHIVED_IMMUTABLE",
                 "archived books are read-only; reactivate before editing settings");

    // Archiving an archived book succeeds, whereas the same request on an archived company is a
    // 409. The timestamp may stay or move forward, but must not go back.
    ClientResponse again = call("PATCH", path, owner(), json{{"status", "archived"}}.dump());
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_GE(body_of(again)["updated_at"].get<std::string>(), body_of(archived)["updated_at"].get<std::string>());

    ClientResponse active = call("PATCH", path, owner(), json{{"status", "active"}}.dump());
    ASSERT_EQ(active.status, 200) << active.body;
    // The settings route that answered 409 above must work again once the book is active.
    ClientResponse renamed = call("PATCH", settings, owner(), json{{"name", "Back"}}.dump());
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(body_of(renamed)["name"], "Back");
}

// Changing the scenario without naming a level resets the level to the new scenario's default,
// even if that replaces the current one: light becomes strict here. Code and name, not sent, stay
// as they were.
TEST(BookSettingsRoute, ChangesOnlyGivenSettingsWithApprovalDefaults) {
    const json company_id = create_company({{"name", "Settings Route"}})["id"];
    json book = create_book({{"company_id", company_id}, {"name", "Light"}, {"usage_scenario", "solo"}});
    ASSERT_EQ(book["approval_level"], "light");
    const std::string path = "/v1/books/" + book["id"].get<std::string>() + "/settings";

    ClientResponse firm = call("PATCH", path, owner(), json{{"usage_scenario", "accounting_firm"}}.dump());
    ASSERT_EQ(firm.status, 200) << firm.body;
    EXPECT_EQ(body_of(firm)["usage_scenario"], "accounting_firm");
    EXPECT_EQ(body_of(firm)["approval_level"], "strict");
    EXPECT_EQ(body_of(firm)["code"], book["code"]);
    EXPECT_EQ(body_of(firm)["name"], "Light");

    // A level sent along with the scenario wins over the default: solo alone would give light, but
    // balanced is stored as standard.
    ClientResponse explicit_level =
        call("PATCH", path, owner(), json{{"usage_scenario", "solo"}, {"approval_level", "balanced"}}.dump());
    EXPECT_EQ(body_of(explicit_level)["approval_level"], "standard");

    // With no scenario in the body the level is left alone. Deriving it again from solo would turn
    // standard back into light.
    ClientResponse language = call("PATCH", path, owner(), json{{"report_export_language", "ZH-HANT"}}.dump());
    EXPECT_EQ(body_of(language)["report_export_language"], "zh-Hant");
    EXPECT_EQ(body_of(language)["approval_level"], "standard");

    // This route trims the code and stores it in capitals, while creation keeps the letter case as
    // sent. The capitals follow Unicode rules, where ß becomes SS, so the code can grow longer.
    ClientResponse code = call("PATCH", path, owner(), json{{"code", "  ledger-ß "}}.dump());
    ASSERT_EQ(code.status, 200) << code.body;
    EXPECT_EQ(body_of(code)["code"], "LEDGER-SS");
    // The book's own code in another case is no conflict.
    EXPECT_EQ(call("PATCH", path, owner(), json{{"code", "ledger-ss"}}.dump()).status, 200);
}

// With several bad fields the first in the route's own order is reported: code comes before name
// when both are null. Null is refused for these settings, although creation takes a null
// approval_level as a request for the default. A status sent here does not count as a setting.
TEST(BookSettingsRoute, RefusalsInKeyOrder) {
    const json company_id = create_company({{"name", "Settings Refusals"}})["id"];
    // Holds the code that other-code runs into below, so that the conflict is with another book
    // and not with the one being changed.
    create_book({{"company_id", company_id}, {"name", "Other"}, {"code", "OTHER-CODE"}});
    json book = create_book({{"company_id", company_id}, {"name", "Mine"}});
    const std::string path = "/v1/books/" + book["id"].get<std::string>() + "/settings";
    struct Case {
        json payload;
        int status;
        std::string code, message, field_path;
    } cases[] = {
        {json::object(), 400, "VALIDATION_FAILED", "at least one book settings field is required", "settings"},
        {{{"status", "archived"}},
         400,
         "VALIDATION_FAILED",
         "at least one book settings field is required",
         "settings"},
        {{{"code", nullptr}, {"name", nullptr}}, 400, "VALIDATION_FAILED", "code is required", "code"},
        {{{"code", " "}}, 400, "VALIDATION_FAILED", "must not be empty", "code"},
        {{{"code", 9}}, 400, "VALIDATION_FAILED", "must be a string", "code"},
        {{{"code", "other-code"}}, 409, "BOOK_CODE_EXISTS", "book code already exists", ""},
        {{{"name", nullptr}}, 400, "VALIDATION_FAILED", "name is required", "name"},
        {{{"usage_scenario", ""}}, 400, "VALIDATION_FAILED", "usage_scenario is required", "usage_scenario"},
        {{{"usage_scenario", "corp"}},
         400,
         "VALIDATION_FAILED",
         "usage_scenario must be solo, small_business, or accounting_firm",
         "usage_scenario"},
        {{{"approval_level", 3}}, 400, "VALIDATION_FAILED", "approval_level is required", "approval_level"},
        {{{"approval_level", "loose"}},
         400,
         "VALIDATION_FAILED",
         "approval_level must be light, standard, or strict",
         "approval_level"},
        {{{"report_export_language", nullptr}},
         400,
         "VALIDATION_FAILED",
         "report_export_language is required",
         "report_export_language"},
        {{{"report_export_language", "de"}},
         400,
         "VALIDATION_FAILED",
         "report_export_language must be en, fr, zh-Hans, or zh-Hant",
         "report_export_language"},
    };
    // All cases go to the same book, and the last check compares it whole with its state at
    // creation. A refused request may therefore not even move updated_at.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        expect_error(call("PATCH", path, owner(), c.payload.dump()), c.status, c.code, c.message, c.field_path);
    }
    // An empty body is a 400 on an existing book, so the lookup comes first here too.
    expect_error(call("PATCH", "/v1/books/missing/settings", owner(), json::object().dump()), 404, "BOOK_NOT_FOUND",
                 "book not found");
    // Nothing of the refused requests stayed.
    EXPECT_EQ(body_of(call("GET", "/v1/books/" + book["id"].get<std::string>(), owner())), book);
}
