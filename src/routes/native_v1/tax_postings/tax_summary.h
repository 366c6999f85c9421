#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"

// The tax summary report: every tax code of a book with its line count, debit and credit
// totals and net tax (sales tax less claimable purchase tax) up to a date, cumulative since
// the book began, in byte order of the tax code id, with totals. Only reads.

namespace corvane {

// `as_of` is checked already.
nlohmann::json build_tax_summary(db::Connection& conn, std::string_view book_id, std::string_view as_of);

}  // namespace corvane
