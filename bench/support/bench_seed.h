#pragma once

// Documents written straight into a served file for list benchmarks, one transaction for
// all, with the service's pragmas and a large cache.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace corvane::bench {

// The parts of seeded document number `n` that vary: a date in one of 14 years from
// `first_year` (2-digit), and a distinct creation time within the first hour of 2023, so the
// seeded documents come before those written over HTTP in creation order.
struct SeededDocument {
    int n;
    std::string date;
    std::string created_at;
};

// Writes `count` rows with `insert` (SQL with parameters) in one transaction on the file;
// `bind` binds the parameters of row i. The seed's log is then folded into the file, so
// that what is timed next measures itself, not reads through a log of the whole seed or a
// checkpoint running beside them.
inline void seed_rows(const std::string& db_path, const std::string& insert, int count,
                      const std::function<void(db::Statement&, int)>& bind) {
    const auto started = std::chrono::steady_clock::now();
    db::Connection conn(db_path);
    conn.exec(kConnectionInitSql);
    conn.exec("PRAGMA cache_size = -262144");
    db::Transaction tx(conn, db::Transaction::Mode::Immediate);
    db::Statement statement = conn.prepare(insert);
    for (int i = 0; i < count; ++i) {
        bind(statement, i);
        statement.run();
        statement.reset();
    }
    tx.commit();
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("%d rows seeded in %.1f s\n", count,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Runs `insert` (with its values bound by `bind`) for `count` documents.
inline void seed_documents(const std::string& db_path, const std::string& insert, int count, int first_year,
                           const std::function<void(db::Statement&, const SeededDocument&)>& bind) {
    seed_rows(db_path, insert, count, [&](db::Statement& statement, int i) {
        char date[11];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", first_year + i % 14, 1 + i % 12, 1 + i % 28);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2023-01-01T00:%02d:%02d.%03dZ", (i / 60000) % 60, (i / 1000) % 60, i % 1000);
        bind(statement, SeededDocument{i, date, stamp});
    });
}

}  // namespace corvane::bench
