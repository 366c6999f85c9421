#pragma once

#include "db/sqlite.h"

// The indexes that let the payment, refund, expense and sales receipt lists walk their
// default orders page by page (the payments' creation time, the others' document date, each
// as the list compares it, then id), and find at once a document date the lists may read as
// a decimal: a book holding one is ordered the list rule's own way, which orders two
// decimals by value.

namespace corvane {

// Creates them when missing or built over other expressions, so older files get them.
// Failures are StartupErrors.
void ensure_cash_list_order_indexes(db::Connection& conn);

}  // namespace corvane
