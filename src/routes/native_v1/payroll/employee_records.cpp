/*
 * Loads, creates and patches the employees of a book and turns them into JSON. Reads share one
 * column list and one row mapper, and the JSON comes from a sorted table of field getters. Create
 * and patch read the payload with the same status and account helpers, write the row, then pass
 * its JSON to the audit log and return it. Lookups and updates of one employee match on both its
 * id and its book.
 */
#include "routes/native_v1/payroll/employee_records.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace employee_records {

// The order is a contract with employee_from_row, which reads by position: code is third here and
// so index 2 there. A new column needs its place in both.
constexpr std::string_view kColumns =
    "id, book_id, code, display_name, status, default_liability_account_id, notes, created_at, updated_at";
constexpr std::string_view kCodeExists = "EMPLOYEE_CODE_EXISTS";
constexpr std::string_view kCodeExistsMessage = "employee code already exists";

// The account and the notes are read as optionals, so a NULL stays distinct from an empty text;
// the other columns are read as plain text.
EmployeeRecord employee_from_row(const db::Statement& row) {
    EmployeeRecord employee;
    employee.id = row.column_text(0);
    employee.book_id = row.column_text(1);
    employee.code = row.column_text(2);
    employee.display_name = row.column_text(3);
    employee.status = row.column_text(4);
    employee.default_liability_account_id = row.column_optional_text(5);
    employee.notes = row.column_optional_text(6);
    employee.created_at = row.column_text(7);
    employee.updated_at = row.column_text(8);
    return employee;
}

using Field = RecordField<EmployeeRecord>;
using Value = RecordValue;

// Keep the entries in ascending byte order of name, or the assertion below stops the build. A
// field named "email", for example, would go between "display_name" and "id".
constexpr Field kFields[] = {
    {"book_id", [](const EmployeeRecord& e) { return Value::of_text(e.book_id); }},
    {"code", [](const EmployeeRecord& e) { return Value::of_text(e.code); }},
    {"created_at", [](const EmployeeRecord& e) { return Value::of_text(e.created_at); }},
    {"default_liability_account_id",
     [](const EmployeeRecord& e) { return Value::of_nullable_text(e.default_liability_account_id); }},
    {"display_name", [](const EmployeeRecord& e) { return Value::of_text(e.display_name); }},
    {"id", [](const EmployeeRecord& e) { return Value::of_text(e.id); }},
    {"notes", [](const EmployeeRecord& e) { return Value::of_nullable_text(e.notes); }},
    {"status", [](const EmployeeRecord& e) { return Value::of_text(e.status); }},
    {"updated_at", [](const EmployeeRecord& e) { return Value::of_text(e.updated_at); }},
};

static_assert(std::is_sorted(std::begin(kFields), std::end(kFields),
                             [](const Field& a, const Field& b) { return a.name < b.name; }),
              "the search text follows the item's key order");

// The tail is joined into the SQL as it stands, so it holds only fixed text with placeholders; ids
// are bound when the statement runs.
std::string select_sql(std::string_view tail) {
    return "SELECT " + std::string(kColumns) + " FROM employees " + std::string(tail);
}

// Create and patch both resolve the account here, so both look in the given book and ask for the
// "liability" type.
std::optional<std::string> liability_account(db::Connection& conn, std::string_view book_id, const json& payload) {
    return resolve_optional_typed_account_reference(conn, book_id,
                                                    optional_string(payload, "default_liability_account_id"),
                                                    "default_liability_account_id", "liability");
}

std::string read_status(const json& payload) {
    return optional_status(payload, "status", {"active", "inactive"}, "active");
}

// Ignores ASCII case, so a stored "emp-7" clashes with "EMP-7". Leaving out the employee's own id
// lets a patch send back the code it already has, and the book condition lets two books use the
// same code.
bool code_taken_by_other(db::Connection& conn, std::string_view book_id, std::string_view code,
                         std::string_view employee_id) {
    return count_cached(conn, R"SQL(
        SELECT COUNT(*) FROM employees WHERE book_id = ?1 AND lower(code) = lower(?2) AND id <> ?3)SQL",
                        book_id, code, employee_id) > 0;
}

}  // namespace employee_records

// The span points at an array of static storage, so callers may keep it.
std::span<const RecordField<EmployeeRecord>> employee_record_fields() { return employee_records::kFields; }

json employee_to_json(const EmployeeRecord& employee) { return record_to_json(employee, employee_record_fields()); }

// Employees with the same display name follow in order of creation. The SQL text is built on the
// first call and reused after that.
std::vector<EmployeeRecord> load_book_employees(db::Connection& conn, std::string_view book_id) {
    static const std::string sql =
        employee_records::select_sql("WHERE book_id = ?1 ORDER BY display_name ASC, created_at ASC");
    return read_cached_rows<EmployeeRecord>(conn, sql, employee_records::employee_from_row, book_id);
}

// An id that exists in another book gives the same not-found error as an unknown id. The employee
// id is bound as ?1 and the book as ?2, the reverse of the parameter order of this function.
EmployeeRecord get_employee_record(db::Connection& conn, std::string_view book_id, std::string_view employee_id) {
    static const std::string sql = employee_records::select_sql("WHERE id = ?1 AND book_id = ?2");
    std::vector<EmployeeRecord> rows =
        read_cached_rows<EmployeeRecord>(conn, sql, employee_records::employee_from_row, employee_id, book_id);
    if (rows.empty()) throw ApiError::not_found("EMPLOYEE_NOT_FOUND", "employee not found");
    return std::move(rows.front());
}

json get_employee(db::Connection& conn, std::string_view book_id, std::string_view employee_id) {
    return employee_to_json(get_employee_record(conn, book_id, employee_id));
}

json create_employee_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                            const json& payload) {
    namespace rec = employee_records;
    std::optional<std::string> requested_code = optional_present_string(payload, "code");
    // A given code is uppercased before it is resolved, so the resolver sees the form that will be
    // stored. An absent one is passed on as nullopt, and the resolver's result is used either way.
    if (requested_code) requested_code = uppercase_code(*requested_code);
    EmployeeRecord employee;
    employee.code = resolve_book_scoped_entity_code(conn, "employees", "code", book_id, requested_code,
                                                    rec::kCodeExists, rec::kCodeExistsMessage, "employee_code", "EMP");
    employee.display_name = required_string(payload, "display_name");
    employee.status = rec::read_status(payload);
    employee.default_liability_account_id = rec::liability_account(conn, book_id, payload);
    employee.notes = optional_string(payload, "notes");
    employee.created_at = now_rfc3339();
    // Copied rather than read from the clock again, so a new record has two equal timestamps.
    employee.updated_at = employee.created_at;
    employee.id = crypto::uuid_v4();
    employee.book_id = std::string(book_id);
    // Built from the same struct that the insert binds, so the audit entry and the response need
    // no second read of the row.
    const json after = employee_to_json(employee);
    // Runs after all payload fields are read, so an exception from one of those readers leaves no
    // employee row behind.
    run_cached(conn, R"SQL(
        INSERT INTO employees (id, book_id, code, display_name, status, default_liability_account_id, notes,
                               created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))SQL",
               employee.id, employee.book_id, employee.code, employee.display_name, employee.status,
               employee.default_liability_account_id, employee.notes, employee.created_at, employee.updated_at);
    // The nullopt stands where a patch passes the earlier state, since a new employee has none.
    write_audit(conn, std::string(book_id), "employee", employee.id, "create", headers, std::nullopt, after);
    return after;
}

json patch_employee_record(db::Connection& conn, std::string_view book_id, std::string_view employee_id,
                           const HeaderList& headers, const json& payload) {
    namespace rec = employee_records;
    // Loading first makes an unknown employee fail before the payload is read, and keeps the old
    // state untouched for the audit entry while the copy takes the changes.
    const EmployeeRecord before = get_employee_record(conn, book_id, employee_id);
    EmployeeRecord changed = before;
    // Fields the payload doesn't name keep their loaded values. The code check is needed only
    // here, because an unchanged code can't introduce a new clash.
    if (payload_field(payload, "code")) {
        changed.code = uppercase_code(required_string(payload, "code"));
        if (rec::code_taken_by_other(conn, book_id, changed.code, employee_id))
            throw ApiError::conflict(std::string(rec::kCodeExists), std::string(rec::kCodeExistsMessage));
    }
    if (payload_field(payload, "display_name")) changed.display_name = required_string(payload, "display_name");
    if (payload_field(payload, "status")) changed.status = rec::read_status(payload);
    if (payload_field(payload, "default_liability_account_id"))
        changed.default_liability_account_id = rec::liability_account(conn, book_id, payload);
    if (payload_field(payload, "notes")) changed.notes = optional_string(payload, "notes");
    // Writes all the editable columns, changed or not: a patch of the notes alone stores the
    // loaded code again. The update time moves even when the payload names none of these fields,
    // while the id, book and creation time stay as they are.
    run_cached(conn, R"SQL(
        UPDATE employees SET code = ?3, display_name = ?4, status = ?5, default_liability_account_id = ?6, notes = ?7,
                             updated_at = ?8
        WHERE book_id = ?1 AND id = ?2)SQL",
               book_id, employee_id, changed.code, changed.display_name, changed.status,
               changed.default_liability_account_id, changed.notes, now_rfc3339());
    // Read back because the new update time went straight into the statement and "changed" still
    // holds the old one.
    json after = get_employee(conn, book_id, employee_id);
    write_audit(conn, std::string(book_id), "employee", employee_id, "update", headers, employee_to_json(before),
                after);
    return after;
}

}  // namespace corvane
