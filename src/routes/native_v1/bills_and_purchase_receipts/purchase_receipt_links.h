#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The link between purchase receipts and the bill that clears them, kept on the receipt
// (linked_bill_id and status "billed"). The bill's own list is written by the bill flows;
// these only follow it. They run inside the caller's write transaction; ids naming no
// receipt of the book change nothing.

namespace corvane {

// Each receipt becomes "billed" by the bill.
void link_purchase_receipts_to_bill(db::Connection& conn, std::string_view book_id,
                                    const std::vector<std::string>& purchase_receipt_ids, std::string_view bill_id);

// Each receipt still linked to the bill goes back to "received", unlinked.
void release_purchase_receipts_from_bill(db::Connection& conn, std::string_view book_id,
                                         const std::vector<std::string>& purchase_receipt_ids,
                                         std::string_view bill_id);

// Releases the previous ids that the next list drops, then links every next id.
void sync_purchase_receipt_links_for_bill(db::Connection& conn, std::string_view book_id, std::string_view bill_id,
                                          const std::vector<std::string>& previous_ids,
                                          const std::vector<std::string>& next_ids);

}  // namespace corvane
