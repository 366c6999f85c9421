#pragma once

// A large book for the bundle benchmarks, seeded behind the service's back: posted entries
// of two lines each and evidence files with their attachment rows.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "state/app_state.h"
#include "support/bench_book.h"
#include "support/bench_server.h"

namespace corvane::bench {

inline std::string day_of_2024(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "2024-%02d-%02d", 1 + i % 12, 1 + i % 28);
    return text;
}

// `lines` journal lines (two per posted entry, over the four accounts) and `files` evidence
// files of 64 KiB with their attachment rows, written into the server's file directly.
inline void seed_bundle_book(const Server& server, const BenchBook& book, int lines, int files) {
    const std::string db_path = server.dir + "/data/corvane.db";
    db::Connection conn(db_path);
    conn.exec(kConnectionInitSql);
    conn.exec("PRAGMA cache_size = -262144");
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
            source_type, document_number, description, created_at, updated_at)
        VALUES (?1, ?2, ?3, 'posted', ?4, ?4, ?5, 'manual', ?3, 'Bench entry', '2024-01-01T00:00:00.000Z',
                '2024-01-01T00:00:00.000Z'))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, description)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
    for (int i = 0; i < lines / 2; ++i) {
        const std::string id = crypto::uuid_v4();
        const std::string number = "JV-" + std::to_string(1000000 + i);
        entry.bind_all(id, book.book_id, number, day_of_2024(i), "bench:" + std::to_string(i));
        entry.run();
        entry.reset();
        const std::string amount = std::to_string(10 + i % 997) + ".25";
        for (int n = 0; n < 2; ++n) {
            const bool debit = n == 0;
            line.bind_all(crypto::uuid_v4(), id, n + 1, book.accounts[static_cast<size_t>((i + n) % 4)],
                          debit ? amount : std::string("0"), debit ? std::string("0") : amount,
                          "Line " + std::to_string(n + 1) + " of entry " + number);
            line.run();
            line.reset();
        }
    }
    const std::filesystem::path folder = std::filesystem::path(server.dir) / "evidence" / book.book_id;
    std::filesystem::create_directories(folder);
    auto attachment = conn.prepare(R"(
        INSERT INTO attachments (id, book_id, name, uri, sha256, size, created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2024-01-01T00:00:00.000Z'))");
    for (int i = 0; i < files; ++i) {
        // 64 KiB per file, half of it random, so deflate has real work.
        std::string bytes = crypto::random_bytes(32 * 1024);
        bytes += std::string(32 * 1024, static_cast<char>('a' + i % 26));
        const std::string id = crypto::uuid_v4();
        const std::filesystem::path file = folder / (id + ".pdf");
        std::ofstream(file, std::ios::binary) << bytes;
        attachment.bind_all(id, book.book_id, "scan-" + std::to_string(i) + ".pdf", "file://" + file.string(),
                            crypto::sha256_hex(bytes), static_cast<int64_t>(bytes.size()));
        attachment.run();
        attachment.reset();
    }
    tx.commit();
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace corvane::bench
