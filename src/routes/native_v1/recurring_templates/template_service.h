#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/recurring_templates/template_records.h"

// What the recurring template routes do inside the write frame's transaction: create,
// patch, pause, resume, run one occurrence and run everything due. Every generated
// document goes through its kind's own creator, so it passes every check of a hand-made one.

namespace corvane {

nlohmann::json create_recurring_template_record(db::Connection& conn, std::string_view book_id,
                                                const nlohmann::json& payload, const HeaderList& headers);
nlohmann::json patch_recurring_template_record(db::Connection& conn, std::string_view book_id,
                                               std::string_view template_id, const nlohmann::json& payload,
                                               const HeaderList& headers);
nlohmann::json pause_recurring_template(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                                        const HeaderList& headers);
nlohmann::json resume_recurring_template(db::Connection& conn, std::string_view book_id,
                                         std::string_view template_id, const HeaderList& headers);
nlohmann::json run_recurring_template(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                                      const HeaderList& headers);

// One occurrence of the template: its document, its run row, and the template moved on to
// the next occurrence. 409 "RECURRING_TEMPLATE_OCCURRENCE_ALREADY_RUN" for a date that ran.
nlohmann::json run_recurring_template_occurrence(db::Connection& conn, const RecurringTemplateRecord& record,
                                                 std::string_view occurrence_date, const HeaderList& headers);

// Every due occurrence of every active template up to the payload's as_of (today by
// default), template after template; all or nothing with the caller's transaction.
nlohmann::json run_due_recurring_templates_in_tx(db::Connection& conn, std::string_view book_id,
                                                 const nlohmann::json& payload, const HeaderList& headers);

}  // namespace corvane
