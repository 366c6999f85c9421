// The employee directory seen from outside: codes drawn and checked, the default liability
// account resolved, changes, and the list's order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_book.h"
#include "support/api_client.h"

namespace employee_routes_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using nlohmann::json;

// The member order matters: employees is built from book.base(), so book has to be declared, and
// thus constructed, before it.
struct Directory {
    ApiBook book;
    std::string employees;
    explicit Directory(const std::string& code)
        : book(code, 2, "2026-01-01", {{"2026-01-01", "2026-12-31"}}), employees(book.base() + "/employees") {}

    // Returns the raw response, for tests that expect a refusal.
    ClientResponse create(const json& body) const { return call_json("POST", employees, book.token(), body); }
    // For records a test needs to exist. A status other than 201 is reported with the response
    // body but does not stop the test, and the caller gets an empty object.
    json created(const json& body) const {
        const ClientResponse response = create(body);
        EXPECT_EQ(response.status, 201) << response.body;
        return response.status == 201 ? body_of(response) : json::object();
    }
    ClientResponse patch(const std::string& id, const json& body) const {
        return call_json("PATCH", employees + "/" + id, book.token(), body);
    }
};

TEST(EmployeeRoutesE2e, CreationDrawsCodesAndChecksTheFields) {
    Directory dir("EMP-CREATE");
    const json first = dir.created({{"display_name", "  Ann Lee "}});
    EXPECT_EQ(first["code"], "EMP-0001");
    EXPECT_EQ(first["display_name"], "Ann Lee");
    EXPECT_EQ(first["status"], "active");
    EXPECT_EQ(first["default_liability_account_id"], nullptr);
    EXPECT_EQ(first["notes"], nullptr);
    EXPECT_EQ(first["created_at"], first["updated_at"]);
    // Pins the exact shape of the record: a member added to or dropped from the response fails
    // here even if no other check names it.
    EXPECT_EQ(first.size(), 9u);
    EXPECT_EQ(dir.book.get_ok("/employees/" + first["id"].get<std::string>()), first);

    // A given code is trimmed and upper-cased (fully: ß becomes SS); the draw skips taken codes.
    EXPECT_EQ(dir.created({{"display_name", "B"}, {"code", " emp-0002 "}})["code"], "EMP-0002");
    // EMP-0002 was given by hand just above, so the second draw has to step over it to EMP-0003.
    EXPECT_EQ(dir.created({{"display_name", "C"}})["code"], "EMP-0003");
    EXPECT_EQ(dir.created({{"display_name", "D"}, {"code", "straße"}, {"status", " INACTIVE "}})["code"], "STRASSE");
    // The duplicate check works on the normalised code: "Emp-0001" becomes EMP-0001, which the
    // first employee holds.
    expect_error(dir.create({{"display_name", "E"}, {"code", "Emp-0001"}}), 409, "EMPLOYEE_CODE_EXISTS",
                 "employee code already exists");

    // Every case expects status 400; field is the path the error must point at.
    struct Case {
        json body;
        const char* code;
        const char* message;
        const char* field;
    };
    // This account has to exist before the cases run. It makes 6500 fail for its type, while 9999
    // fails because there is no such account.
    const std::string expense = dir.book.account("6500", "Office", "expense", "expense");
    const Case cases[] = {
        {{{"display_name", "X"}, {"code", "  "}}, "VALIDATION_FAILED", "must not be empty", "code"},
        {{{"display_name", "X"}, {"code", 7}}, "VALIDATION_FAILED", "must be a string", "code"},
        {{{"display_name", " "}}, "VALIDATION_FAILED", "display_name is required", "display_name"},
        {{{"display_name", "X"}, {"status", "terminated"}},
         "VALIDATION_FAILED",
         "status has an unsupported value",
         "status"},
        {{{"display_name", "X"}, {"default_liability_account_id", "6500"}},
         "ACCOUNT_TYPE_MISMATCH",
         "default_liability_account_id must reference a liability account",
         "default_liability_account_id"},
        {{{"display_name", "X"}, {"default_liability_account_id", "9999"}},
         "ACCOUNT_NOT_FOUND",
         "default_liability_account_id must reference an existing account",
         "default_liability_account_id"},
    };
    for (const Case& c : cases) expect_error(dir.create(c.body), 400, c.code, c.message, c.field);

    // The liability account given by its code is stored as its id.
    const std::string payable = dir.book.account("2150", "Wages Payable", "liability", "current_liability");
    // book.account returns the id of the new account, so this compares the stored reference with
    // an id although the request sent the code 2150. The next test sends the id itself, which is
    // accepted too.
    EXPECT_EQ(
        dir.created({{"display_name", "F"}, {"default_liability_account_id", "2150"}})["default_liability_account_id"],
        payable);
}

TEST(EmployeeRoutesE2e, ChangesKeepWhatIsAbsentAndClearWhatIsNull) {
    Directory dir("EMP-PATCH");
    const std::string payable = dir.book.account("2150", "Wages Payable", "liability", "current_liability");
    // Every optional field gets a value other than its default, so that both a kept value and a
    // cleared one can be told from the default.
    const json ann = dir.created({{"display_name", "Ann"},
                                  {"status", "inactive"},
                                  {"notes", "night shift"},
                                  {"default_liability_account_id", payable}});
    const std::string id = ann["id"];
    // Holds the code that a later change tries to take.
    dir.created({{"display_name", "Bob"}, {"code", "B-1"}});

    // An empty body is a valid change that alters nothing, not an error.
    const ClientResponse unchanged = dir.patch(id, json::object());
    ASSERT_EQ(unchanged.status, 200) << unchanged.body;
    EXPECT_EQ(body_of(unchanged)["notes"], "night shift");
    EXPECT_EQ(body_of(unchanged)["created_at"], ann["created_at"]);

    // Clearing differs by field: a null status returns to the default "active", while blank notes
    // become null, and so does an account reference that is not a string. Sending the employee's
    // own code in lower case must not count as a conflict with itself.
    const json changed = body_of(dir.patch(
        id, {{"status", nullptr}, {"notes", " "}, {"default_liability_account_id", 5}, {"code", "emp-0001"}}));
    EXPECT_EQ(changed["status"], "active");
    EXPECT_EQ(changed["notes"], nullptr);
    EXPECT_EQ(changed["default_liability_account_id"], nullptr);
    EXPECT_EQ(changed["code"], "EMP-0001");

    // Unlike status, code has no value to fall back on, so null is refused.
    expect_error(dir.patch(id, {{"code", nullptr}}), 400, "VALIDATION_FAILED", "code is required", "code");
    expect_error(dir.patch(id, {{"code", "b-1"}}), 409, "EMPLOYEE_CODE_EXISTS", "employee code already exists");
    // The path takes only the id. EMP-0001 is a code in use, yet it finds nothing, either for a
    // change or for a read.
    expect_error(dir.patch("EMP-0001", {{"notes", "x"}}), 404, "EMPLOYEE_NOT_FOUND", "employee not found");
    expect_error(dir.book.get("/employees/EMP-0001"), 404, "EMPLOYEE_NOT_FOUND", "employee not found");
}

TEST(EmployeeRoutesE2e, TheListIsInDisplayNameOrderWithoutRegardToCase) {
    Directory dir("EMP-LIST");
    EXPECT_EQ(dir.book.get_ok("/employees")["items"], json::array());
    // Bob is created first, and "B" also precedes "a" in byte order, so neither insertion order
    // nor a case-sensitive sort would put alice first.
    dir.created({{"display_name", "Bob"}});
    dir.created({{"display_name", "alice"}, {"status", "inactive"}});
    const json list = dir.book.get_ok("/employees");
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["display_name"], "alice");
    EXPECT_EQ(list["items"][1]["display_name"], "Bob");
    EXPECT_EQ(dir.book.get_ok("/employees?sort_by=DISPLAY_NAME&sort_dir=desc")["items"][0]["display_name"], "Bob");
    // Search covers the status, since the word appears nowhere else in alice's record. Searching
    // for "active" would prove less, being part of "inactive".
    EXPECT_EQ(dir.book.get_ok("/employees?search=inactive")["items"].size(), 1u);
    // The notes field is returned in each record but is not among the sortable ones, and the
    // message lists those in a fixed order.
    expect_error(dir.book.get("/employees?sort_by=notes"), 400, "VALIDATION_FAILED",
                 "sort_by must be one of code, display_name, status, default_liability_account_id, created_at, "
                 "updated_at",
                 "sort_by");
}

}  // namespace employee_routes_e2e_test
