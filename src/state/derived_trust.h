#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"

// Which kept tables of a database file this process has found in step with the tables they
// are kept from. A start distrusts them all, and each is trusted again once it was built
// afresh or passed the check that follows the start; until then a reader that cannot
// verify what it reads cheaply reads the source tables instead. Keyed by the file SQLite
// resolved, so every connection to one file shares the answer; a private in-memory
// database, which nothing else can have changed, is always trusted.

namespace corvane {

void distrust_derived_tables(const db::Connection& conn);
void trust_derived_table(const db::Connection& conn, std::string_view table);
// While a read on `conn` holds its trust pinned (see TrustSnapshot), the pinned answer.
bool derived_table_trusted(const db::Connection& conn, std::string_view table);
// The trust of the file now, whatever a read on `conn` pinned.
bool derived_table_trusted_now(const db::Connection& conn, std::string_view table);
// A read pins the trust as it stood just before its snapshot began: every part of one answer
// then takes the same source, and no part reads a kept table whose fill committed after the
// snapshot (trust comes only after the fill's commit). With `keep_trusted` false nothing is
// trusted for the read. One pin per connection; the later pin of a pinned one is refused.
bool pin_derived_trust(const db::Connection& conn, bool keep_trusted);
void unpin_derived_trust(const db::Connection& conn);
// A kept table whose objects a start made afresh and left empty, for the check to fill
// (see ensure_derived_tables): its check builds it whole instead of comparing it.
void await_derived_fill(const db::Connection& conn, std::string_view table);
void derived_table_filled(const db::Connection& conn, std::string_view table);
bool derived_table_awaits_fill(const db::Connection& conn, std::string_view table);
// Counts every distrust in this process, so that what was read while the tables were trusted
// can tell whether a distrust came in between.
std::uint64_t derived_trust_generation();
// Counts every change of trust, either way, so that a reader polling for trust need look
// at the tables only when something changed.
std::uint64_t derived_trust_changes();

}  // namespace corvane
