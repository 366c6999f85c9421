#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "state/writer_lock.h"

// Digests of the kept tables that are kept by day, and of the entries and lines they are
// kept from, per book and posting date, recorded while every kept table is trusted. The check
// after a start that was not clean (a kill, a crash) reads again only the days whose digests
// differ from the recorded ones: a day whose entries, lines and kept rows are exactly as they
// were when its kept rows were known right still has right kept rows, as long as nothing else
// they are worked out from changed either. A day's sources are its entries, their lines and
// each line's account and tax code; the basis is every other table the kept tables' triggers
// watch, every object of the schema, the schema version and the program's build, and when it
// differs every day is read again. A digest is the sum
// over the rows of a 64-bit hash of each row's values with their types, so a row changed,
// added, removed or moved to another day, book or kept table changes it. A day's sources are
// its entries, each hashed alone, and their lines, each hashed with its account and tax code.

namespace corvane {

using DigestedDay = std::pair<std::string, std::string>;  // book id, posting date

struct DayDigest {
    std::uint64_t sources = 0;  // the day's entries, each with its lines
    std::uint64_t kept = 0;     // the day's rows of every kept table kept by day
    bool operator==(const DayDigest&) const = default;
};

using DayDigests = std::map<DigestedDay, DayDigest>;

// The days of one share of the file, as one snapshot saw them.
struct DigestedStretch {
    DayDigests days;
    std::uint64_t basis = 0;
    bool odd_dates = false;  // a posting date that is not text, which no stretch can name alone
};

// Rows of a table by rowid, from `from` up to but not including `to`; an open end is none.
struct RowidRange {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
};

// The entries and the lines a reader of the digests reads, each a part by rowid.
struct SourceRanges {
    RowidRange entries;
    RowidRange lines;
};

// What one reader of the digests reads: a share of the entries and of the lines by rowid,
// read in the order they are stored (a stretch of days would reach its lines through the
// index on entry, all over the file), and kept tables, each whole (most are keyed by entry,
// so a stretch of days would read all of one to find its rows). Each row counts to its own
// day, so shares that read every rowid and every kept table once add up, day by day, to the
// digests of the whole file (add_digests). The default share is the whole file.
struct DigestShare {
    std::optional<SourceRanges> sources = SourceRanges{};  // none: no entry and no line
    std::optional<std::vector<std::string>> kept_tables;   // none: every one
};

// Reads the digests of `share` and the basis within one snapshot of its own, with a page
// cache of `cache_kib` KiB meanwhile. Throws db::DbError.
inline constexpr std::int64_t kDigestCacheKiB = 2048;
DigestedStretch digest_kept_days(db::Connection& conn, const DigestShare& share = {},
                                 std::int64_t cache_kib = kDigestCacheKiB);

// Adds the digests of `share` to those of `sum`, day by day.
void add_digests(DayDigests& sum, const DayDigests& share);

// `count` shares of the file's entries and lines by rowid, the parts about alike, the first
// and last open-ended so that rows written meanwhile fall in one; then a share for each kept
// table, which reads that table alone. Throws db::DbError.
std::vector<DigestShare> digest_shares(db::Connection& conn, std::size_t count);

struct RecordedDigests {
    std::uint64_t basis = 0;
    DayDigests days;
};

// The digests last recorded; none when there are none or they cannot be read.
std::optional<RecordedDigests> recorded_kept_day_digests(db::Connection& conn);

// Creates the table the digests are recorded in when it is missing. Throws db::DbError.
void ensure_kept_day_digests(db::Connection& conn);

// Replaces the recorded digests with those of `whole` (every day, read after every kept
// table was trusted at `trusted_generation`, see derived_trust.h), when no distrust came
// since and it names every day; else leaves the record as it is. True when it recorded.
// Throws db::DbError.
bool record_kept_day_digests(db::Connection& conn, WriterLock& writer_lock, const DigestedStretch& whole,
                             std::uint64_t trusted_generation);

}  // namespace corvane
