#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The actions of one recognition schedule. Each runs on the write frame's transaction
// after the route checked the book and the caller, loads the schedule by id or code,
// audits its change with the schedule before and after, and throws ApiError on refusal.

namespace corvane {

// :pause, :resume and :cancel; each answers the schedule JSON with its lines.
nlohmann::json pause_recognition_schedule(db::Connection& conn, std::string_view book_id, std::string_view reference,
                                          const HeaderList& headers);
nlohmann::json resume_recognition_schedule(db::Connection& conn, std::string_view book_id,
                                           std::string_view reference, const HeaderList& headers);
nlohmann::json cancel_recognition_schedule(db::Connection& conn, std::string_view book_id,
                                           std::string_view reference, const HeaderList& headers);

// :postDue: every pending or reversed line dated on or before "as_of" (today's UTC date
// without it) posted as its own entry, in date and line order. Answers {schedule, generated}.
nlohmann::json post_due_recognition_schedule_lines(db::Connection& conn, std::string_view book_id,
                                                   std::string_view reference, const nlohmann::json& payload,
                                                   const HeaderList& headers);

// :reverseLatest: the latest posted line's entry reversed on "reversal_date" through the
// entry.reverse approval; the line becomes due again. Answers {schedule, reversed_entry}.
nlohmann::json reverse_latest_recognition_schedule_line(db::Connection& conn, std::string_view book_id,
                                                        std::string_view reference, const nlohmann::json& payload,
                                                        const HeaderList& headers);

}  // namespace corvane
