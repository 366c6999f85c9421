#include "state/kept_day_digests.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include "db/sql_text.h"
#include "state/clean_stop.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "state/derived_trust.h"
#include "state/kept_text_digest.h"
#include "state/schema.h"

namespace corvane {

namespace kept_day_digests {

// The tables a day's kept rows are worked out from, digested with the day: its entries, their
// lines, and the account and tax code of each line. An account or tax code changes the
// digest of exactly the days whose lines name it, so a new one changes none. Each line is
// hashed with the hashes of its account and tax code, each of those worked out once, and
// counted to its entry's book and day; a line whose entry is missing is no day's. The
// joins are made here rather than in SQL: a look-up in SQL for every line cost more than
// hashing the lines.
struct LineSource {
    const char* table;
    const char* alias;
    const char* line_key;  // the line's column that names its row
};
constexpr LineSource kLineSources[] = {
    {"accounts", "a", "account_id"},
    {"tax_codes", "tc", "tax_code_id"},
};

bool digested_by_day(std::string_view table) {
    return table == "journal_entries" || table == "journal_lines" ||
           std::ranges::any_of(kLineSources, [&](const LineSource& source) { return table == source.table; });
}

// A row's hash, spread over every bit so that sums of hashes of similar rows stay apart.
std::uint64_t spread(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    return hash ^ (hash >> 33);
}

// kept_row_hash(value, ...): a row's hash over its values and their types. Summed by the
// caller, not by an SQL aggregate: a GROUP BY would sort every row with all its values.
void row_hash(sqlite3_context* context, int count, sqlite3_value** values) {
    WordDigest row;
    for (int i = 0; i < count; ++i) {
        const int type = sqlite3_value_type(values[i]);
        row.mix(0x1d00000000000000ull | static_cast<std::uint64_t>(type));
        switch (type) {
            case SQLITE_INTEGER:
                row.mix(static_cast<std::uint64_t>(sqlite3_value_int64(values[i])));
                break;
            case SQLITE_FLOAT: {
                const double real = sqlite3_value_double(values[i]);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &real, sizeof bits);
                row.mix(bits);
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(values[i]))
                                                       : sqlite3_value_blob(values[i]);
                const int size = sqlite3_value_bytes(values[i]);
                if (size > 0) row.mix_bytes(data, static_cast<std::size_t>(size));
                row.mix(static_cast<std::uint64_t>(size));
                break;
            }
            default:
                break;
        }
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(spread(row.value())));
}

void learn_digest_function(db::Connection& conn) {
    db::check(conn.raw(), sqlite3_create_function_v2(conn.raw(), "kept_row_hash", -1,
                                                     SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                                     row_hash, nullptr, nullptr, nullptr));
}

// Sets the connection's page cache for its lifetime, then puts the old size back.
class CacheSize {
public:
    CacheSize(db::Connection& conn, std::int64_t size)
        : conn_(conn), old_(conn.query_int64("PRAGMA cache_size").value_or(-2000)) {
        conn_.exec(fmt::format("PRAGMA cache_size = {}", size));
    }
    ~CacheSize() {
        try {
            conn_.exec(fmt::format("PRAGMA cache_size = {}", old_));
        } catch (const db::DbError&) {
        }
    }
    CacheSize(const CacheSize&) = delete;
    CacheSize& operator=(const CacheSize&) = delete;

private:
    db::Connection& conn_;
    const std::int64_t old_;
};

std::vector<std::string> columns_of(db::Connection& conn, const std::string& table, std::string_view alias) {
    std::vector<std::string> columns;
    auto select = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    select.bind(1, table);
    while (select.step()) columns.push_back(fmt::format("{}.{}", alias, sql_quoted_name(select.column_text(0))));
    return columns;
}

// What the digests cover, as the file's schema has it: the kept tables with a book and a
// posting date are digested by day; every other table of their sets, and every other table
// their triggers watch, is part of the basis.
struct CoveredTable {
    std::string name;
    std::string columns;  // as the alias t names them, for kept_row_hash
};
struct Coverage {
    std::vector<CoveredTable> day_tables;
    std::vector<CoveredTable> basis_tables;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

Coverage coverage(db::Connection& conn) {
    std::set<std::string> kept;
    std::vector<std::string> triggers;
    for (const DerivedTableCheck& check : derived_table_checks()) {
        if (check.disagreements_in == nullptr) continue;
        for (const DerivedTables* set : kept_table_sets()) {
            const std::vector<std::string> tables = derived_table_names(*set);
            if (std::find(tables.begin(), tables.end(), check.table) == tables.end()) continue;
            kept.insert(tables.begin(), tables.end());
            for (const std::string& name : set->required)
                if (name.starts_with("trg_")) triggers.push_back(name);
        }
    }
    Coverage covered;
    std::set<std::string> basis;
    for (const std::string& table : kept) {
        const std::vector<std::string> columns = columns_of(conn, table, "t");
        const bool by_day = std::find(columns.begin(), columns.end(), "t.\"book_id\"") != columns.end() &&
                            std::find(columns.begin(), columns.end(), "t.\"posting_date\"") != columns.end();
        if (by_day)
            covered.day_tables.push_back({table, joined(columns)});
        else
            basis.insert(table);
    }
    auto watched = conn.prepare("SELECT tbl_name FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    for (const std::string& trigger : triggers) {
        watched.bind(1, trigger);
        if (watched.step()) {
            const std::string table = watched.column_text(0);
            if (!kept.contains(table) && !digested_by_day(table)) basis.insert(table);
        }
        watched.reset();
    }
    for (const std::string& table : basis) covered.basis_tables.push_back({table, joined(columns_of(conn, table, "t"))});
    return covered;
}

// Adds the hash of each row of `select` (book id, posting date, its type, the hash) to its
// day's `field`.
void add_days(db::Statement& select, DigestedStretch& stretch, std::uint64_t DayDigest::*field) {
    DayDigest* day = nullptr;
    DigestedDay key;
    while (select.step()) {
        if (select.column_type(1) != SQLITE_TEXT) {
            stretch.odd_dates = true;
            continue;
        }
        // Rows come mostly day by day: look the day up only when it changes.
        if (day == nullptr || *select.column_text_view(0) != key.first || *select.column_text_view(1) != key.second) {
            key = {select.column_text(0), select.column_text(1)};
            day = &stretch.days[key];
        }
        day->*field += static_cast<std::uint64_t>(select.column_int64(2));
    }
}

// The sum of the hashes of the rows of `sql`, which selects one hash a row.
std::uint64_t sum_of_hashes(db::Connection& conn, const std::string& sql) {
    std::uint64_t sum = 0;
    auto select = conn.prepare(sql);
    while (select.step()) sum += static_cast<std::uint64_t>(select.column_int64(0));
    return sum;
}

// SQL that holds when the rowid of `alias` lies in `range`, bound by prepare_for_rowids.
std::string in_rowid_range(std::string_view alias, const RowidRange& range) {
    std::string sql = "1";
    if (range.from) sql += fmt::format(" AND {}.rowid >= :rowid_from", alias);
    if (range.to) sql += fmt::format(" AND {}.rowid < :rowid_to", alias);
    return sql;
}

db::Statement prepare_for_rowids(db::Connection& conn, const std::string& sql, const RowidRange& range) {
    db::Statement statement = conn.prepare(sql);
    if (const int from = sqlite3_bind_parameter_index(statement.raw(), ":rowid_from"); from > 0)
        statement.bind(from, range.from);
    if (const int to = sqlite3_bind_parameter_index(statement.raw(), ":rowid_to"); to > 0)
        statement.bind(to, range.to);
    return statement;
}

// A value as SQL's comparison of two text columns under BINARY sees it: its storage class
// and its bytes. False for NULL, which equals nothing.
bool key_of(const db::Statement& row, int column, std::string& key) {
    const int type = row.column_type(column);
    if (type == SQLITE_NULL) return false;
    const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(row.raw(), column)
                                           : static_cast<const void*>(sqlite3_column_text(row.raw(), column));
    const int size = sqlite3_column_bytes(row.raw(), column);
    key.assign(1, static_cast<char>(type));
    if (size > 0) key.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    return true;
}

// The hash of every row of `source`, by its id as key_of gives it. Two rows of one id (the
// key is unique, so none) would both count.
std::unordered_map<std::string, std::uint64_t> row_hashes(db::Connection& conn, const LineSource& source) {
    std::unordered_map<std::string, std::uint64_t> hashes;
    auto select = conn.prepare(fmt::format("SELECT {0}.id, kept_row_hash({1}) FROM {2} {0}", source.alias,
                                           joined(columns_of(conn, source.table, source.alias)), source.table));
    std::string key;
    while (select.step())
        if (key_of(select, 0, key)) hashes[key] += static_cast<std::uint64_t>(select.column_int64(1));
    return hashes;
}

// The entries of a share in the order they are stored, each hashed alone to its day, read as
// the lines come to them: an entry's lines are stored in the order the entries are, so the
// entry of nearly every run of lines is the next one read, and the rest are looked up by
// key. The index on key would be read at random, once for every entry.
class EntryWalk {
public:
    EntryWalk(db::Connection& conn, const RowidRange& range, DigestedStretch& stretch)
        : entries_(prepare_for_rowids(
              conn,
              fmt::format("SELECT e.id, e.book_id, e.posting_date, kept_row_hash({}) FROM journal_entries e WHERE {}",
                          joined(columns_of(conn, "journal_entries", "e")), in_rowid_range("e", range)),
              range)),
          by_key_(conn.prepare("SELECT book_id, posting_date FROM journal_entries WHERE id = ?1")),
          stretch_(stretch) {}

    // Adds `sum` to the day of each entry whose key is `key` (see key_of); none: no day's.
    void add_to(const std::string& key, std::uint64_t sum) {
        if (!recent_.empty() && recent_.back().key == key) return add(recent_.back().day, sum);
        for (int ahead = 0; ahead < kAhead && read_next(); ++ahead)
            if (recent_.back().key == key) return add(recent_.back().day, sum);
        for (const Read& read : recent_)
            if (read.key == key) return add(read.day, sum);
        const int size = static_cast<int>(key.size()) - 1;
        if (key.front() == SQLITE_BLOB)
            sqlite3_bind_blob(by_key_.raw(), 1, key.data() + 1, size, SQLITE_STATIC);
        else
            sqlite3_bind_text(by_key_.raw(), 1, key.data() + 1, size, SQLITE_STATIC);
        while (by_key_.step())
            add(by_key_.column_type(1) == SQLITE_TEXT
                    ? &stretch_.days[{by_key_.column_text(0), by_key_.column_text(1)}]
                    : nullptr,
                sum);
        by_key_.reset();
    }

    // Reads the entries no line came to.
    void finish() {
        while (read_next()) {
        }
    }

private:
    static constexpr int kAhead = 64;
    static constexpr std::size_t kRecent = 256;

    struct Read {
        std::string key;
        DayDigest* day = nullptr;  // none when the posting date is not text
    };

    // `day` none: the posting date is not text.
    void add(DayDigest* day, std::uint64_t sum) {
        if (day == nullptr)
            stretch_.odd_dates = true;
        else
            day->sources += sum;
    }

    // One more entry of the share, hashed to its day and kept among the recent ones.
    bool read_next() {
        if (done_ || !entries_.step()) {
            done_ = true;
            return false;
        }
        if (recent_.size() == kRecent) recent_.pop_front();
        Read& read = recent_.emplace_back();
        if (!key_of(entries_, 0, read.key)) read.key.clear();  // NULL: no line names it
        if (entries_.column_type(2) == SQLITE_TEXT) {
            // Entries come mostly day by day: look the day up only when it changes.
            if (day_ == nullptr || entries_.column_text_view(1).value_or("") != day_key_.first ||
                entries_.column_text_view(2).value_or("") != day_key_.second) {
                day_key_ = {entries_.column_text(1), entries_.column_text(2)};
                day_ = &stretch_.days[day_key_];
            }
            read.day = day_;
        }
        add(read.day, static_cast<std::uint64_t>(entries_.column_int64(3)));
        return true;
    }

    db::Statement entries_;
    db::Statement by_key_;
    DigestedStretch& stretch_;
    std::deque<Read> recent_;
    DayDigest* day_ = nullptr;
    DigestedDay day_key_;
    bool done_ = false;
};

// Adds the entries and the lines of `share` to their days. The lines of one entry are summed
// run by run, and each run added to the entry's day at once.
void add_sources(db::Connection& conn, const SourceRanges& share, DigestedStretch& stretch) {
    std::vector<std::unordered_map<std::string, std::uint64_t>> sources;
    std::string columns = "l.entry_id";
    for (const LineSource& source : kLineSources) {
        sources.push_back(row_hashes(conn, source));
        columns += fmt::format(", l.{}", source.line_key);
    }
    EntryWalk entries(conn, share.entries, stretch);
    auto lines = prepare_for_rowids(
        conn,
        fmt::format("SELECT {}, kept_row_hash({}) FROM journal_lines l WHERE {}", columns,
                    joined(columns_of(conn, "journal_lines", "l")), in_rowid_range("l", share.lines)),
        share.lines);
    const int hash_column = 1 + static_cast<int>(std::size(kLineSources));
    std::string entry;
    std::string key;
    std::uint64_t run = 0;
    while (lines.step()) {
        if (!key_of(lines, 0, key)) continue;  // no entry: no day's
        if (key != entry) {
            if (!entry.empty()) entries.add_to(entry, run);
            std::swap(entry, key);
            run = 0;
        }
        WordDigest line;
        line.mix(static_cast<std::uint64_t>(lines.column_int64(hash_column)));
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const auto hash = key_of(lines, 1 + static_cast<int>(s), key) ? sources[s].find(key) : sources[s].end();
            line.mix(hash == sources[s].end() ? 0 : 1);
            line.mix(hash == sources[s].end() ? 0 : hash->second);
        }
        run += spread(line.value());
    }
    if (!entry.empty()) entries.add_to(entry, run);
    entries.finish();
}

std::uint64_t basis_of(db::Connection& conn, const Coverage& covered) {
    WordDigest basis;
    basis.mix(static_cast<std::uint64_t>(kCurrentSchemaVersion));
    const std::string build = clean_stop::build_id();
    basis.mix_bytes(build.data(), build.size());
    basis.mix(sum_of_hashes(conn, "SELECT kept_row_hash(type, name, tbl_name, sql) FROM sqlite_master"));
    for (const CoveredTable& table : covered.basis_tables) {
        basis.mix_bytes(table.name.data(), table.name.size());
        basis.mix(sum_of_hashes(
            conn, fmt::format("SELECT kept_row_hash({}) FROM {} t", table.columns, sql_quoted_name(table.name))));
    }
    return basis.value();
}

}  // namespace kept_day_digests

DigestedStretch digest_kept_days(db::Connection& conn, const DigestShare& share, std::int64_t cache_kib) {
    using namespace kept_day_digests;
    learn_digest_function(conn);
    // Every share reads a part of the whole file once, beside the other checks: a small
    // page cache keeps the start's peak memory down.
    const CacheSize small_cache(conn, -cache_kib);
    DigestedStretch stretch;
    db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
    const Coverage covered = coverage(conn);
    // Every entry whatever its status, and every line with its account and tax code, each in
    // the order it is stored.
    if (share.sources) add_sources(conn, *share.sources, stretch);
    for (const CoveredTable& table : covered.day_tables) {
        if (share.kept_tables && std::ranges::find(*share.kept_tables, table.name) == share.kept_tables->end())
            continue;
        // The table's name among the values: a row moved to another kept table counts.
        auto kept = conn.prepare(fmt::format("SELECT t.book_id, t.posting_date, kept_row_hash('{}', {}) FROM {} t",
                                             table.name, table.columns, sql_quoted_name(table.name)));
        add_days(kept, stretch, &DayDigest::kept);
    }
    stretch.basis = basis_of(conn, covered);
    return stretch;
}

void add_digests(DayDigests& sum, const DayDigests& share) {
    for (const auto& [day, digest] : share) {
        DayDigest& into = sum[day];
        into.sources += digest.sources;
        into.kept += digest.kept;
    }
}

std::vector<DigestShare> digest_shares(db::Connection& conn, std::size_t count) {
    // Sources alone: the kept tables come in shares of their own below.
    std::vector<DigestShare> shares(std::max<std::size_t>(count, 1),
                                    DigestShare{SourceRanges{}, std::vector<std::string>{}});
    const auto cut = [&](const char* table, RowidRange SourceRanges::*field) {
        const std::int64_t last =
            std::max<std::int64_t>(0, conn.query_int64(fmt::format("SELECT max(rowid) FROM {}", table)).value_or(0));
        const auto parts = static_cast<std::int64_t>(shares.size());
        for (std::int64_t share = 1; share < parts; ++share) {
            // Rising bounds, written so as not to overflow: every rowid lies in one share.
            const std::int64_t bound = 1 + last / parts * share + last % parts * share / parts;
            ((*shares[share - 1].sources).*field).to = bound;
            ((*shares[share].sources).*field).from = bound;
        }
    };
    db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
    cut("journal_entries", &SourceRanges::entries);
    cut("journal_lines", &SourceRanges::lines);
    for (const kept_day_digests::CoveredTable& table : kept_day_digests::coverage(conn).day_tables)
        shares.push_back({std::nullopt, std::vector<std::string>{table.name}});
    return shares;
}

std::optional<RecordedDigests> recorded_kept_day_digests(db::Connection& conn) {
    try {
        RecordedDigests recorded;
        bool has_basis = false;
        db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
        auto select = conn.prepare("SELECT book_id, posting_date, sources, kept FROM kept_day_digests");
        while (select.step()) {
            const std::uint64_t sources = static_cast<std::uint64_t>(select.column_int64(2));
            const std::uint64_t kept = static_cast<std::uint64_t>(select.column_int64(3));
            if (select.column_text(0).empty()) {
                has_basis = true;
                recorded.basis = sources;
            } else {
                recorded.days[{select.column_text(0), select.column_text(1)}] = {sources, kept};
            }
        }
        if (!has_basis) return std::nullopt;
        return recorded;
    } catch (const db::DbError&) {
        return std::nullopt;  // another shape, written by something else: every day is read again
    }
}

void ensure_kept_day_digests(db::Connection& conn) {
    // The basis is the row of the empty book id.
    conn.exec(
        "CREATE TABLE IF NOT EXISTS kept_day_digests (book_id TEXT NOT NULL, posting_date TEXT NOT NULL, "
        "sources INTEGER NOT NULL, kept INTEGER NOT NULL, PRIMARY KEY (book_id, posting_date)) WITHOUT ROWID");
}

bool record_kept_day_digests(db::Connection& conn, WriterLock& writer_lock, const DigestedStretch& whole,
                             std::uint64_t trusted_generation) {
    // Without a build id the basis cannot tell this build's figures from another's.
    if (whole.odd_dates || clean_stop::build_id().empty()) return false;
    std::lock_guard writer(writer_lock);
    // A distrust comes from a write that holds the lock (a restore), so none can come in
    // between this and the commit.
    if (derived_trust_generation() != trusted_generation) return false;
    db::Transaction tx(conn);
    conn.exec("DELETE FROM kept_day_digests");
    auto insert =
        conn.prepare("INSERT INTO kept_day_digests (book_id, posting_date, sources, kept) VALUES (?1, ?2, ?3, ?4)");
    auto add = [&](const std::string& book, const std::string& day, std::uint64_t sources, std::uint64_t kept) {
        insert.bind_all(book, day, static_cast<std::int64_t>(sources), static_cast<std::int64_t>(kept));
        insert.run();
        insert.reset();
    };
    add("", "", whole.basis, 0);
    for (const auto& [day, digest] : whole.days) add(day.first, day.second, digest.sources, digest.kept);
    tx.commit();
    return true;
}

}  // namespace corvane
