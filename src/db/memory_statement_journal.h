#pragma once

// A statement journal kept in this process's memory, in large pieces, instead of a deleted
// file on disk. SQLite's own journal in memory takes a small allocation for every kilobyte
// and gives them all back at the end of each statement; this one keeps its pieces from one
// statement to the next of a transaction, so a transaction whose statements each rewrite
// hundreds of megabytes of existing pages journals them into memory already in place.
#include <sqlite3.h>

namespace corvane::db {

// Bytes a journal of this kind needs of the space SQLite reserves for one file.
int memory_statement_journal_size();

// Opens one in `out`, which holds at least memory_statement_journal_size() bytes.
int open_memory_statement_journal(sqlite3_file* out, int flags, int* out_flags);

}  // namespace corvane::db
