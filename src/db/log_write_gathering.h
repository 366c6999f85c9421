#pragma once

// A thin layer over the system's files through which every connection opens its database.
// It forwards each call as it comes, except that a connection may ask for the writes that
// extend its write-ahead log to be gathered: a transaction of a few gigabytes then reaches
// the system in 64 KiB pieces instead of two calls per page. Whatever is gathered is handed
// over before the log is read, synced, truncated, measured or closed, and before a commit
// record can be seen by another connection, so readers and recovery find the same log.
// While it gathers, a run of whole frames read one after another (a commit signing again
// every frame after one the transaction wrote twice) is read and written back 64 KiB at a
// time instead of two calls per frame.
#include <sqlite3.h>

namespace corvane::db {

// Registers the layer as the default, once per process; later calls do nothing. Before the
// first connection opens.
void install_log_write_gathering();

// Turns gathering on or off for the log of `conn`'s main database; turning it off hands
// over what is gathered. False when the main database does not go through the layer (in
// memory, say); SQLite's result code of a failed hand-over is thrown as DbError.
bool gather_log_writes(sqlite3* conn, bool on);

}  // namespace corvane::db
