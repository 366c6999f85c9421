#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Creating and changing recognition schedules: the operations the schedule routes and the
// cash documents that start schedules (receipts, payments) call. Each runs on the caller's
// write transaction and writes its own audit row; errors are thrown as ApiError.

namespace corvane {

// Validates the payload, draws or checks the code, stores the schedule and one pending
// line per planned period, audits "create" and returns the schedule JSON with its lines.
// Posts nothing.
nlohmann::json create_recognition_schedule_record(db::Connection& conn, std::string_view book_id,
                                                  const nlohmann::json& payload, const HeaderList& headers);

// The account a reference (id, code or name) names, checked as a business account of any
// type that is no tax account: 400 "ACCOUNT_NOT_FOUND" "{field_path} must reference an
// existing account", or the business-account refusals at field_path.
std::string resolve_recognition_schedule_account_reference(db::Connection& conn, std::string_view book_id,
                                                           std::string_view reference, std::string_view field_path);

// PATCH of one schedule: names, kind, dimensions, description and status at any time;
// the structural fields (the plan's terms, accounts and source link) only while no line is
// posted, rebuilding the plan. Audits "update"; returns the schedule JSON with its lines.
nlohmann::json patch_recognition_schedule_record(db::Connection& conn, std::string_view book_id,
                                                 std::string_view schedule_target, const nlohmann::json& payload,
                                                 const HeaderList& headers);

}  // namespace corvane
