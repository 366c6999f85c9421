#pragma once

// The raw SQLite side of a posted document's write comparison: the rows every document
// request commits (its two sequence bumps, the entry and its lines, the stored source
// lines, the audit row, the book's touch and the idempotency row), one immediate
// transaction per document, with the kind's own rows (its record, its stock) in between.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"

namespace corvane::bench {

struct RawDocumentShape {
    std::string kind;           // "invoice": sequence, source type, source-line owner, audit entity
    std::string collection;     // "invoices": the idempotency scope
    std::string key_prefix;     // "i-": idempotency keys
    std::string number_prefix;  // "INV-"
    std::string description;    // of the entry
    std::string source_account; // of the stored source lines
    int source_lines = 3;
    std::vector<std::array<const char*, 3>> lines;  // account, debit, credit
};

struct RawDocumentRow {
    std::string entry, document, audit, idempotency, movement, key, hash, number, resource;
    std::vector<std::string> line_ids, source_ids;
};

// Ids, keys and numbers of the documents round * requests onwards; `resource` gives each
// one the JSON the route would store and audit.
inline std::vector<RawDocumentRow> raw_document_rows(const RawDocumentShape& shape, int round, int requests,
                                                     const std::function<std::string(const RawDocumentRow&)>& resource) {
    std::vector<RawDocumentRow> rows;
    for (int i = round * requests; i < (round + 1) * requests; ++i) {
        RawDocumentRow row{crypto::uuid_v4(), crypto::uuid_v4(), crypto::uuid_v4(), crypto::uuid_v4(),
                           crypto::uuid_v4(), shape.key_prefix + std::to_string(i), crypto::sha256_hex(std::to_string(i)),
                           shape.number_prefix + std::to_string(i), "", {}, {}};
        for (size_t l = 0; l < shape.lines.size(); ++l) row.line_ids.push_back(crypto::uuid_v4());
        for (int l = 0; l < shape.source_lines; ++l) row.source_ids.push_back(crypto::uuid_v4());
        row.resource = resource(row);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Writes the rows, each in its own transaction; returns documents per second.
inline double raw_document_rate(db::Connection& conn, const RawDocumentShape& shape, const std::string& now,
                                const std::vector<RawDocumentRow>& rows,
                                const std::function<void(const RawDocumentRow&)>& own_rows) {
    auto sequence = conn.prepare("UPDATE document_sequences SET current_no = current_no + 1, updated_at = ?1 "
                                 "WHERE book_id = 'b' AND doc_type = ?2");
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, policy_id,
            source_ref, source_type, document_number, description, request_id, agent_id, posted_at, created_at, updated_at)
        VALUES (?1, 'b', ?2, 'posted', '2024-02-02', '2024-02-02', 'p', ?3, ?6, ?2, ?7, ?4,
                'authorized-client', ?5, ?5, ?5))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6))");
    auto source = conn.prepare(R"(
        INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no, account_id,
            description, amount_total, created_at)
        VALUES (?1, 'b', ?6, ?2, ?3, ?4, ?7, 'Setup fee', '80.00', ?5))");
    auto audit = conn.prepare(R"(
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, after_json,
                               request_id, agent_id, performed_by, performed_at)
        VALUES (?1, 'b', ?6, ?2, 'create', NULL, ?3, ?4, 'authorized-client', 'authorized-client', ?5))");
    auto touch_book = conn.prepare("UPDATE books SET updated_at = ?1 WHERE id = 'b'");
    auto record = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code,
                                      response_blob, created_at)
        VALUES (?1, 'b', ?6, ?2, ?3, 201, ?4, ?5))");
    const std::string scope = "POST /v1/books/b/" + shape.collection;

    const auto started = std::chrono::steady_clock::now();
    for (const RawDocumentRow& row : rows) {
        db::Transaction tx(conn, db::Transaction::Mode::Immediate);
        for (const std::string& type : {shape.kind, std::string("journal_entry")}) {
            sequence.bind_all(now, type).run();
            sequence.reset();
        }
        entry.bind_all(row.entry, row.number, shape.kind + ":" + row.number, "idem:" + row.key, now, shape.kind,
                       shape.description)
            .run();
        entry.reset();
        for (size_t l = 0; l < shape.lines.size(); ++l) {
            line.bind_all(row.line_ids[l], row.entry, static_cast<int>(l + 1), shape.lines[l][0], shape.lines[l][1],
                          shape.lines[l][2])
                .run();
            line.reset();
        }
        own_rows(row);
        for (int l = 0; l < shape.source_lines; ++l) {
            source.bind_all(row.source_ids[l], row.document, row.entry, l + 1, now, shape.kind, shape.source_account)
                .run();
            source.reset();
        }
        audit.bind_all(row.audit, row.document, row.resource, "idem:" + row.key, now, shape.kind).run();
        audit.reset();
        touch_book.bind_all(now).run();
        touch_book.reset();
        record.bind_all(row.idempotency, row.key, row.hash, row.resource, now, scope).run();
        record.reset();
        tx.commit();
    }
    return rows.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace corvane::bench
