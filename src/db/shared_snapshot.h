#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"

namespace corvane::db {

// A few connections reading one snapshot of the database together, so that one large read
// can be split among threads: the caller's connection and up to `extra` more taken from the
// pool without waiting, each in a read transaction. The transactions are begun between two
// readings of the caller's data version; when they differ (something was committed
// meanwhile) they are begun again, and after a few tries the caller's connection reads
// alone. Without a pool, or when the caller's connection is already in a transaction, it
// reads alone as well. The transactions end, and the extra connections go back to the
// pool, when this is destroyed.
class SharedSnapshot {
public:
    SharedSnapshot(Connection& conn, Pool* pool, std::size_t extra);
    SharedSnapshot(const SharedSnapshot&) = delete;
    SharedSnapshot& operator=(const SharedSnapshot&) = delete;

    // The connections reading the snapshot, the caller's first; at least one.
    std::size_t size() const { return 1 + extra_.size(); }
    Connection& operator[](std::size_t index) const { return index == 0 ? conn_ : *extra_[index - 1]; }

private:
    bool begin_all();

    Connection& conn_;
    std::vector<PooledConnection> extra_;
    std::vector<std::unique_ptr<Transaction>> transactions_;  // ended before the connections go back
};

}  // namespace corvane::db
