#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "state/derived_tables.h"
#include "state/derived_table_check.h"

// The net of the posted and reversed journal lines per book, posting date and account, kept
// in account_day_balances by triggers within the writing statement, so that a balance as of
// a date reads a few rows per account and day instead of every line of the book.
//
// net_micros is the exact sum of debit_functional - credit_functional in millionths as an
// SQLite integer. A stored side that is not a decimal of at most six fractional digits makes
// it NULL, and a sum beyond 64 bits makes it a REAL; both stay so under later additions, so
// a reader that meets anything but an integer must read the lines instead. A line or entry
// replaced through a REPLACE makes the nets of its days NULL as well. line_count is the
// number of lines summed; a row at zero stands for no lines.
//
// positive_net_micros is the sum of the lines' nets that are above zero (what a line adds to
// an account's debit side, a credit never taking it back), exact under the same rule, except
// that a line whose own net is not an exact integer makes it NULL.

namespace corvane {

// Creates the table and its triggers, filled from the lines as they stand, when any of them
// is missing or differs from its definition, in one transaction; otherwise does nothing.
// Runs at every start, so a file already at the current schema version gets them too.
// Throws StartupError.
void ensure_account_day_balances(db::Connection& conn);
// The objects and the script that drops and rebuilds them.
const DerivedTables& account_day_balance_tables();

// A large entry's writer, which knows its lines, sums them by account and dimension text
// into this table just before it inserts the entry's row, and empties it right after: the
// row's triggers then read a few groups instead of every line. Empty at rest; an entry
// with no groups is read line by line. Kept with the day balances.
inline constexpr std::string_view kEntryLineGroups = "entry_line_groups";

// An SQL condition: the entry `entry_id` has no groups.
std::string sql_entry_not_grouped(std::string_view entry_id);

// The groups of one entry's lines. Each line's net (debit - credit in millionths, as
// sql_side_micros reads the sides), its positive part and its cash-flow weight (|net|) are
// summed by (account, dimension text).
class EntryLineGroups {
public:
    // False once a side does not read as exact millionths or the sums could come near 64
    // bits; the groups are then given up and the lines read one by one.
    bool add(std::string_view account_id, const std::optional<std::string>& dimension_json,
             std::string_view debit_functional, std::string_view credit_functional);
    // Whether the groups stand for every line added and are few enough beside them to pay.
    bool worth_writing() const;
    // Writes the groups of the entry `entry_id`, for the insert of its row. Throws db::DbError.
    void write(db::Connection& conn, std::string_view entry_id);
    // Takes the groups written out again, once the row is in. Throws db::DbError.
    void forget();
    // Groups still written are taken out quietly: a write that failed on the way rolls them
    // back with the rest.
    ~EntryLineGroups();
    EntryLineGroups() = default;
    EntryLineGroups(const EntryLineGroups&) = delete;
    EntryLineGroups& operator=(const EntryLineGroups&) = delete;

private:
    struct Group {
        std::string account_id;
        std::optional<std::string> dimension_json;
        std::int64_t lines = 0;
        __int128 net = 0, positive = 0, weight = 0;
    };
    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t lines_ = 0;
    __int128 magnitude_ = 0;  // the lines' |net| summed: a bound on every sum
    bool given_up_ = false;
    db::Connection* written_to_ = nullptr;
    std::string entry_id_;
};

// An SQL expression giving the stored decimal text `side` in millionths as an integer, NULL
// unless it is digits with at most one inner point, six fractional and thirty integer
// digits; a REAL beyond 64 bits.
std::string sql_side_micros(std::string_view side);

// An aggregate summing the integer expression `x` over a group as the triggers' additions
// keep it row by row: NULL when any row is NULL, a REAL where a sum leaves 64 bits (SQLite's
// sum() fails the statement there, so each row is summed in two halves of 32 bits).
std::string sql_kept_sum(std::string_view x);

// The statements a table kept from the posted and reversed lines runs on each change: the
// line NEW added, the line OLD taken away, the lines of the entry NEW added, those of the
// entry OLD taken away (each only where the entry counts).
struct FinalizedLineChanges {
    std::string add_new_line;
    std::string remove_old_line;
    std::string add_new_entry;
    std::string remove_old_entry;
};

// The six triggers "<prefix>_line_ai|ad|au" and "<prefix>_entry_ai|ad|au" running them on
// every change to lines and entries that moves a line in or out of the posted and reversed
// ones; an entry's `entry_column`, when given, counts as such a change too. A line's
// `line_column`, when given, counts too, and a line without it (NULL) is not kept at all
// unless `lines_without_column` says it is.
std::string finalized_line_triggers(std::string_view prefix, std::string_view entry_column,
                                    const FinalizedLineChanges& changes, std::string_view line_column = "",
                                    bool lines_without_column = false);

// The books and days ({book_id, posting_date}) whose kept rows differ from their lines.
std::vector<DerivedKey> account_day_balance_disagreements(db::Connection& conn);
std::vector<DerivedKey> account_day_balance_disagreements_in(db::Connection& conn, const DayRange& range);

// Sums those books and days afresh from their lines; the writes that keep the sums.
DerivedRebuild prepare_account_day_balance_rebuild(db::Connection& conn, std::span<const DerivedKey> days);
// Writes the day balances of a book that has none from its journal.
void fill_account_day_balances_of_new_book(db::Connection& conn, const std::string& book_id);

}  // namespace corvane
