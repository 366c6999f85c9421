/*
 * Moves purchase receipts between "received" and "billed" by running one UPDATE per receipt id.
 * Linking and releasing share a single loop, so both SQL texts must number their parameters alike:
 * ?1 book, ?2 receipt, ?3 bill, ?4 time. Syncing a bill is a release followed by a link.
 */
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_links.h"

#include <algorithm>

#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace purchase_receipt_links {

void update_each(db::Connection& conn, std::string_view sql, std::string_view book_id,
                 const std::vector<std::string>& purchase_receipt_ids, std::string_view bill_id) {
    if (purchase_receipt_ids.empty()) return;
    // Read once, so every receipt of one call gets the same updated_at.
    const std::string now = now_or_internal();
    try {
        db::Statement& update = conn.cached(sql);
        for (const std::string& id : purchase_receipt_ids) {
            update.bind(1, book_id).bind(2, id).bind(3, bill_id).bind(4, now);
            update.step();
            // The same statement serves the next id, and SQLite accepts new bindings only after a
            // reset.
            update.reset();
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

}  // namespace purchase_receipt_links

// The update does not look at the receipt's present status or link, so the caller settles
// beforehand which receipts the bill may take.
void link_purchase_receipts_to_bill(db::Connection& conn, std::string_view book_id,
                                    const std::vector<std::string>& purchase_receipt_ids, std::string_view bill_id) {
    purchase_receipt_links::update_each(conn, R"(
        UPDATE purchase_receipts
        SET linked_bill_id = ?3,
            status = 'billed',
            updated_at = ?4
        WHERE book_id = ?1 AND id = ?2)",
                                        book_id, purchase_receipt_ids, bill_id);
}

// The condition on linked_bill_id leaves a receipt alone when it is unlinked or held by a
// different bill.
void release_purchase_receipts_from_bill(db::Connection& conn, std::string_view book_id,
                                         const std::vector<std::string>& purchase_receipt_ids,
                                         std::string_view bill_id) {
    purchase_receipt_links::update_each(conn, R"(
        UPDATE purchase_receipts
        SET linked_bill_id = NULL,
            status = 'received',
            updated_at = ?4
        WHERE book_id = ?1
          AND id = ?2
          AND linked_bill_id = ?3)",
                                        book_id, purchase_receipt_ids, bill_id);
}

// With previous ids A, B and next ids B, C, A is released while B and C are linked. B is written
// again although its link stays, so its updated_at moves too.
void sync_purchase_receipt_links_for_bill(db::Connection& conn, std::string_view book_id, std::string_view bill_id,
                                          const std::vector<std::string>& previous_ids,
                                          const std::vector<std::string>& next_ids) {
    std::vector<std::string> removed;
    for (const std::string& id : previous_ids)
        if (std::find(next_ids.begin(), next_ids.end(), id) == next_ids.end()) removed.push_back(id);
    release_purchase_receipts_from_bill(conn, book_id, removed, bill_id);
    link_purchase_receipts_to_bill(conn, book_id, next_ids, bill_id);
}

}  // namespace corvane
