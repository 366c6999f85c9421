#include "state/trust_arrival.h"

#include <sqlite3.h>

#include <algorithm>

#include "state/derived_table_check.h"
#include "state/derived_trust.h"

namespace corvane {

namespace {

// Virtual machine steps between two looks: well under a millisecond of a read's time.
constexpr int kStepsBetweenLooks = 20'000;

// Not what a read on `conn` pinned: what the check has trusted by now.
bool every_kept_table_trusted_now(const db::Connection& conn) {
    return std::ranges::all_of(derived_table_checks(), [&](const DerivedTableCheck& check) {
        return derived_table_trusted_now(conn, check.table);
    });
}

}  // namespace

TrustSnapshot::TrustSnapshot(db::Connection& conn) : conn_(conn), trust_changes_(derived_trust_changes()) {
    const int state = sqlite3_txn_state(conn_.raw(), "main");
    pinned_ = pin_derived_trust(conn_, state != SQLITE_TXN_READ);
    if (conn_.in_transaction()) return;
    try {
        read_.emplace(conn_, db::Transaction::Mode::Deferred);
        // The snapshot begins with the first read, after the pin.
        conn_.query_int64("SELECT 1 FROM sqlite_schema LIMIT 1");
    } catch (...) {
        read_.reset();
        if (pinned_) unpin_derived_trust(conn_);
        throw;
    }
}

TrustSnapshot::~TrustSnapshot() {
    read_.reset();
    if (pinned_) unpin_derived_trust(conn_);
}

void TrustSnapshot::commit() {
    if (read_) read_->commit();
}

TrustArrivalWatch::TrustArrivalWatch(db::Connection& conn) : conn_(conn), seen_changes_(derived_trust_changes()) {
    if (every_kept_table_trusted_now(conn_)) return;
    sqlite3_progress_handler(conn_.raw(), kStepsBetweenLooks, &TrustArrivalWatch::on_progress, this);
    watching_ = true;
}

TrustArrivalWatch::TrustArrivalWatch(db::Connection& conn, const TrustSnapshot& snapshot)
    : conn_(conn), seen_changes_(snapshot.trust_changes()) {
    if (every_derived_table_trusted(conn_)) return;  // as pinned: the read has every kept table
    sqlite3_progress_handler(conn_.raw(), kStepsBetweenLooks, &TrustArrivalWatch::on_progress, this);
    watching_ = true;
}

TrustArrivalWatch::~TrustArrivalWatch() {
    if (watching_) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

int TrustArrivalWatch::on_progress(void* watch) {
    auto& self = *static_cast<TrustArrivalWatch*>(watch);
    if (self.stopped_) return 1;
    const std::uint64_t changes = derived_trust_changes();
    if (changes == self.seen_changes_) return 0;
    self.seen_changes_ = changes;
    self.stopped_ = every_kept_table_trusted_now(self.conn_);
    return self.stopped_ ? 1 : 0;
}

}  // namespace corvane
