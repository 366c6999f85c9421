#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "db/sqlite.h"

// Right after a start that must check the kept tables, a read takes the source tables,
// which on a book of a million lines takes seconds, while the check trusts every kept
// table within a few. A read that began before the check finished stops when it does and
// runs again on the kept tables, which answer in milliseconds: the user who opened the app
// at once waits for the sooner of the two.

namespace corvane {

// One read snapshot of the database, and the kept tables' trust as it stood just before the
// snapshot began, pinned for the reads on `conn` while this lives (see pin_derived_trust).
// Begun here when `conn` is in no transaction; inside a write transaction the trust is
// pinned as it is, since no fill can commit during it; inside a read whose snapshot began
// before, the trust that came since cannot be told apart, so nothing is trusted. Nested on a
// pinned connection, it leaves the outer pin alone. Throws db::DbError.
class TrustSnapshot {
public:
    explicit TrustSnapshot(db::Connection& conn);
    ~TrustSnapshot();
    TrustSnapshot(const TrustSnapshot&) = delete;
    TrustSnapshot& operator=(const TrustSnapshot&) = delete;

    // Ends the read transaction this began, if it began one.
    void commit();
    // The count of trust changes (derived_trust_changes) taken before the pin.
    std::uint64_t trust_changes() const { return trust_changes_; }

private:
    db::Connection& conn_;
    std::uint64_t trust_changes_ = 0;
    bool pinned_ = false;
    std::optional<db::Transaction> read_;
};

// While alive, stops the statement running on `conn` (SQLITE_INTERRUPT), and every later
// one, once every kept table of the file is trusted, when they were not all trusted as it
// began; otherwise it does nothing. One at a time on a connection. With a snapshot, the
// trust its read pinned counts as how it began, and a change since the pin is seen at once.
class TrustArrivalWatch {
public:
    explicit TrustArrivalWatch(db::Connection& conn);
    TrustArrivalWatch(db::Connection& conn, const TrustSnapshot& snapshot);
    ~TrustArrivalWatch();
    TrustArrivalWatch(const TrustArrivalWatch&) = delete;
    TrustArrivalWatch& operator=(const TrustArrivalWatch&) = delete;

    // Whether it stopped a statement: what the read made since is not to be used.
    bool stopped() const { return stopped_; }

private:
    static int on_progress(void* watch);

    db::Connection& conn_;
    bool watching_ = false;
    bool stopped_ = false;
    std::uint64_t seen_changes_ = 0;
};

// The answer of `read`, a read only, on `conn`, in one TrustSnapshot. When the kept tables
// come to be trusted while it reads, it is run once more in a new one, then on them; a
// failure it meets otherwise is its own.
template <class Read>
std::invoke_result_t<Read&> read_giving_way_to_trust(db::Connection& conn, Read&& read) {
    {
        // The watch goes before the snapshot ends: a stopped watch would stop its rollback.
        TrustSnapshot snapshot(conn);
        {
            TrustArrivalWatch watch(conn, snapshot);
            try {
                auto answer = read();
                if (!watch.stopped()) return answer;
            } catch (...) {
                if (!watch.stopped()) throw;
            }
        }
        conn.reset_statements();
    }
    TrustSnapshot snapshot(conn);
    return read();
}

}  // namespace corvane
