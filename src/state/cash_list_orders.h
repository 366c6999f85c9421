#pragma once

#include "db/sqlite.h"

// The indexes that let the document lists walk their default orders page by page (the
// creation time of payments, receipts, invoices, bills and purchase receipts; the document
// date of refunds, expenses and sales receipts; each as the list compares it, then id), and
// find at once a value the lists may compare otherwise than the list rule: a document date
// it may read as a decimal, a receipt amount beyond a double's digits. They are ensured at
// every start, so that files of any age have them as the lists expect them.

namespace corvane {

// Creates them when missing or built over other expressions, so older files get them.
// Failures are StartupErrors.
void ensure_cash_list_order_indexes(db::Connection& conn);

}  // namespace corvane
