#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

// The payment and refund lists as SQL can give them. The lists compare two values as
// decimals when both read as one, else as texts trimmed of white space and lower-cased in
// A to Z, byte by byte; SQL compares texts, and amounts as doubles. The conditions below
// find the stored values where the two may part; a book holding any is ordered (or, for an
// amount, filtered) the list's own way. Indexes let the default orders be walked page by
// page, and find at once a refund date the lists may read as a decimal.

namespace corvane {

// Over a text column reference: the text may read as a decimal once trimmed. It holds a
// digit, nothing but white space, digits, points, "_" and signs, and no sign after a digit,
// point or "_" (a date has one).
std::string sql_text_may_read_as_decimal(std::string_view column);

// Over an amount column reference: the amount is not a plain decimal of at most 15
// characters (an optional "-", a digit, then digits and at most one point), the ones whose
// doubles order and compare as the decimals do.
std::string sql_amount_beyond_double(std::string_view column);

// Creates the payment list's creation order and the refund lists' date orders with the
// index of the refund dates the lists may read as decimals, when missing, so older files
// get them. Failures are StartupErrors.
void ensure_cash_list_order_indexes(db::Connection& conn);

}  // namespace corvane
