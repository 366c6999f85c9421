#include "state/trust_arrival.h"

#include <sqlite3.h>

#include "state/derived_table_check.h"
#include "state/derived_trust.h"

namespace corvane {

namespace {

// Virtual machine steps between two looks: well under a millisecond of a read's time.
constexpr int kStepsBetweenLooks = 20'000;

}  // namespace

TrustArrivalWatch::TrustArrivalWatch(db::Connection& conn) : conn_(conn), seen_changes_(derived_trust_changes()) {
    if (every_derived_table_trusted(conn_)) return;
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
    self.stopped_ = every_derived_table_trusted(self.conn_);
    return self.stopped_ ? 1 : 0;
}

}  // namespace corvane
