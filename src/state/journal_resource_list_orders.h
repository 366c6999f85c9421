#pragma once

#include "db/sqlite.h"

// The indexes that let the transfer and bank deposit lists walk their default order (the
// posting date as the lists compare it, then the entry id) over the entries of their kind
// alone, and find at once a rebuilt-ledger entry, which only the list rule reads. Ensured
// at every start, so that files of any age have them.

namespace corvane {

// Creates them when missing or built over other expressions. Failures are StartupErrors.
void ensure_journal_resource_list_order_indexes(db::Connection& conn);

}  // namespace corvane
