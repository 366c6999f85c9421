#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/lists/record_list.h"

// The employee directory of a book: one row of employees is one employee, shown with its
// stored columns unchanged, keys in byte order. Payroll runs take their defaults (name,
// code, default liability account) from it.

namespace corvane {

struct EmployeeRecord {
    std::string id;
    std::string book_id;
    std::string code;
    std::string display_name;
    std::string status;
    std::optional<std::string> default_liability_account_id;
    std::optional<std::string> notes;
    std::string created_at;
    std::string updated_at;
};

// The nine members of the employee JSON, in byte order of their names.
std::span<const RecordField<EmployeeRecord>> employee_record_fields();

nlohmann::json employee_to_json(const EmployeeRecord& employee);

// Every employee of the book by display name, then creation time.
std::vector<EmployeeRecord> load_book_employees(db::Connection& conn, std::string_view book_id);

// The employee of the book with exactly this id, whatever its status.
// 404 "EMPLOYEE_NOT_FOUND" "employee not found".
EmployeeRecord get_employee_record(db::Connection& conn, std::string_view book_id, std::string_view employee_id);
nlohmann::json get_employee(db::Connection& conn, std::string_view book_id, std::string_view employee_id);

// The writes; each runs inside the caller's write transaction after the book and scope
// checks and writes its audit row.
nlohmann::json create_employee_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                      const nlohmann::json& payload);
nlohmann::json patch_employee_record(db::Connection& conn, std::string_view book_id, std::string_view employee_id,
                                     const HeaderList& headers, const nlohmann::json& payload);

}  // namespace corvane
