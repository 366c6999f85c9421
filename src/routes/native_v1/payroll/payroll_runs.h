#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/payroll/payroll_components.h"

// Payroll runs: the preparation of a run payload (detailed or legacy summary model) into
// a run ready to post, the stored runs and their components, and the three writes (create,
// reverse, replace). Each write runs inside the caller's write transaction after the
// route's book and caller checks and writes its own audit row.

namespace corvane {

// A checked run: what the run row, its components and its journal entry are made of.
struct PreparedPayrollRunDraft {
    std::string employee_name;
    std::string pay_period_start;
    std::string pay_period_end;
    std::string pay_date;
    std::vector<PreparedPayrollComponent> components;
    std::optional<std::string> employee_id;
    std::optional<std::string> employee_code;
    std::optional<std::string> payroll_batch_id;
    std::optional<std::string> external_reference;
    std::optional<std::string> description;
    nlohmann::json attachment_ids = nlohmann::json::array();
    nlohmann::json liability_breakdown = nlohmann::json::array();
    nlohmann::json entry_payload;
    Decimal gross_pay;
    Decimal withholding_tax;
    Decimal employer_tax;
    Decimal net_pay;
    std::uint32_t scale = 0;  // the book's on the pay date: every amount above is kept at it
};

// Reads and checks a run payload in the documented order; may create built-in default
// accounts (undone with the caller's transaction on failure).
PreparedPayrollRunDraft prepare_payroll_run_draft(db::Connection& conn, std::string_view book_id,
                                                  const HeaderList& headers, const nlohmann::json& payload);

// ---- Stored runs ------------------------------------------------------------------------

// The run JSON of one payroll_runs row, without the component arrays.
nlohmann::json payroll_run_to_json(const db::Statement& row);
// Sets earnings, deductions and employer_contributions from the stored components.
void attach_payroll_run_components(db::Connection& conn, nlohmann::json& run);
// The run of the book with exactly this id, components attached.
// 404 "PAYROLL_RUN_NOT_FOUND" "payroll run not found".
nlohmann::json get_payroll_run(db::Connection& conn, std::string_view book_id, std::string_view run_id);
// Every run of the book, newest pay date first, components attached.
std::vector<nlohmann::json> load_book_payroll_runs(db::Connection& conn, std::string_view book_id);
// The stored components of a run in stored order; rows of an unknown kind are left out.
std::vector<PreparedPayrollComponent> load_prepared_payroll_run_components(db::Connection& conn,
                                                                           std::string_view run_id);
// A component in its creation form, its amount at `scale`: absent optional members left out.
nlohmann::json payroll_component_to_json(const PreparedPayrollComponent& component, std::uint32_t scale);
// Stores the components of one run, amounts at `scale`; writes nothing else.
void insert_payroll_run_components(db::Connection& conn, std::string_view run_id, std::string_view book_id,
                                   const std::vector<PreparedPayrollComponent>& components, std::uint32_t scale,
                                   std::string_view created_at);

// ---- Writes -------------------------------------------------------------------------------

// Posts the run's entry and stores the run "posted"; the run in creation form.
nlohmann::json create_payroll_run_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                         const nlohmann::json& payload);
// Reverses the run's entry after the "entry.reverse" approval and marks the run "reversed".
nlohmann::json reverse_payroll_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                   const nlohmann::json& body, std::string_view run_id);
// Reverses the run's entry on the new pay date and posts the corrected run under the same id,
// carrying statement-line matches over to the new entry.
nlohmann::json replace_payroll_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                   const nlohmann::json& body, std::string_view run_id);

}  // namespace corvane
