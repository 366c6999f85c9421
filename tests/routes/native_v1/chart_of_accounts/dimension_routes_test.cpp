// The dimension handlers called in-process against a real database: the operations'
// rules, the order of their checks, the rows and audit rows they leave.
#include <gtest/gtest.h>

#include "routes/handlers.h"
#include "routes/native_v1/chart_of_accounts/dimension_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::call_handler;
using testing::error_text;
using testing::HandlerAnswer;
using testing::kAdminSecret;
using testing::kReaderSecret;

// Create and patch are both expected to refuse with this same text. error_text adds the field
// after it, so the cases append " at kind".
const char* const kKindRefusal = "kind must be project, department, location, channel, branch, property, or custom";

// Ties each route to its handler, HTTP method and path parameters, so a test states just ids and a
// body. Rows that the handlers are not meant to create come from the inherited dimension, value
// and entry_with_lines helpers. gtest builds a new fixture object per test, and the absolute
// counts and first codes such as DIM-0001 depend on starting with no dimensions and no sequences.
class DimensionRoutes : public ::testing::Test, protected testing::DimensionBook {
protected:
    // Book and secret are parameters here because the refusal test varies them to see which check
    // answers first.
    HandlerAnswer create(const json& body, const std::string& book = "b1", const std::string& secret = kAdminSecret) {
        return call_handler(create_dimension, *db.state, "POST", {{"book_id", book}}, secret, body);
    }
    HandlerAnswer patch(const std::string& id, const json& body, const std::string& book = "b1") {
        return call_handler(patch_dimension, *db.state, "PATCH", {{"book_id", book}, {"dimension_id", id}},
                            kAdminSecret, body);
    }
    HandlerAnswer create_value(const std::string& dimension_id, const json& body, const std::string& book = "b1") {
        return call_handler(create_dimension_value, *db.state, "POST", {{"book_id", book}, {"dimension_id", dimension_id}},
                            kAdminSecret, body);
    }
    // The path holds a value id but no dimension id, so the handler has to find the value, and
    // through it the dimension, from the book and value id alone.
    HandlerAnswer patch_value(const std::string& id, const json& body, const std::string& book = "b1") {
        return call_handler(patch_dimension_value, *db.state, "PATCH", {{"book_id", book}, {"value_id", id}},
                            kAdminSecret, body);
    }
    // The handler is passed in so the three list routes can share one caller. It uses the reader
    // secret, since reading needs no admin scope, and takes the query as raw text such as
    // "sort_by=kind".
    HandlerAnswer list(HttpResponse (*handler)(Request&), std::vector<std::pair<std::string, std::string>> params,
                       const std::string& query = "") {
        return call_handler(handler, *db.state, "GET", std::move(params), kReaderSecret, std::nullopt, "", query);
    }

    // Codes stay in page order, so comparing the result checks sorting as well as membership. The
    // answer must have an items member, because operator[] on a const json does not add a missing
    // key.
    std::vector<std::string> codes_of(const HandlerAnswer& answer) {
        std::vector<std::string> codes;
        for (const auto& item : answer.body["items"]) codes.push_back(item["code"]);
        return codes;
    }

    // Counts audit rows of book b1 only. The arguments are pasted into the SQL text, so pass plain
    // literals without quotes.
    int64_t audit_rows(const std::string& entity_type, const std::string& action) {
        return db.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = '" + entity_type + "' AND action = '" +
                        action + "' AND book_id = 'b1'");
    }
};

TEST_F(DimensionRoutes, CreateWithOnlyANameTakesEveryDefault) {
    HandlerAnswer answer = create({{"name", "  Projects "}});
    ASSERT_EQ(answer.status, 201) << answer.body;
    const json& d = answer.body;
    EXPECT_EQ(d["code"], "DIM-0001");
    EXPECT_EQ(d["name"], "Projects");
    EXPECT_EQ(d["kind"], "custom");
    // Leaving applies_to out selects all nine scopes, in this fixed order, because json arrays
    // compare element by element.
    EXPECT_EQ(d["applies_to"], json({"sales", "purchases", "banking", "inventory", "payroll", "assets", "taxes",
                                     "general_ledger", "reporting"}));
    EXPECT_EQ(d["assignment_scope"], "line");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["active_value_count"], 0);
    EXPECT_EQ(d["total_value_count"], 0);
    // A create stamps both times with one value; two separate clock readings could differ and fail
    // here.
    EXPECT_EQ(d["created_at"], d["updated_at"]);
    // Pins the exact number of members, so one added to or dropped from the payload fails even
    // when the values above still match.
    EXPECT_EQ(d.size(), 12u);

    // What was stored reads back as what was answered.
    HandlerAnswer read = call_handler(get_dimension_detail, *db.state, "GET",
                                      {{"book_id", "b1"}, {"dimension_id", d["id"].get<std::string>()}}, kReaderSecret);
    EXPECT_EQ(read.body, d);
    EXPECT_EQ(audit_rows("dimension", "create"), 1);
}

TEST_F(DimensionRoutes, CreateNormalisesEveryField) {
    // Each member is off in its own way. Kind, scope and status are trimmed or lower-cased, while
    // code is trimmed but keeps its letter case. "Payroll", "sales", "payroll" folds to payroll,
    // sales, payroll; the repeat is dropped and payroll stays first, unlike in the default order.
    HandlerAnswer answer = create({{"code", "  proj "}, {"name", "P"}, {"kind", " Department"},
                                   {"applies_to", {"Payroll", "sales", "payroll"}}, {"assignment_scope", "BOTH"},
                                   {"status", " Inactive "}});
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.body["code"], "proj");
    EXPECT_EQ(answer.body["kind"], "department");
    EXPECT_EQ(answer.body["applies_to"], json({"payroll", "sales"}));
    EXPECT_EQ(answer.body["assignment_scope"], "both");
    EXPECT_EQ(answer.body["status"], "inactive");
    // Compares the stored text itself, so the column must hold compact JSON without spaces,
    // already normalised.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM dimensions WHERE applies_to_json = '[\"payroll\",\"sales\"]'"), 1);

    // Non-string kind and scope stand for the defaults; a null code draws one.
    answer = create({{"code", nullptr}, {"name", "Q"}, {"kind", 7}, {"assignment_scope", nullptr}});
    ASSERT_EQ(answer.status, 201) << answer.body;
    // Still the first number: the earlier create brought its own code and so drew nothing from the
    // sequence.
    EXPECT_EQ(answer.body["code"], "DIM-0001");
    EXPECT_EQ(answer.body["kind"], "custom");
    EXPECT_EQ(answer.body["assignment_scope"], "line");
}

TEST_F(DimensionRoutes, CreateRefusalsInTheirOrder) {
    dimension("d1", "PROJ");
    // Several bodies have two faults, and the expected text shows which check comes first.
    // {"code": 12} and {"code": "proj"} also lack a name, yet the answer is about the code. "proj"
    // clashes with the seeded PROJ because letter case is ignored. An array body is treated as one
    // without members, so it fails on the missing name.
    const std::pair<json, std::string> cases[] = {
        {json{{"code", ""}, {"name", "x"}}, "400 VALIDATION_FAILED: must not be empty at code"},
        {json{{"code", 12}}, "400 VALIDATION_FAILED: must be a string at code"},
        {json{{"code", "proj"}}, "409 DIMENSION_CODE_EXISTS: code already exists"},
        {json{{"code", "NEW"}, {"name", " "}}, "400 VALIDATION_FAILED: name is required at name"},
        {json::array(), "400 VALIDATION_FAILED: name is required at name"},
        {json{{"name", "x"}, {"kind", "team"}}, "400 VALIDATION_FAILED: " + std::string(kKindRefusal) + " at kind"},
        {json{{"name", "x"}, {"applies_to", nullptr}}, "400 VALIDATION_FAILED: applies_to must be an array at applies_to"},
        {json{{"name", "x"}, {"assignment_scope", "all"}},
         "400 VALIDATION_FAILED: assignment_scope must be header, line, or both at assignment_scope"},
        {json{{"name", "x"}, {"status", "archived"}}, "400 VALIDATION_FAILED: status has an unsupported value at status"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(error_text(create(body)), expected) << body;

    EXPECT_EQ(error_text(create({{"name", "x"}}, "nope")), "404 BOOK_NOT_FOUND: book not found");
    // A valid token without admin scope is answered with status 400 and the code FORBIDDEN.
    EXPECT_EQ(error_text(create({{"name", "x"}}, "b1", kReaderSecret)),
              "400 FORBIDDEN: admin scope is required");
    // This request has three faults at once: unknown book, reader scope and a numeric code. The
    // book refusal must win.
    EXPECT_EQ(error_text(create({{"code", 12}}, "nope", kReaderSecret)), "404 BOOK_NOT_FOUND: book not found")
        << "the book is checked before the scope and the body";
    // The one row is the seeded d1.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM dimensions"), 1) << "no refused request leaves a row";
    // Some refused bodies gave no code and would have needed a drawn one, so this also shows that
    // a refusal uses up no number.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM document_sequences"), 0) << "nor a sequence advance";
}

TEST_F(DimensionRoutes, DrawnCodesSkipCodesGivenByHand) {
    // The lower-case code blocks DIM-0001, since codes clash regardless of letter case. The next
    // create tries number 1, finds it taken and settles on 2, which is why current_no ends at 2
    // after a single drawn code.
    ASSERT_EQ(create({{"code", "dim-0001"}, {"name", "x"}}).status, 201);
    EXPECT_EQ(create({{"name", "y"}}).body["code"], "DIM-0002");
    EXPECT_EQ(db.count("SELECT current_no FROM document_sequences WHERE doc_type = 'dimension_code'"), 2);
}

TEST_F(DimensionRoutes, PatchKeepsAbsentMembersAndResetsNullOnes) {
    // Kind, applies_to, scope and status all differ from their defaults, so a kept value can be
    // told from a reset one.
    json created = create({{"code", "ops"}, {"name", "Ops"}, {"kind", "project"}, {"applies_to", {"sales"}},
                           {"assignment_scope", "header"}, {"status", "inactive"}})
                       .body;
    const std::string id = created["id"];

    // An empty patch is still a full update: it answers 200 and writes an audit row.
    HandlerAnswer same = patch(id, json::object());
    ASSERT_EQ(same.status, 200) << same.body;
    json unchanged = created;
    // Only updated_at may move, and by an amount the test can't predict, so it is copied over
    // before the whole payloads are compared.
    unchanged["updated_at"] = same.body["updated_at"];
    EXPECT_EQ(same.body, unchanged);
    EXPECT_EQ(audit_rows("dimension", "update"), 1);

    // Null puts kind, scope and status back to custom, line and active, while the absent name and
    // applies_to are left alone. The code differs from the stored one only in case, so the clash
    // check must leave out the row being patched.
    HandlerAnswer reset = patch(id, {{"code", "OPS"}, {"kind", nullptr}, {"assignment_scope", nullptr},
                                     {"status", nullptr}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(reset.body["code"], "OPS") << "a change of letter case of its own code is allowed";
    EXPECT_EQ(reset.body["kind"], "custom");
    EXPECT_EQ(reset.body["assignment_scope"], "line");
    EXPECT_EQ(reset.body["status"], "active");
    EXPECT_EQ(reset.body["applies_to"], json({"sales"}));
    EXPECT_EQ(reset.body["created_at"], created["created_at"]);
}

TEST_F(DimensionRoutes, PatchRefusals) {
    dimension("d1", "OPS");
    dimension("d2", "SALES");
    // Belongs to book b2. It serves below both as an id that b1 must not reach and as a code that
    // b1 may reuse.
    dimension("d-other", "X", "active", "b2");
    // One member per body is enough, because absent members are kept rather than required. Null is
    // refused for code, name and applies_to, unlike for kind, scope and status, where it means the
    // default. "Ops" clashes with d1's OPS.
    const std::pair<json, std::string> cases[] = {
        {json{{"code", nullptr}}, "400 VALIDATION_FAILED: code is required at code"},
        {json{{"code", "Ops"}}, "409 DIMENSION_CODE_EXISTS: code already exists"},
        {json{{"name", nullptr}}, "400 VALIDATION_FAILED: name is required at name"},
        {json{{"applies_to", nullptr}}, "400 VALIDATION_FAILED: applies_to must be an array at applies_to"},
        {json{{"kind", "Team"}}, "400 VALIDATION_FAILED: " + std::string(kKindRefusal) + " at kind"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(error_text(patch("d2", body)), expected) << body;
    // The body is empty so that nothing but the book mismatch can cause the refusal.
    EXPECT_EQ(error_text(patch("d-other", json::object())), "404 DIMENSION_NOT_FOUND: dimension not found");
    // error_text gives "200 ok" for a success, so one comparison form serves both outcomes.
    EXPECT_EQ(error_text(patch("d2", {{"code", "X"}})), "200 ok") << "another book's code does not clash";
}

TEST_F(DimensionRoutes, StoredScopeTextThatIsNotAListIsKeptAsEmpty) {
    dimension("d1", "OPS");
    // Written with SQL because the routes refuse an applies_to that is not an array.
    conn().exec("UPDATE dimensions SET applies_to_json = 'oops' WHERE id = 'd1'");
    HandlerAnswer answer = patch("d1", {{"name", "Renamed"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["applies_to"], json::array());
    // The patch named only the name, yet the scope column is written back too: 'oops' was read as
    // an empty list and stored as '[]'. A client can't send an empty list itself, as the
    // normalizer refuses one.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM dimensions WHERE applies_to_json = '[]'"), 1);
}

TEST_F(DimensionRoutes, ValuesGetPerDimensionCodesAndCounts) {
    dimension("d1", "PROJ");
    dimension("d2", "DEPT");
    HandlerAnswer first = create_value("d1", {{"name", "Alpha"}});
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(first.body["code"], "DV-0001");
    EXPECT_EQ(first.body["dimension_code"], "PROJ");
    EXPECT_EQ(first.body["dimension_status"], "active");
    EXPECT_EQ(first.body["tagged_line_count"], 0);
    EXPECT_EQ(first.body["created_at"], first.body["updated_at"]);
    EXPECT_EQ(first.body.size(), 12u);
    // Each dimension has its own number sequence, so d2 starts at 1 although d1 has already drawn
    // a code.
    EXPECT_EQ(create_value("d2", {{"name", "Sales"}}).body["code"], "DV-0001");
    EXPECT_EQ(create_value("d1", {{"code", "north"}, {"name", "N"}, {"status", "inactive"}}).body["status"], "inactive");
    EXPECT_EQ(create_value("d2", {{"code", "NORTH"}, {"name", "N"}}).status, 201) << "codes are per dimension";

    // The holder of the code, "north", is inactive, so inactive values still reserve their codes.
    EXPECT_EQ(error_text(create_value("d1", {{"code", "NORTH"}, {"name", "N"}})),
              "409 DIMENSION_VALUE_CODE_EXISTS: code already exists for this dimension");
    // The name is missing too, so this shows that code is checked before name.
    EXPECT_EQ(error_text(create_value("d1", {{"code", 3}})), "400 VALIDATION_FAILED: must be a string at code");
    EXPECT_EQ(error_text(create_value("d1", json::array())), "400 VALIDATION_FAILED: name is required at name");
    EXPECT_EQ(error_text(create_value("d1", {{"name", "x"}, {"status", "gone"}})),
              "400 VALIDATION_FAILED: status has an unsupported value at status");
    EXPECT_EQ(error_text(create_value("nope", {{"name", "x"}})), "404 DIMENSION_NOT_FOUND: dimension not found");

    // An empty patch serves here as a way to read the counts. d1 holds the active Alpha and the
    // inactive north, giving 1 active of 2.
    HandlerAnswer counted = patch("d1", json::object());
    EXPECT_EQ(counted.body["active_value_count"], 1);
    EXPECT_EQ(counted.body["total_value_count"], 2);
    // Two values were added to each dimension; the refused requests left no audit row.
    EXPECT_EQ(audit_rows("dimension_value", "create"), 4);
}

TEST_F(DimensionRoutes, InactiveDimensionTakesNoNewValuesButItsValuesStillChange) {
    dimension("d1", "PROJ");
    value("v1", "d1", "A", "inactive");
    ASSERT_EQ(patch("d1", {{"status", "inactive"}}).status, 200);
    // The numeric code would be refused as "must be a string" if the body were looked at first.
    EXPECT_EQ(error_text(create_value("d1", {{"code", 12}})),
              "400 DIMENSION_INACTIVE: dimension must be active before adding values")
        << "checked before the body is read";

    // A null status makes the value active again even though its dimension is inactive; only
    // adding values needs an active dimension. Changing A to a is a case change of its own code,
    // so it does not clash.
    HandlerAnswer changed = patch_value("v1", {{"status", nullptr}, {"code", "a"}, {"name", " Renamed "}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body["status"], "active");
    EXPECT_EQ(changed.body["code"], "a");
    EXPECT_EQ(changed.body["name"], "Renamed");
    EXPECT_EQ(changed.body["dimension_status"], "inactive");
    EXPECT_EQ(audit_rows("dimension_value", "update"), 1);
}

TEST_F(DimensionRoutes, ValuePatchRefusals) {
    dimension("d1", "PROJ");
    dimension("d2", "DEPT");
    value("v1", "d1", "NORTH");
    value("v2", "d1", "SOUTH");
    value("v3", "d2", "EAST");
    // This value hangs under b1's dimension but is itself marked as b2's. The lookup must go by
    // the value's own book, so b1 does not find it.
    value("vb2", "d1", "WEST", "active", "b2");
    EXPECT_EQ(error_text(patch_value("v2", {{"code", "north"}})),
              "409 DIMENSION_VALUE_CODE_EXISTS: code already exists for this dimension");
    // The same code that v2 was refused is accepted here, because v3 belongs to d2, where no value
    // is called NORTH.
    EXPECT_EQ(error_text(patch_value("v3", {{"code", "north"}})), "200 ok");
    EXPECT_EQ(error_text(patch_value("v2", {{"code", " "}})), "400 VALIDATION_FAILED: code is required at code");
    EXPECT_EQ(error_text(patch_value("v2", {{"name", 5}})), "400 VALIDATION_FAILED: name is required at name");
    EXPECT_EQ(error_text(patch_value("vb2", json::object())),
              "404 DIMENSION_VALUE_NOT_FOUND: dimension value not found");
    // An array body changes nothing, as if no members were sent. The kept code also shows that the
    // refused patches of v2 left it as it was.
    HandlerAnswer kept = patch_value("v2", json::array());
    EXPECT_EQ(kept.body["code"], "SOUTH");
    EXPECT_EQ(kept.body["status"], "active");
}

TEST_F(DimensionRoutes, ListsCarryCountsAndSortByTheirOwnFields) {
    dimension("d1", "STORE", "inactive");
    dimension("d2", "CHANNEL");
    dimension("d3", "EMPTY");
    dimension("d-other", "OTHER", "active", "b2");
    // Ids and codes run in opposite orders within each dimension (v-a is B, v-b is A), so sorting
    // by id and sorting by code give different lists.
    value("v-b", "d1", "A");
    value("v-a", "d1", "B");
    value("v-c", "d2", "Z");
    value("v-d", "d2", "Y", "inactive");
    // The first line tags v-c twice but counts once, the second adds one, and the unreadable third
    // is skipped without failing the list. That makes 2 for v-c.
    entry_with_lines("e1", {R"([{"dimension_value_id":"v-c"},{"dimension_value_id":"v-c"}])",
                            R"([{"dimension_value_id":"v-c"}])", "{broken"});

    HandlerAnswer dimensions = list(list_dimensions, {{"book_id", "b1"}});
    ASSERT_EQ(dimensions.status, 200) << dimensions.body;
    // Sorted by code, with the inactive STORE included and b2's OTHER left out.
    EXPECT_EQ(codes_of(dimensions), (std::vector<std::string>{"CHANNEL", "EMPTY", "STORE"}));
    // The first item is CHANNEL, with Z active and Y inactive, hence 1 of 2. EMPTY comes next and
    // must show zero rather than drop out of the count.
    EXPECT_EQ(dimensions.body["items"][0]["active_value_count"], 1);
    EXPECT_EQ(dimensions.body["items"][0]["total_value_count"], 2);
    EXPECT_EQ(dimensions.body["items"][1]["total_value_count"], 0);
    EXPECT_EQ(dimensions.body["page"]["total_count"], 3);
    EXPECT_EQ(list(list_dimensions, {{"book_id", "b1"}}, "sort_by=kind").status, 200);

    // The book-wide list orders by dimension code, then by id within a dimension.
    HandlerAnswer values = list(list_dimension_values, {{"book_id", "b1"}});
    ASSERT_EQ(values.status, 200) << values.body;
    std::vector<std::string> ids;
    for (const auto& item : values.body["items"]) ids.push_back(item["id"]);
    // CHANNEL sorts before STORE, then ids decide: v-c, v-d, v-a, v-b. Ordering by value code
    // instead would give v-d, v-c, v-b, v-a.
    EXPECT_EQ(ids, (std::vector<std::string>{"v-c", "v-d", "v-a", "v-b"}));
    EXPECT_EQ(values.body["items"][0]["tagged_line_count"], 2);
    EXPECT_EQ(values.body["items"][1]["tagged_line_count"], 0);
    EXPECT_EQ(values.body["items"][2]["dimension_status"], "inactive");

    // Within a single dimension the default order is by value code, so v-b (A) comes before v-a
    // (B).
    HandlerAnswer of_store = list(list_dimension_values_for_dimension, {{"book_id", "b1"}, {"dimension_id", "d1"}});
    EXPECT_EQ(codes_of(of_store), (std::vector<std::string>{"A", "B"}));

    EXPECT_EQ(error_text(list(list_dimension_values_for_dimension, {{"book_id", "b1"}, {"dimension_id", "d-other"}})),
              "404 DIMENSION_NOT_FOUND: dimension not found");
    // Neither the book nor the dimension can be found here, and the book must be reported first.
    EXPECT_EQ(error_text(list(list_dimension_values_for_dimension, {{"book_id", "nope"}, {"dimension_id", "d-other"}})),
              "404 BOOK_NOT_FOUND: book not found");
    EXPECT_EQ(error_text(list(list_dimension_values, {{"book_id", "b1"}}, "sort_by=kind")),
              "400 VALIDATION_FAILED: sort_by must be one of dimension_code, dimension_name, code, name, status, "
              "created_at, updated_at at sort_by");
    // Sorting by dimension fields is offered only on the book-wide list; within one dimension they
    // are the same for each row.
    EXPECT_EQ(error_text(list(list_dimension_values_for_dimension, {{"book_id", "b1"}, {"dimension_id", "d1"}},
                              "sort_by=dimension_name")),
              "400 VALIDATION_FAILED: sort_by must be one of code, name, status, created_at, updated_at at sort_by");
    EXPECT_EQ(list(list_dimension_values, {{"book_id", "b1"}}, "sort_by=dimension_name").status, 200);
}

TEST_F(DimensionRoutes, ReadRoutesCheckTheScopeBeforeTheBook) {
    // Both the token and the book are wrong, and the token is reported. The create route differs:
    // there an unknown book is reported before a missing admin scope.
    HandlerAnswer answer = call_handler(list_dimensions, *db.state, "GET", {{"book_id", "nope"}}, "wrong-secret");
    EXPECT_EQ(error_text(answer), "400 UNAUTHORIZED: invalid API token");
    answer = call_handler(get_dimension_value_detail, *db.state, "GET", {{"book_id", "b1"}, {"value_id", "x"}},
                          kReaderSecret);
    EXPECT_EQ(error_text(answer), "404 DIMENSION_VALUE_NOT_FOUND: dimension value not found");
}

}  // namespace
}  // namespace corvane
