#pragma once

// The rows one posted document's creation commits, written straight with SQLite on the raw
// benchmark book "b" (policy "p"): the statements that the document benchmarks share, so
// each compares the route with the same raw work.

#include <string>

#include "db/sqlite.h"

namespace corvane::bench {

struct RawDocumentStatements {
    explicit RawDocumentStatements(db::Connection& conn)
        : sequence(conn.prepare("UPDATE document_sequences SET current_no = current_no + 1, updated_at = ?1 "
                                "WHERE book_id = 'b' AND doc_type = ?2")),
          // ?1 id, ?2 number, ?3 source_ref, ?4 source_type, ?5 request id, ?6 now, ?7 date, ?8 description
          entry(conn.prepare(R"(
            INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
                source_ref, source_type, document_number, description, request_id, agent_id, posted_at, created_at,
                updated_at)
            VALUES (?1, 'b', ?2, 'posted', ?7, ?7, 'p', ?3, ?4, ?2, ?8, ?5, 'authorized-client', ?6, ?6, ?6))")),
          // ?1 id, ?2 entry, ?3 line_no, ?4 account, ?5 debit, ?6 credit
          line(conn.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))")),
          // ?1 id, ?2 stock record, ?3 entry, ?4 date, ?5 type, ?6 quantity, ?7 unit cost, ?8 amount, ?9 reason, ?10 now
          movement(conn.prepare(R"(
            INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, adjustment_date,
                posting_date, movement_type, quantity_delta, unit_cost, amount_total, reason, created_at, updated_at,
                status)
            VALUES (?1, 'b', ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'posted'))")),
          // ?1 quantity, ?2 value, ?3 now, ?4 stock record
          stock(conn.prepare(R"(
            UPDATE inventory_items SET quantity_on_hand = ?1, on_hand_value = ?2, updated_at = ?3
            WHERE book_id = 'b' AND id = ?4)")),
          // ?1 id, ?2 owner kind, ?3 owner, ?4 entry, ?5 line_no, ?6 account, ?7 description, ?8 amount, ?9 now
          source(conn.prepare(R"(
            INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no, account_id,
                description, amount_total, created_at)
            VALUES (?1, 'b', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))")),
          // ?1 id, ?2 entity type, ?3 entity, ?4 after, ?5 request id, ?6 now
          audit(conn.prepare(R"(
            INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                                   request_id, agent_id, performed_by, performed_at)
            VALUES (?1, 'b', ?2, ?3, 'create', NULL, ?4, ?5, 'authorized-client', 'authorized-client', ?6))")),
          touch_book(conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'")),
          // ?1 id, ?2 scope, ?3 key, ?4 hash, ?5 response, ?6 now
          record(conn.prepare(R"(
            INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                          response_blob, created_at)
            VALUES (?1, 'b', ?2, ?3, ?4, 201, ?5, ?6))")) {}

    db::Statement sequence, entry, line, movement, stock, source, audit, touch_book, record;
};

// Runs a bound statement once and makes it ready for the next row.
inline void run_once(db::Statement& statement) {
    statement.run();
    statement.reset();
}

}  // namespace corvane::bench
