#pragma once

#include <cstdint>
#include <type_traits>

#include "db/sqlite.h"

// Right after a start that must check the kept tables, a read takes the source tables,
// which on a book of a million lines takes seconds, while the check trusts every kept
// table within a few. A read that began before the check finished stops when it does and
// runs again on the kept tables, which answer in milliseconds: the user who opened the app
// at once waits for the sooner of the two.

namespace corvane {

// While alive, stops the statement running on `conn` (SQLITE_INTERRUPT), and every later
// one, once every kept table of the file is trusted, when they were not all trusted as it
// began; otherwise it does nothing. One at a time on a connection.
class TrustArrivalWatch {
public:
    explicit TrustArrivalWatch(db::Connection& conn);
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

// The answer of `read`, a read only, on `conn`. When the kept tables come to be trusted while
// it reads, it is run once more, then on them; a failure it meets otherwise is its own.
template <class Read>
std::invoke_result_t<Read&> read_giving_way_to_trust(db::Connection& conn, Read&& read) {
    {
        TrustArrivalWatch watch(conn);
        try {
            auto answer = read();
            if (!watch.stopped()) return answer;
        } catch (...) {
            if (!watch.stopped()) throw;
        }
    }
    conn.reset_statements();
    return read();
}

}  // namespace corvane
