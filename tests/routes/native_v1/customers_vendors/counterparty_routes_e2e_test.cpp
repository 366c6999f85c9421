// The customer and vendor routes seen from outside: the real binary, tokens made through
// the token route, HTTP. Documents of kinds that have no routes yet are written straight
// into the service's database file.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/test_server.h"

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using nlohmann::json;
using corvane::testing::owner;

namespace {

// The static local makes the token on first use and hands the same one to later callers. The tests
// use it as the caller without admin scope.
const std::string& bookkeeper() {
    static const std::string token = corvane::testing::create_api_token("bookkeeper", "bookkeeper-parties");
    return token;
}

// A fresh book of its own for each test.
std::string create_book(const std::string& code) {
    // The company comes first because the book payload needs its id. The function returns the id
    // of the book.
    const json company = corvane::testing::post_created("/v1/companies", owner(), {{"name", code + " Co"}});
    return corvane::testing::post_created("/v1/books", owner(),
                                          {{"company_id", company["id"]}, {"code", code}, {"name", code}})["id"];
}

// Tests append "/id", ":action" or a query string to this path.
std::string base(const std::string& book, const std::string& collection) {
    return "/v1/books/" + book + "/" + collection;
}

json create_party(const std::string& book, const std::string& collection, const json& payload) {
    return corvane::testing::post_created(base(book, collection), owner(), payload);
}

// Assets and expenses get a debit normal balance, the other types a credit one. The name is built
// from the code, so account 2000 can also be referred to as "Account 2000". An inactive account is
// first created like the others and then deactivated through its own route.
std::string create_account(const std::string& book, const std::string& code, const std::string& type,
                           const std::string& status = "active") {
    const bool debit = type == "asset" || type == "expense";
    const json account = corvane::testing::post_created(base(book, "accounts"), owner(),
                                                        {{"code", code},
                                                         {"name", "Account " + code},
                                                         {"type", type},
                                                         {"normal_balance", debit ? "debit" : "credit"},
                                                         {"report_category", "operating"}});
    if (status == "inactive") {
        // EXPECT is used because the ASSERT macros of GoogleTest return without a value and do not
        // compile in a function that returns a string.
        EXPECT_EQ(call("POST", base(book, "accounts") + "/" + account["id"].get<std::string>() + ":deactivate",
                       owner())
                      .status,
                  200);
    }
    return account["id"];
}

// Keeps the order of the answer, so one comparison checks both which parties are listed and how
// they are sorted.
std::vector<std::string> codes_of(const ClientResponse& response) {
    std::vector<std::string> codes;
    const json body = body_of(response);  // held: the loop must not iterate a destroyed temporary
    for (const json& item : body["items"]) codes.push_back(item["code"]);
    return codes;
}

std::int64_t audit_rows(corvane::db::Connection& conn, const std::string& entity_id) {
    auto count = conn.prepare("SELECT COUNT(*) FROM audit_log WHERE entity_id = ?1");
    count.bind(1, entity_id);
    // COUNT(*) yields one row even when nothing matches, so the result of the step is not looked
    // at.
    count.step();
    return count.column_int64(0);
}

// Works on its own copy; the caller's object keeps the key.
json without(json object, const std::string& key) {
    object.erase(key);
    return object;
}

// The look-alike name refusal: its one detail at "name" names the matching party.
void expect_name_conflict(const ClientResponse& response, const std::string& word, const std::string& detail = "") {
    // A failed ASSERT leaves this helper but not the test that called it. Here it keeps the lines
    // below from reading error fields out of an answer of another kind.
    ASSERT_EQ(response.status, 409) << response.body;
    const json error = body_of(response)["error"];
    // The conditional gives a plain character pointer, so the suffix has to be a std::string for
    // the plus to join them.
    EXPECT_EQ(error["code"], (word == "customer" ? "CUSTOMER" : "VENDOR") + std::string("_NAME_EXISTS"));
    EXPECT_EQ(error["message"], word + " name already exists after normalization; reuse the existing " + word +
                                    " or choose a more specific display name");
    ASSERT_EQ(error["details"].size(), 1u) << response.body;
    EXPECT_EQ(error["details"][0]["field_path"], "name");
    // An empty detail means the caller does not care which party is named; the count and the field
    // path are still checked.
    if (!detail.empty()) {
        EXPECT_EQ(error["details"][0]["message"], detail);
    }
}

}  // namespace

TEST(CounterpartyRoutes, CreateTrimsAndNormalisesFieldsAndRefusesLookAlikeNamesAndTakenCodes) {
    const std::string book = create_book("CVCREATE");
    // The name and code are trimmed, the currency is trimmed and upper-cased, and the code keeps
    // its case. The numeric email is not refused but stored as null, unlike a numeric code, which
    // is an error further down.
    ClientResponse created = call_json("POST", base(book, "customers"), owner(),
                                       {{"name", "  Northwind Traders Ltd. "},
                                        {"code", " nw-7 "},
                                        {"default_currency", " eur "},
                                        {"email", 17}});
    ASSERT_EQ(created.status, 201) << created.body;
    const json customer = body_of(created);
    // Pins the size of the answer: adding or removing a field of a customer means changing this
    // number too.
    EXPECT_EQ(customer.size(), 20u) << customer;
    EXPECT_EQ(customer["name"], "Northwind Traders Ltd.");
    EXPECT_EQ(customer["code"], "nw-7");
    EXPECT_EQ(customer["default_currency"], "EUR");
    EXPECT_TRUE(customer["email"].is_null());
    EXPECT_TRUE(customer["default_ar_account_id"].is_null());
    EXPECT_EQ(customer["status"], "active");
    EXPECT_EQ(customer["default_dimensions"], json::array());
    EXPECT_EQ(customer["created_at"], customer["updated_at"]);
    // The answer of the create is what a read of the row gives.
    ClientResponse read = call("GET", base(book, "customers") + "/" + customer["id"].get<std::string>(), owner());
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(body_of(read), customer);

    // The stored name loses its trailing "Ltd." and the hyphen here splits words, so both sides
    // have the key "northwind traders".
    ClientResponse look_alike = call_json("POST", base(book, "customers"), owner(), {{"name", "NORTHWIND-TRADERS"}});
    expect_name_conflict(look_alike, "customer");
    EXPECT_EQ(body_of(look_alike)["error"]["details"][0]["message"],
              "matches existing customer Northwind Traders Ltd. (nw-7) with id " + customer["id"].get<std::string>());
    // Codes collide without regard to case, even though "nw-7" is stored as written. The name is a
    // new one, so the refusal can only come from the code.
    expect_error(call_json("POST", base(book, "customers"), owner(), {{"name", "Fabrikam"}, {"code", "NW-7"}}), 409,
                 "CUSTOMER_CODE_EXISTS", "code already exists");

    // Field readers, in the order the create runs them.
    struct Refusal {
        json payload;
        std::string message;
        std::string field;
    };
    // A blank code, a code of the wrong type and a missing name each have their own wording. A
    // body that is an array is read like an object without a name, so it also ends in "name is
    // required".
    const std::vector<Refusal> refusals{
        {{{"name", "Blank Code"}, {"code", "  "}}, "must not be empty", "code"},
        {{{"name", "Numeric Code"}, {"code", 7}}, "must be a string", "code"},
        {{{"code", "X-1"}}, "name is required", "name"},
        {json::array({1}), "name is required", "name"},
        {{{"name", "Dims"}, {"default_dimensions", "D1"}}, "must be an array", "default_dimensions"},
        {{{"name", "Closed"}, {"status", "closed"}}, "status has an unsupported value", "status"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.payload.dump());
        expect_error(call_json("POST", base(book, "customers"), owner(), refusal.payload), 400, "VALIDATION_FAILED",
                     refusal.message, refusal.field);
    }
    // The status is trimmed and lower-cased before it is compared with the supported values, so "
    // Archived " is accepted.
    const json archived = create_party(book, "customers", {{"name", "Archived One"}, {"status", " Archived "}});
    EXPECT_EQ(archived["status"], "archived");
    // A missing scope is answered with status 400 and the code FORBIDDEN, not with 403.
    expect_error(call_json("POST", base(book, "customers"), bookkeeper(), {{"name", "Not Allowed"}}), 400,
                 "FORBIDDEN", "admin scope is required");
}

// The steps build on one another: two generated codes, one code supplied by hand, then a generated
// one that has to step over it. Changing their order changes the expected numbers.
TEST(CounterpartyRoutes, GeneratedCodesPassOverTakenOnesAndEachKindCountsOnItsOwn) {
    const std::string book = create_book("CVCODES");
    EXPECT_EQ(create_party(book, "customers", {{"name", "Alpha"}})["code"], "CUST-0001");
    // An explicit null code asks for a generated one, just like leaving the field out.
    EXPECT_EQ(create_party(book, "customers", {{"name", "Beta"}, {"code", nullptr}})["code"], "CUST-0002");
    // Taking "cust-0003" in lower case still uses up CUST-0003, so the next generated code is
    // CUST-0004.
    EXPECT_EQ(create_party(book, "customers", {{"name", "Gamma"}, {"code", "cust-0003"}})["code"], "cust-0003");
    EXPECT_EQ(create_party(book, "customers", {{"name", "Delta"}})["code"], "CUST-0004");
    // A refused create gives its drawn number back.
    expect_name_conflict(call_json("POST", base(book, "customers"), owner(), {{"name", "alpha inc"}}), "customer");
    // Delta had 4, and the refused "alpha inc" in between leaves no gap, so this one gets 5 and
    // not 6.
    EXPECT_EQ(create_party(book, "customers", {{"name", "Epsilon"}})["code"], "CUST-0005");

    // A vendor may carry a customer's name; its codes have their own sequence.
    EXPECT_EQ(create_party(book, "vendors", {{"name", "Alpha"}})["code"], "VEND-0001");
    // "ALPHA LLC" reduces to "alpha", which now belongs to a vendor as well. The refusal carries
    // the vendor's own error code.
    ClientResponse vendor_look_alike = call_json("POST", base(book, "vendors"), owner(), {{"name", "ALPHA LLC"}});
    ASSERT_EQ(vendor_look_alike.status, 409) << vendor_look_alike.body;
    EXPECT_EQ(body_of(vendor_look_alike)["error"]["code"], "VENDOR_NAME_EXISTS");
}

TEST(CounterpartyRoutes, DefaultAccountsMustBeActiveAccountsOfTheKindsTypes) {
    const std::string book = create_book("CVACCTS");
    const std::string receivables = create_account(book, "1100", "asset");
    const std::string payables = create_account(book, "2000", "liability");
    // The returned id is dropped because the refusal below names this account by its code.
    create_account(book, "1900", "asset", "inactive");

    // An account may be given by code, by name or by id, and the answer holds the id in each case.
    // This create uses a code and a name; the vendor below uses an id.
    const json customer = create_party(
        book, "customers",
        {{"name", "Typed"}, {"default_ar_account_id", "1100"}, {"default_unapplied_account_id", "Account 2000"}});
    EXPECT_EQ(customer["default_ar_account_id"], receivables);
    EXPECT_EQ(customer["default_unapplied_account_id"], payables);
    // A number in an account field reads as null and is not refused.
    const json vendor = create_party(
        book, "vendors", {{"name", "Typed"}, {"default_ap_account_id", payables}, {"default_unapplied_account_id", 5}});
    EXPECT_EQ(vendor["default_ap_account_id"], payables);
    EXPECT_TRUE(vendor["default_unapplied_account_id"].is_null());

    struct Refusal {
        std::string collection;
        std::string field;
        std::string reference;
        std::string code;
        std::string message;
    };
    // The type wanted for default_unapplied_account_id depends on the kind: a liability for
    // customers, an asset for vendors. That is why the field appears twice with opposite accounts.
    // Account 1900 is an asset, so its type fits and the inactive state alone causes the refusal.
    const std::vector<Refusal> refusals{
        {"customers", "default_ar_account_id", "2000", "ACCOUNT_TYPE_MISMATCH",
         "default_ar_account_id must reference a asset account"},
        {"customers", "default_unapplied_account_id", "1100", "ACCOUNT_TYPE_MISMATCH",
         "default_unapplied_account_id must reference a liability account"},
        {"vendors", "default_ap_account_id", "1100", "ACCOUNT_TYPE_MISMATCH",
         "default_ap_account_id must reference a liability account"},
        {"vendors", "default_unapplied_account_id", "2000", "ACCOUNT_TYPE_MISMATCH",
         "default_unapplied_account_id must reference a asset account"},
        {"customers", "default_ar_account_id", "9999", "ACCOUNT_NOT_FOUND",
         "default_ar_account_id must reference an existing account"},
        {"customers", "default_ar_account_id", "1900", "ACCOUNT_INACTIVE",
         "default_ar_account_id must reference an active account"},
    };
    // Both routes must give the same code, message and field path, so each case is sent once as a
    // create and once as a patch of a party that already exists.
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.collection + " " + refusal.field + " " + refusal.reference);
        expect_error(call_json("POST", base(book, refusal.collection), owner(),
                               {{"name", "Refused " + refusal.reference}, {refusal.field, refusal.reference}}),
                     400, refusal.code, refusal.message, refusal.field);
        // A patch resolves the same way.
        const std::string id = refusal.collection == "customers" ? customer["id"] : vendor["id"];
        expect_error(call_json("PATCH", base(book, refusal.collection) + "/" + id, owner(),
                               {{refusal.field, refusal.reference}}),
                     400, refusal.code, refusal.message, refusal.field);
    }
}

// The patches run in sequence on the same customer, so each step starts from what the accepted
// ones before it left behind.
TEST(CounterpartyRoutes, PatchUpperCasesCodesKeepsAbsentFieldsAndGuardsTheNameEveryTime) {
    const std::string book = create_book("CVPATCH");
    const json first = create_party(book, "customers",
                                    {{"name", "Northwind"}, {"code", "nw-7"}, {"email", "a@example.com"}, {"city", "Oslo"}});
    // This party is there to be collided with: first by its code, then by its name, and at the end
    // by a row that copies its name.
    const json second = create_party(book, "customers", {{"name", "Contoso"}, {"code", "c-1"}});
    const std::string item = base(book, "customers") + "/" + first["id"].get<std::string>();
    // A second connection to the service's database, used to count audit rows and to insert a row
    // that the create route would refuse.
    auto conn = corvane::testing::open_shared_database();

    // A create keeps the case of a code, a patch does not: "nw-7" was stored as sent, while
    // "nw-7b" becomes "NW-7B". The email was not sent and must stay.
    ClientResponse recoded = call_json("PATCH", item, owner(), {{"code", "nw-7b"}});
    ASSERT_EQ(recoded.status, 200) << recoded.body;
    EXPECT_EQ(body_of(recoded)["code"], "NW-7B");
    EXPECT_EQ(body_of(recoded)["email"], "a@example.com");
    // Upper-casing covers more than ASCII and may lengthen the code: the sharp s turns into two
    // letters, so six letters become the seven of "STRASSE".
    EXPECT_EQ(body_of(call_json("PATCH", item, owner(), {{"code", "straße"}}))["code"], "STRASSE");
    // Its own code back, in any case, is no conflict; another party's is.
    EXPECT_EQ(call_json("PATCH", item, owner(), {{"code", "strasse"}}).status, 200);
    // The other party's code is stored as "c-1", so this match again depends on ignoring case.
    expect_error(call_json("PATCH", item, owner(), {{"code", "C-1"}}), 409, "CUSTOMER_CODE_EXISTS",
                 "code already exists");

    // An empty patch rewrites the row unchanged but for updated_at, and is audited once.
    const json before = body_of(call("GET", item, owner()));
    // The create and the patches above have already left audit rows, so the count is taken right
    // before the empty patch and compared as a difference.
    const std::int64_t audits = audit_rows(*conn, first["id"]);
    ClientResponse empty = call_json("PATCH", item, owner(), json::object());
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(without(body_of(empty), "updated_at"), without(before, "updated_at"));
    // Timestamps of this fixed-width form sort as text in time order. Equality is allowed because
    // both writes may fall within the same tick of the clock.
    EXPECT_GE(body_of(empty)["updated_at"].get<std::string>(), before["updated_at"].get<std::string>());
    EXPECT_EQ(audit_rows(*conn, first["id"]), audits + 1);

    // For email, null clears the stored value, and a city of the wrong type is cleared the same
    // way. A null status is accepted and leaves the party active.
    ClientResponse cleared = call_json("PATCH", item, owner(), {{"email", nullptr}, {"status", nullptr}, {"city", 3}});
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_TRUE(body_of(cleared)["email"].is_null());
    EXPECT_TRUE(body_of(cleared)["city"].is_null());
    EXPECT_EQ(body_of(cleared)["status"], "active");
    // An absent code keeps the old one, but a code that is present and null is an error.
    expect_error(call_json("PATCH", item, owner(), {{"code", nullptr}}), 400, "VALIDATION_FAILED", "code is required",
                 "code");
    expect_error(call_json("PATCH", item, owner(), {{"status", "closed"}}), 400, "VALIDATION_FAILED",
                 "status has an unsupported value", "status");
    // "CONTOSO, Inc." and the second party's name share the key "contoso".
    expect_name_conflict(call_json("PATCH", item, owner(), {{"name", "CONTOSO, Inc."}}), "customer");
    // The body has a fault of its own, the null code, yet the answer is 404: the party is looked
    // up before the fields are read.
    expect_error(call_json("PATCH", base(book, "customers") + "/no-such-id", owner(), {{"code", nullptr}}), 404,
                 "CUSTOMER_NOT_FOUND", "customer not found");

    // A look-alike that entered the table some other way blocks any patch of either party.
    conn->prepare(R"(INSERT INTO customers (id, book_id, code, name, created_at, updated_at)
                     VALUES ('cv-twin', ?1, 'TWIN', 'contoso ltd', '2024-01-01T00:00:00.000Z',
                             '2024-01-01T00:00:00.000Z'))")
        .bind(1, book)
        .run();
    // Nothing is sent, so the guard works on the stored name. It passes over the patched party
    // itself and then finds the inserted twin, whose "contoso ltd" also reduces to "contoso".
    ClientResponse blocked = call_json("PATCH", base(book, "customers") + "/" + second["id"].get<std::string>(),
                                       owner(), json::object());
    ASSERT_EQ(blocked.status, 409) << blocked.body;
    EXPECT_EQ(body_of(blocked)["error"]["details"][0]["message"],
              "matches existing customer contoso ltd (TWIN) with id cv-twin");
}

TEST(CounterpartyRoutes, ReadsRefuseActionSuffixesBadSortsAndOtherBooksParties) {
    const std::string book = create_book("CVREAD");
    const std::string other_book = create_book("CVREAD2");
    // The creation order gives zeta VEND-0001, Alpha Supplies VEND-0002 and Mid VEND-0003. Names
    // and emails are chosen so that sorting by name, by email and by code descending gives three
    // different orders, and a sort key that was ignored would be noticed.
    const json zeta = create_party(book, "vendors", {{"name", "zeta"}, {"email", "b@example.com"}});
    const json alpha = create_party(book, "vendors", {{"name", "Alpha Supplies"}, {"email", "c@example.com"}});
    const json mid = create_party(book, "vendors", {{"name", "Mid"}, {"email", "a@example.com"}, {"city", "Lisbon"}});
    const std::string vendors = base(book, "vendors");

    // The suffix check comes before the token and the book.
    expect_error(call("GET", base("no-book", "vendors") + "/" + zeta["id"].get<std::string>() + ":merge", ""), 400,
                 "VALIDATION_FAILED", "GET vendor route does not accept action suffix", "vendor_target");
    // The id is real but belongs to the first book; under another book's path it counts as not
    // found.
    expect_error(call("GET", base(other_book, "vendors") + "/" + zeta["id"].get<std::string>(), owner()), 404,
                 "VENDOR_NOT_FOUND", "vendor not found");

    // Without parameters the list is sorted by name, ascending.
    ClientResponse by_name = call("GET", vendors, owner());
    ASSERT_EQ(by_name.status, 200) << by_name.body;
    EXPECT_EQ(codes_of(by_name), (std::vector<std::string>{alpha["code"], mid["code"], zeta["code"]}));
    // A listed item has the same fields and values as the answer to its create.
    EXPECT_EQ(body_of(by_name)["items"][0], alpha);
    // The sort key is accepted in upper case too.
    EXPECT_EQ(codes_of(call("GET", vendors + "?sort_by=EMAIL", owner())),
              (std::vector<std::string>{mid["code"], zeta["code"], alpha["code"]}));
    ClientResponse first_page = call("GET", vendors + "?sort_by=code&sort_dir=desc&limit=2", owner());
    EXPECT_EQ(codes_of(first_page), (std::vector<std::string>{"VEND-0003", "VEND-0002"}));
    // The cursor is sent along with the same sort and limit as the first page. Two of the three
    // vendors were shown there, which leaves one.
    ClientResponse next_page = call(
        "GET", vendors + "?sort_by=code&sort_dir=desc&limit=2&cursor=" +
                   body_of(first_page)["page"]["next_cursor"].get<std::string>(),
        owner());
    EXPECT_EQ(codes_of(next_page), (std::vector<std::string>{"VEND-0001"}));
    // The total covers the whole result and not the page: it is 3 even on the last page, which
    // lists a single vendor.
    EXPECT_EQ(body_of(by_name)["page"]["total_count"], 3);
    EXPECT_EQ(body_of(next_page)["page"]["total_count"], 3);
    // The search ignores case and looks beyond the name: "Lisbon" occurs in Mid's city and nowhere
    // else here.
    ClientResponse searched = call("GET", vendors + "?search=LISBON", owner());
    EXPECT_EQ(codes_of(searched), (std::vector<std::string>{mid["code"]}));
    EXPECT_EQ(body_of(searched)["page"]["total_count"], 1);
    // A party whose creation time lies after the first page's snapshot is neither listed nor counted.
    corvane::testing::open_shared_database()
        ->prepare("UPDATE vendors SET created_at = '2999-01-01T00:00:00.000Z' WHERE id = ?1")
        .bind(1, zeta["id"].get<std::string>())
        .run();
    // This is a new first page with a snapshot of its own. Zeta is still in the table, yet the
    // total falls from 3 to 2.
    ClientResponse before_zeta = call("GET", vendors, owner());
    EXPECT_EQ(codes_of(before_zeta), (std::vector<std::string>{alpha["code"], mid["code"]}));
    EXPECT_EQ(body_of(before_zeta)["page"]["total_count"], 2);
    expect_error(call("GET", vendors + "?sort_by=tax_id", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of name, code, status, email, created_at, updated_at", "sort_by");
    // An existing book without vendors answers with an empty list, while an unknown book is a 404.
    EXPECT_EQ(body_of(call("GET", base(other_book, "vendors"), owner()))["items"], json::array());
    expect_error(call("GET", base("no-book", "vendors"), owner()), 404, "BOOK_NOT_FOUND", "book not found");

    // Stored links that are no JSON array read as none; an array comes back as stored.
    auto conn = corvane::testing::open_shared_database();
    // The object has a name so that it lives to the end of the test; an unnamed temporary would be
    // destroyed on this very line.
    corvane::testing::UnloggedExchanges written_behind_the_service;
    // Each pair is the text put into the column and the value the route must show. The first is
    // valid JSON but an object, so it too reads as an empty list. The last shows that reading does
    // not filter: an unrecognised key stays in the answer.
    const std::vector<std::pair<std::string, json>> stored{
        {R"({"dimension_id":"d1"})", json::array()},
        {"   ", json::array()},
        {"not json", json::array()},
        {R"([{"dimension_id":"gone","extra":1}])", json::parse(R"([{"dimension_id":"gone","extra":1}])")},
    };
    for (const auto& [text, shown] : stored) {
        SCOPED_TRACE(text);
        conn->prepare("UPDATE vendors SET default_dimensions_json = ?1 WHERE id = ?2")
            .bind_all(text, mid["id"].get<std::string>())
            .run();
        EXPECT_EQ(body_of(call("GET", vendors + "/" + mid["id"].get<std::string>(), owner()))["default_dimensions"],
                  shown);
    }
    // Relies on the last pass of the loop, which left the array with "gone" in Mid's row.
    // Reordering the pairs above would break this search, which reaches into the stored dimension
    // links.
    EXPECT_EQ(codes_of(call("GET", vendors + "?search=gone", owner())), (std::vector<std::string>{mid["code"]}));
}

namespace {

// One kind's merge: the tables that name a party, each with a row insert whose
// parameters are the row id, the book and the party.
struct MergeCase {
    std::string collection;
    std::string word;
    std::vector<std::pair<std::string, std::string>> documents;  // table, insert
    std::vector<std::string> answered_counts;
    std::vector<std::string> recorded_counts;
};

// The inserts use the row id as the document number as well, so rows stay distinct without another
// parameter. The timestamps are the bare letter 't', which makes a row that the merge has stamped
// easy to tell from one it left alone.
const std::vector<MergeCase>& merge_cases() {
    static const std::vector<MergeCase> cases{
        {"customers",
         "customer",
         {{"invoices", R"(INSERT INTO invoices (id, book_id, customer_id, invoice_number, issue_date, due_date, currency,
                              amount_total, amount_due, status, created_at, updated_at)
                          VALUES (?1, ?2, ?3, ?1, '2024-01-01', '2024-01-31', 'USD', '10.00', '10.00', 'open', 't', 't'))"},
          {"receipts", R"(INSERT INTO receipts (id, book_id, customer_id, receipt_number, receipt_date, currency,
                              amount_total, unapplied_amount, status, created_at, updated_at)
                          VALUES (?1, ?2, ?3, ?1, '2024-01-01', 'USD', '10.00', '10.00', 'posted', 't', 't'))"},
          {"sales_receipts", R"(INSERT INTO sales_receipts (id, book_id, customer_id, sales_receipt_number, sale_date,
                                    currency, amount_total, status, created_at, updated_at)
                                VALUES (?1, ?2, ?3, ?1, '2024-01-01', 'USD', '10.00', 'posted', 't', 't'))"},
          {"customer_refunds", R"(INSERT INTO customer_refunds (id, book_id, customer_id, refund_mode,
                                      customer_refund_number, refund_date, currency, amount_total, status, created_at,
                                      updated_at)
                                  VALUES (?1, ?2, ?3, 'balance', ?1, '2024-01-01', 'USD', '10.00', 'posted', 't', 't'))"}},
         {"updated_invoice_count", "updated_receipt_count"},
         {"updated_invoice_count", "updated_receipt_count", "updated_sales_receipt_count",
          "updated_customer_refund_count", "updated_recurring_template_count"}},
        {"vendors",
         "vendor",
         {{"bills", R"(INSERT INTO bills (id, book_id, vendor_id, bill_number, issue_date, due_date, currency,
                           amount_total, amount_due, status, created_at, updated_at)
                       VALUES (?1, ?2, ?3, ?1, '2024-01-01', '2024-01-31', 'USD', '10.00', '10.00', 'open', 't', 't'))"},
          {"payments", R"(INSERT INTO payments (id, book_id, vendor_id, payment_number, payment_date, currency,
                              amount_total, unapplied_amount, status, created_at, updated_at)
                          VALUES (?1, ?2, ?3, ?1, '2024-01-01', 'USD', '10.00', '10.00', 'posted', 't', 't'))"},
          {"purchase_receipts", R"(INSERT INTO purchase_receipts (id, book_id, vendor_id, purchase_receipt_number,
                                       receipt_date, currency, exchange_rate, amount_total, status, created_at,
                                       updated_at)
                                   VALUES (?1, ?2, ?3, ?1, '2024-01-01', 'USD', '1', '10.00', 'posted', 't', 't'))"},
          {"expenses", R"(INSERT INTO expenses (id, book_id, vendor_id, expense_number, expense_date, currency,
                              amount_total, status, created_at, updated_at)
                          VALUES (?1, ?2, ?3, ?1, '2024-01-01', 'USD', '10.00', 'posted', 't', 't'))"},
          {"vendor_refunds", R"(INSERT INTO vendor_refunds (id, book_id, vendor_id, refund_mode, vendor_refund_number,
                                    refund_date, currency, amount_total, status, created_at, updated_at)
                                VALUES (?1, ?2, ?3, 'balance', ?1, '2024-01-01', 'USD', '10.00', 'posted', 't', 't'))"}},
         {"updated_bill_count", "updated_payment_count"},
         {"updated_bill_count", "updated_payment_count", "updated_purchase_receipt_count", "updated_expense_count",
          "updated_vendor_refund_count", "updated_recurring_template_count"}},
    };
    return cases;
}

}  // namespace

// Runs the same script for customers and vendors: seed the parties and their documents, try the
// refusals, merge, then read the result from the answer, the audit log and the tables, and finally
// repeat the request.
TEST(CounterpartyRoutes, MergeMovesEveryDocumentAndTemplateOfTheDuplicateAndDeletesIt) {
    int round = 0;
    for (const MergeCase& kind : merge_cases()) {
        SCOPED_TRACE(kind.collection);
        // The counter gives each kind a book code of its own, CVMERGE1 and CVMERGE2.
        const std::string book = create_book("CVMERGE" + std::to_string(++round));
        // The three names have different keys; look-alikes would already be refused on create.
        const std::string survivor = create_party(book, kind.collection, {{"name", "Survivor"}})["id"];
        const std::string duplicate = create_party(book, kind.collection, {{"name", "Duplicate"}})["id"];
        const std::string bystander = create_party(book, kind.collection, {{"name", "Bystander"}})["id"];
        const std::string party_key = kind.word + "_id";
        const std::string code_word = kind.word == "customer" ? "CUSTOMER" : "VENDOR";
        auto conn = corvane::testing::open_shared_database();
        // Each table gets one row for the duplicate and one for the bystander. The expected counts
        // are therefore exactly 1, and a merge that ignored the party would report 2.
        for (const auto& [table, insert] : kind.documents) {
            conn->prepare(insert).bind_all(table + "-d", book, duplicate).run();
            conn->prepare(insert).bind_all(table + "-b", book, bystander).run();
        }
        // A template has no party column; the party's id sits inside its JSON payload, so the
        // merge has to rewrite that text. The memo is there to show that other keys survive. The
        // template kind is 'invoice' in the vendor round too, and the template is still expected
        // to move.
        auto add_template = [&](const std::string& id, const std::string& party) {
            conn->prepare(R"(INSERT INTO recurring_templates (id, book_id, name, template_kind, cadence, start_date,
                                 payload_json, created_at, updated_at)
                             VALUES (?1, ?2, ?1, 'invoice', 'monthly', '2024-01-01', ?3, 't', 't'))")
                .bind_all(id, book, json{{party_key, party}, {"memo", "rent"}}.dump())
                .run();
        };
        // Both rounds write to the same database, so the kind is part of the template id to keep
        // the ids apart.
        add_template("tpl-d-" + kind.word, duplicate);
        add_template("tpl-b-" + kind.word, bystander);
        const std::string item = base(book, kind.collection) + "/" + survivor;

        // Refusals that leave everything in place.
        expect_error(call("POST", item + ":Merge", owner(), "", "-"), 404,
                     code_word + "_ACTION_NOT_FOUND", kind.word + " action not found");
        // A POST without an action gets the same answer as the unknown ":Merge" above, which also
        // shows that action names are case-sensitive.
        expect_error(call("POST", base(book, kind.collection) + "/" + survivor, owner(), "", "-"), 404,
                     code_word + "_ACTION_NOT_FOUND", kind.word + " action not found");
        const std::string source_key = "source_" + kind.word + "_id";
        // The source id is trimmed before the comparison, so blanks around the survivor's own id
        // do not hide that the two are the same party.
        expect_error(call_json("POST", item + ":merge", owner(), {{source_key, " " + survivor + " "}}), 400,
                     code_word + "_MERGE_SELF",
                     source_key + " must differ from the surviving " + kind.word);
        // A request without a body is answered like one that lacks the field.
        expect_error(call("POST", item + ":merge", owner()), 400, "VALIDATION_FAILED", source_key + " is required",
                     source_key);
        // An empty id in front of a valid action is reported as a missing party, not as an unknown
        // action.
        expect_error(call_json("POST", base(book, kind.collection) + "/:merge", owner(), {{source_key, duplicate}}),
                     404, code_word + "_NOT_FOUND", kind.word + " not found");
        // The source is a valid duplicate here, so the scope is the one thing left to refuse. The
        // counts of 1 further down also confirm that none of these refused calls moved a row.
        expect_error(call_json("POST", item + ":merge", bookkeeper(), {{source_key, duplicate}}), 400, "FORBIDDEN",
                     "admin scope is required");

        // The key is sent again below to ask for a replay. It contains the kind, so the two rounds
        // do not share one.
        const std::string key = "merge-" + kind.word;
        ClientResponse merged = call_json("POST", item + ":merge", owner(), {{source_key, duplicate}}, key);
        ASSERT_EQ(merged.status, 200) << merged.body;
        const json answer = body_of(merged);
        // The four fields are the merged party's id, two counts and the survivor itself.
        EXPECT_EQ(answer.size(), 4u) << answer;
        EXPECT_EQ(answer["merged_" + kind.word + "_id"], duplicate);
        for (const std::string& count : kind.answered_counts) EXPECT_EQ(answer[count], 1) << count;
        EXPECT_EQ(answer[kind.word]["id"], survivor);

        // Two audit rows, the duplicate's first, its merge record counting every table.
        auto audits = conn->prepare(R"(SELECT entity_id, after_json FROM audit_log
                                       WHERE book_id = ?1 AND action = 'merge' ORDER BY rowid)");
        // The book filter keeps merges from the other round out, and the rowid order gives the
        // rows in the order they were written.
        audits.bind(1, book);
        ASSERT_TRUE(audits.step());
        EXPECT_EQ(audits.column_text(0), duplicate);
        // Parsed now because the next step moves the statement on to the survivor's row.
        const json record = json::parse(audits.column_text(1));
        ASSERT_TRUE(audits.step());
        EXPECT_EQ(audits.column_text(0), survivor);
        EXPECT_EQ(json::parse(audits.column_text(1)), answer[kind.word]);
        // No third row may follow: moved documents and templates do not get merge entries of their
        // own.
        EXPECT_FALSE(audits.step());
        // The duplicate's row is deleted, so its audit entry describes the merge in place of a
        // party.
        EXPECT_EQ(record["status"], "merged");
        EXPECT_EQ(record["merged_into_" + kind.word + "_id"], survivor);
        for (const std::string& count : kind.recorded_counts) EXPECT_EQ(record[count], 1) << count;
        // This one time is the yardstick for the rest of the test: the survivor, the moved
        // documents and the moved template must all carry it.
        const std::string merged_at = record["merged_at"];
        EXPECT_EQ(answer[kind.word]["updated_at"], merged_at);

        // Every document and template of the duplicate now names the survivor, stamped
        // with the merge time; the bystander's rows are untouched.
        for (const auto& [table, insert] : kind.documents) {
            SCOPED_TRACE(table);
            // Table and column names cannot be bound as parameters in SQL, so they are joined in
            // from the test's own table of cases; the row id is bound.
            auto row = conn->prepare("SELECT " + party_key + ", updated_at FROM " + table + " WHERE id = ?1");
            row.bind(1, table + "-d");
            ASSERT_TRUE(row.step());
            EXPECT_EQ(row.column_text(0), survivor);
            EXPECT_EQ(row.column_text(1), merged_at);
            // SQLite does not accept new bindings on a statement that has been stepped until it is
            // reset.
            row.reset();
            row.bind(1, table + "-b");
            ASSERT_TRUE(row.step());
            EXPECT_EQ(row.column_text(0), bystander);
            EXPECT_EQ(row.column_text(1), "t");
        }
        auto tpl = conn->prepare("SELECT payload_json, updated_at FROM recurring_templates WHERE id = ?1");
        tpl.bind(1, "tpl-d-" + kind.word);
        ASSERT_TRUE(tpl.step());
        // Compared as parsed JSON, so the spacing and key order of the rewritten text do not
        // matter.
        EXPECT_EQ(json::parse(tpl.column_text(0)), (json{{party_key, survivor}, {"memo", "rent"}}));
        EXPECT_EQ(tpl.column_text(1), merged_at);
        tpl.reset();
        tpl.bind(1, "tpl-b-" + kind.word);
        ASSERT_TRUE(tpl.step());
        // The bystander's template would give away a merge that rewrote payloads without checking
        // whose id they hold.
        EXPECT_EQ(json::parse(tpl.column_text(0))[party_key], bystander);

        expect_error(call("GET", base(book, kind.collection) + "/" + duplicate, owner()), 404,
                     code_word + "_NOT_FOUND", kind.word + " not found");
        // The same request replays its answer; a new one finds no duplicate left.
        ClientResponse replay = call_json("POST", item + ":merge", owner(), {{source_key, duplicate}}, key);
        // The duplicate is gone by now, so running the merge again would end in 404. A 200 with an
        // identical body has to be the remembered answer.
        EXPECT_EQ(replay.status, 200);
        EXPECT_EQ(body_of(replay), answer);
        // The same body without that key counts as a new request and runs into the deleted
        // duplicate.
        expect_error(call_json("POST", item + ":merge", owner(), {{source_key, duplicate}}), 404,
                     code_word + "_NOT_FOUND", kind.word + " not found");
    }
}
