#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "error/api_error.h"
#include "http/message.h"

// Fiscal years and the generation of their monthly periods. A FiscalYear object has the
// five string keys book_id, created_at, end_date, id, start_date. Database failures are
// 500 "database error: ..." throughout.

namespace corvane {

// The fiscal year of the book with that id; else 404 "FISCAL_YEAR_NOT_FOUND".
nlohmann::json get_fiscal_year(db::Connection& conn, std::string_view book_id, std::string_view fiscal_year_id);

// Every fiscal year of the book, by start_date, then created_at.
std::vector<nlohmann::json> list_book_fiscal_years(db::Connection& conn, std::string_view book_id);

// The year with the greatest start_date (then created_at); none for a book without one.
std::optional<nlohmann::json> latest_book_fiscal_year_json(db::Connection& conn, std::string_view book_id);

// 409 "FISCAL_YEAR_OVERLAP" when [start_date, end_date] shares a day with a stored year
// of the book (dates compared as text, both ends inclusive).
void ensure_fiscal_year_range_available(db::Connection& conn, std::string_view book_id, std::string_view start_date,
                                        std::string_view end_date);

// Inserts one "open" period per calendar month that the year touches, numbered from 1,
// the first starting on the year's start_date and the last ending on its end_date. Reads
// the string keys id, book_id, start_date, end_date of `fiscal_year` (500 "fiscal year
// start_date missing" / "fiscal year end_date missing"); a date that is no calendar day
// is 400 "invalid date" at "date". Call it inside the caller's transaction: an error
// leaves partial rows that only the rollback removes.
void create_periods_for_fiscal_year(db::Connection& conn, const nlohmann::json& fiscal_year);

// The last day of a fiscal year starting on `start_date`: one year later, one day
// earlier (2024-03-01 gives 2025-02-28). 400 "invalid date" at "date".
std::string derive_fiscal_year_end_date(std::string_view start_date);

// Removes the close runs of the year's periods, then the periods; the number of periods
// removed. The fiscal year row stays.
std::int64_t delete_fiscal_year_periods(db::Connection& conn, std::string_view book_id,
                                        std::string_view fiscal_year_id);

// Moves the year to new dates: its close runs and periods go, the dates change, and the
// periods are generated anew, all open. Returns the FiscalYear read back. Used by the
// effective policy update, which acts on a book's only year.
nlohmann::json rebuild_fiscal_year(db::Connection& conn, std::string_view book_id, std::string_view fiscal_year_id,
                                   std::string_view start_date, std::string_view end_date);

// One "BOOK_POLICY_IN_USE" detail per kind of accounting activity the book already holds
// (journal entries, items, documents, runs, bank lines, ...; refunds do not count), in a
// fixed order; empty when the book's policy may still be corrected.
std::vector<ErrorDetail> book_policy_activity_details(db::Connection& conn, std::string_view book_id);

// Deletes the year with its periods and their close runs when no dated activity of the
// book falls inside it (else 409 "FISCAL_YEAR_DELETE_CONFLICT", one detail per source),
// writes the audit row and returns the FiscalYearDeleteResult.
nlohmann::json delete_fiscal_year(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                                  std::string_view fiscal_year_id);

}  // namespace corvane
