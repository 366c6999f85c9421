#include "db/shared_snapshot.h"

#include <chrono>

namespace corvane::db {

namespace {

constexpr int kTries = 3;

// Begins the connection's read transaction at the database's latest commit; its data version.
std::int64_t begin_read(Connection& conn, std::vector<std::unique_ptr<Transaction>>& transactions) {
    transactions.push_back(std::make_unique<Transaction>(conn, Transaction::Mode::Deferred));
    return conn.query_int64("PRAGMA data_version").value_or(-1);
}

}  // namespace

SharedSnapshot::SharedSnapshot(Connection& conn, Pool* pool, std::size_t extra) : conn_(conn) {
    if (conn_.in_transaction()) return;
    if (pool != nullptr) {
        while (extra_.size() < extra) {
            try {
                extra_.push_back(pool->checkout(std::chrono::milliseconds(0)));
            } catch (const PoolError&) {
                break;
            }
        }
    }
    try {
        for (int attempt = 0; attempt < kTries && !extra_.empty(); ++attempt)
            if (begin_all()) return;
    } catch (const DbError&) {
        // An extra connection that cannot begin its read leaves the caller's to read alone.
    }
    transactions_.clear();
    extra_.clear();
    begin_read(conn_, transactions_);
}

// The extra connections' transactions first, the caller's last: the caller's data version
// changes between the two readings when anything was committed before its own began.
bool SharedSnapshot::begin_all() {
    transactions_.clear();
    const std::optional<std::int64_t> before = conn_.query_int64("PRAGMA data_version");
    for (PooledConnection& extra : extra_) begin_read(*extra, transactions_);
    return before && begin_read(conn_, transactions_) == *before;
}

}  // namespace corvane::db
