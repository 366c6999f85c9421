#pragma once

#include <string>

#include "db/sqlite.h"

// Trust in the kept tables carried over a clean stop, so that a start on a file nothing
// else wrote since needs no check of them.
//
// A stop with every kept table trusted writes, in one transaction and as the service's last
// write, the row of clean_stop and a guard trigger on every ordinary table ("trg_clean_stop_
// <table>_ai|au|ad") that deletes that row: whatever writes a row afterwards (another
// program, an older build, a straggling write of our own) takes the trust away with it. The
// file's header counter cannot tell this: a write-ahead log commit leaves it as it was
// unless the first page changed. A start takes the row and the guards away again before
// anything else writes, and trusts the kept tables only when the row is there, stems from
// this schema version, and every guard is in place as it was written (one dropped, or a
// table without one, and a write may have gone unseen). A stop that is not clean (a kill, a
// crash, a power cut) leaves no row, and the check runs.

namespace corvane {

namespace clean_stop {
// The program's GNU build id as hex, or "" without one: kept figures that code works out
// (the tax usage days) are trusted only by the build that wrote them.
std::string build_id();
}  // namespace clean_stop

// Records the stop when every kept table of the file is trusted in this process; false
// when one is not (nothing is written then). Throws db::DbError.
bool record_clean_stop(db::Connection& conn);

// Takes the record of the last stop away, with its guards; true when the kept tables of
// the file can be trusted as they stand. Throws db::DbError.
bool take_clean_stop(db::Connection& conn);

}  // namespace corvane
