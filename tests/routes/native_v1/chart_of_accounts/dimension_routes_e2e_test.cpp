// Dimensions and their values seen from outside: the real binary, an owner token, HTTP.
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
using nlohmann::json;
using corvane::testing::server;
using corvane::testing::create_token;
using corvane::testing::owner;

namespace {

// Creates a company first because the book's body needs its id. The checks are EXPECT and not
// ASSERT because a fatal googletest assertion can only be used in a function returning void.
std::string new_book() {
    ClientResponse company = call("POST", "/v1/companies", owner(), json{{"name", "Dimension Co"}}.dump());
    EXPECT_EQ(company.status, 201) << company.body;
    ClientResponse book = call("POST", "/v1/books", owner(),
                               json{{"company_id", body_of(company)["id"]}, {"name", "Dimension book"}}.dump());
    EXPECT_EQ(book.status, 201) << book.body;
    return body_of(book)["id"];
}

}  // namespace

// The steps build on one another: the generated codes rely on a book without earlier dimensions,
// and the later counts and lists rely on exactly one dimension and two values having been created.
// A step added in between can change those expectations.
TEST(DimensionRoutesE2E, DimensionsAndValuesThroughTheirRoutes) {
    const std::string book = new_book();
    const std::string base = "/v1/books/" + book;

    // Create: a generated code, defaults; a repeat with the same key replays the answer.
    const std::string body = json{{"name", "Channel"}, {"kind", "Channel"}}.dump();
    ClientResponse created = call("POST", base + "/dimensions", owner(), body, "dim-create-1");
    // Fatal, because the paths used from here on are built from the created dimension's id.
    ASSERT_EQ(created.status, 201) << created.body;
    const json dimension = body_of(created);
    // The first generated code in a new book.
    EXPECT_EQ(dimension["code"], "DIM-0001");
    // The kind was sent as "Channel" and comes back in lower case.
    EXPECT_EQ(dimension["kind"], "channel");
    ClientResponse replay = call("POST", base + "/dimensions", owner(), body, "dim-create-1");
    EXPECT_EQ(replay.status, 201);
    // The whole body is compared, id included, so a second insert under the same key would show up
    // here.
    EXPECT_EQ(replay.body, created.body);
    // Reusing the key with another body is refused; it neither replays the first answer nor
    // creates "Other".
    expect_error(call("POST", base + "/dimensions", owner(), json{{"name", "Other"}}.dump(), "dim-create-1"), 409,
                 "IDEMPOTENCY_CONFLICT", "idempotency key already used with a different payload");
    // Codes collide regardless of case: dim-0001 clashes with the generated DIM-0001.
    expect_error(call("POST", base + "/dimensions", owner(), json{{"code", "dim-0001"}, {"name", "x"}}.dump()), 409,
                 "DIMENSION_CODE_EXISTS", "code already exists");
    expect_error(call("POST", base + "/dimensions", owner(), json{{"applies_to", json::array()}, {"name", "x"}}.dump()),
                 400, "VALIDATION_FAILED", "applies_to must contain at least one scope", "applies_to");
    expect_error(call("POST", "/v1/books/no-such-book/dimensions", owner(), json{{"name", "x"}}.dump()), 404,
                 "BOOK_NOT_FOUND", "book not found");

    const std::string dimension_id = dimension["id"];
    const std::string dimension_path = base + "/dimensions/" + dimension_id;

    // Values: per-dimension codes, read back with their dimension.
    ClientResponse value = call("POST", dimension_path + "/values", owner(), json{{"name", "Web"}}.dump());
    ASSERT_EQ(value.status, 201) << value.body;
    // Values have their own numbering and prefix, separate from the dimension's.
    EXPECT_EQ(body_of(value)["code"], "DV-0001");
    EXPECT_EQ(body_of(value)["dimension_code"], "DIM-0001");
    EXPECT_EQ(body_of(value)["tagged_line_count"], 0);
    // This value is created inactive on purpose, so that the active and total counts differ later.
    // Its code is kept in the case it was sent in.
    ASSERT_EQ(call("POST", dimension_path + "/values", owner(),
                   json{{"code", "store"}, {"name", "Store"}, {"status", "inactive"}}.dump())
                  .status,
              201);
    // STORE clashes with store, so value codes ignore case too, and an inactive value still
    // occupies its code.
    expect_error(call("POST", dimension_path + "/values", owner(), json{{"code", "STORE"}, {"name", "x"}}.dump()), 409,
                 "DIMENSION_VALUE_CODE_EXISTS", "code already exists for this dimension");

    const std::string value_path = base + "/dimension-values/" + body_of(value)["id"].get<std::string>();
    ClientResponse patched_value = call("PATCH", value_path, owner(), json{{"name", "Online"}}.dump());
    ASSERT_EQ(patched_value.status, 200) << patched_value.body;
    EXPECT_EQ(body_of(patched_value)["name"], "Online");
    // Reading the value back has to give the same body as the PATCH answer, not just the new name.
    EXPECT_EQ(body_of(call("GET", value_path, owner())), body_of(patched_value));

    // The dimension counts its values; once inactive it takes no more.
    ClientResponse patched = call("PATCH", dimension_path, owner(), json{{"status", "inactive"}}.dump());
    ASSERT_EQ(patched.status, 200) << patched.body;
    // Deactivating the dimension leaves its values as they were: Web is still active and Store was
    // inactive from the start, hence 1 of 2.
    EXPECT_EQ(body_of(patched)["active_value_count"], 1);
    EXPECT_EQ(body_of(patched)["total_value_count"], 2);
    // Both values had to be added before the PATCH, since an inactive dimension takes no new ones.
    expect_error(call("POST", dimension_path + "/values", owner(), json{{"name", "Late"}}.dump()), 400,
                 "DIMENSION_INACTIVE", "dimension must be active before adding values");
    // The empty patch shows that an unknown id is answered with 404 even when there is nothing to
    // change.
    expect_error(call("PATCH", base + "/dimensions/elsewhere", owner(), json::object().dump()), 404,
                 "DIMENSION_NOT_FOUND", "dimension not found");

    // Lists.
    ClientResponse dimensions = call("GET", base + "/dimensions", owner());
    ASSERT_EQ(dimensions.status, 200) << dimensions.body;
    // One item confirms that neither the replay nor the refused requests left a row behind. The
    // dimension is listed although it is now inactive.
    EXPECT_EQ(body_of(dimensions)["items"].size(), 1u);
    EXPECT_EQ(body_of(dimensions)["items"][0], body_of(patched));
    ClientResponse values = call("GET", dimension_path + "/values?sort_by=code&sort_dir=desc", owner());
    ASSERT_EQ(values.status, 200) << values.body;
    // In descending order "store" comes before "DV-0001".
    EXPECT_EQ(body_of(values)["items"][0]["code"], "store");
    EXPECT_EQ(body_of(values)["page"]["total_count"], 2);
    // With two values in the book, a limit of 1 returns one item and must announce more.
    ClientResponse all_values = call("GET", base + "/dimension-values?limit=1", owner());
    ASSERT_EQ(all_values.status, 200) << all_values.body;
    EXPECT_EQ(body_of(all_values)["items"].size(), 1u);
    EXPECT_EQ(body_of(all_values)["page"]["has_more"], true);
    // A dimension has a kind, but values cannot be sorted by it; the message lists the accepted
    // columns.
    expect_error(call("GET", base + "/dimension-values?sort_by=kind", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of dimension_code, dimension_name, code, name, status, created_at, updated_at",
                 "sort_by");
}
