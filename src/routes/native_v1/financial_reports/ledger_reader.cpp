/*
 * Reads account sums and single lines of a book's ledger from SQLite. Sums come from the kept day
 * balances when these are trusted and no filter is set, and otherwise from the journal lines; both
 * ways fill the same table of sums per account id. Amounts are added as 128-bit integers of
 * millionths and become decimals only at the end, so no rounding enters the sums. Dimension
 * filters work in two steps, a coarse SQL condition and then the exact matcher on each row. In all
 * statements with bounds the book id is parameter 1 and the collected texts follow from 2 on, in
 * the order they were appended.
 */
#include "routes/native_v1/financial_reports/ledger_reader.h"

#include <sqlite3.h>

#include <algorithm>

#include <unordered_map>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/derived_trust.h"

namespace corvane {

namespace ledger_reader {

// Fixes the unit of all integer sums here: 1.00 is held as 1000000.
constexpr unsigned kSideFractionDigits = 6;
// 30 integer digits and six fractional ones stay far below 2^127, and the journal never
// stores amounts near that.
constexpr std::size_t kMaxSideIntegerDigits = 30;

// A stored functional side in millionths. The journal's checks allow only digits with at
// most one inner point and six fractional digits; anything else is refused as the line
// reader would refuse it.
__int128 side_micros(std::string_view text, const char* field) {
    __int128 value = 0;
    std::size_t integer_digits = 0;
    std::size_t fraction_digits = 0;
    bool point = false;
    for (char c : text) {
        // A second point falls through to the digit test and is refused there, as is a sign, so a
        // parsed side is never negative.
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') throw validation_failed("invalid decimal", field);
        if (point) {
            if (++fraction_digits > kSideFractionDigits) throw validation_failed("invalid decimal", field);
        } else if (++integer_digits > kMaxSideIntegerDigits) {
            throw validation_failed("invalid decimal", field);
        }
        value = value * 10 + (c - '0');
    }
    // Refuses the empty text, ".5" and "5.", which the loop alone would let through.
    if (integer_digits == 0 || (point && fraction_digits == 0)) throw validation_failed("invalid decimal", field);
    // Pads to six fractional digits: "12.5" leaves the loop as 125 with one fractional digit, and
    // five more factors of ten make it 12500000.
    for (std::size_t i = fraction_digits; i < kSideFractionDigits; ++i) value *= 10;
    return value;
}

// Splits the sum into sign and magnitude: -2500000 goes on as negative, 2500000 and six fractional
// digits, which is -2.5. A sum too large for the decimal type becomes an internal error, not a
// cut-off figure.
Decimal micros_to_decimal(__int128 micros) {
    const bool negative = micros < 0;
    const auto magnitude = static_cast<unsigned __int128>(negative ? -micros : micros);
    try {
        return Decimal::from_parts(negative, magnitude, kSideFractionDigits);
    } catch (const DecimalOverflow&) {
        throw ApiError::internal("account balance exceeds the decimal range");
    }
}

// Being transparent, together with `std::equal_to<>`, it lets the map be searched with a view, so
// no string is built for each row read. Views and strings of equal text hash alike, which the
// lookup relies on.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The hot loop reads NOT NULL text columns straight from the statement.
std::string_view text_column(const db::Statement& row, int column) {
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form. The
    // view points into SQLite's own buffer and ends with the next step or reset of the statement.
    const unsigned char* text = sqlite3_column_text(row.raw(), column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column))};
}

// On overflow the total has already been overwritten with the wrapped value, so it must not be
// used after the throw.
void add_checked(__int128& total, __int128 amount) {
    if (__builtin_add_overflow(total, amount, &total))
        throw ApiError::internal("account balance exceeds the decimal range");
}

}  // namespace ledger_reader

// `first_parameter` is the number of `parameters[0]`, not of the first text added here, because
// the whole vector is counted. With an empty vector, 2 as the first number and a from-to range,
// the result is " AND posting_date >= ?2 AND posting_date <= ?3".
std::string ledger_bounds_condition(const LedgerBounds& bounds, std::string_view date_column, int first_parameter,
                                    std::vector<std::string>& parameters) {
    std::string condition;
    auto add = [&](const char* op, const std::string& value) {
        condition += " AND ";
        condition += date_column;
        condition += op;
        // The number is taken before the text is pushed; the other way round each one would be too
        // high by one.
        condition += "?" + std::to_string(first_parameter + static_cast<int>(parameters.size()));
        parameters.push_back(value);
    };
    if (bounds.date_from) add(" >= ", *bounds.date_from);
    if (bounds.as_of) add(" <= ", *bounds.as_of);
    if (bounds.date_to) add(" <= ", *bounds.date_to);
    return condition;
}

// May let too many lines through but must not drop one that the exact matcher would pass, so
// readers still run the matcher on each row. Unlike in ledger_bounds_condition, `first_parameter`
// is here the number of the first text this call adds.
std::string dimension_prefilter(const std::vector<ReportDimensionFilterSpec>& filters, int first_parameter,
                                std::vector<std::string>& parameters) {
    // Ids made of these characters stand in the stored JSON as they are, unless the writer
    // spelt them with \u escapes, which lets such a line through to the exact test.
    auto plain = [](std::string_view id) {
        // An empty id, or one with other characters such as quotes, adds no condition, since its
        // stored spelling may differ from the id itself.
        return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        });
    };
    std::string condition;
    const std::size_t before = parameters.size();
    auto require = [&](const std::string& id) {
        if (!plain(id)) return;
        // A line whose dimension text is NULL makes both tests NULL and is dropped, which fits a
        // filter that asks for a named id.
        condition += " AND (instr(l.dimension_json, ?" +
                     std::to_string(first_parameter + static_cast<int>(parameters.size() - before)) +
                     ") > 0 OR instr(l.dimension_json, '\\u') > 0)";
        parameters.push_back(id);
    };
    for (const ReportDimensionFilterSpec& filter : filters) {
        // An unassigned filter looks for lines lacking the dimension, so requiring its id in the
        // text would drop just the wanted ones.
        if (filter.unassigned) continue;
        require(filter.dimension_id);
        if (filter.dimension_value_id) require(*filter.dimension_value_id);
    }
    return condition;
}

namespace ledger_reader {

// The line count tells an account whose lines cancel out to zero from one that has no lines left.
struct AccountSum {
    __int128 micros = 0;
    std::int64_t lines = 0;
};

using AccountSums = std::unordered_map<std::string, AccountSum, TextHash, std::equal_to<>>;

// Creates a zero sum at the first sight of an account; only then is the id copied. The reference
// stays good when the map grows, but not after a clear.
AccountSum& sum_of(AccountSums& sums, std::string_view account_id) {
    auto it = sums.find(account_id);
    if (it == sums.end()) it = sums.emplace(std::string(account_id), AccountSum{}).first;
    return it->second;
}

// Binds `parameters[i]` to number i + 2, so every SQL text given to it must number its parameters
// from 2 in the vector's order.
db::Statement prepare_bounded(db::Connection& conn, const std::string& sql, std::string_view book_id,
                              const std::vector<std::string>& parameters) {
    auto select = conn.prepare(sql);
    select.bind(1, book_id);
    for (std::size_t i = 0; i < parameters.size(); ++i) select.bind(static_cast<int>(i) + 2, parameters[i]);
    return select;
}

// From the kept day balances; false, with `sums` partly filled, when a kept net is not an
// exact integer (an unreadable side or a sum beyond 64 bits), so the lines must be read.
// With `account_id`, of that account only; `total` names the kept total summed.
bool add_kept_day_balances(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                           AccountSums& sums, std::optional<std::string_view> account_id = std::nullopt,
                           std::string_view total = "net_micros") {
    // `total` becomes part of the SQL text as a column name and cannot be bound, so it has to be a
    // fixed name from the code.
    std::vector<std::string> parameters;
    // For one account the book test is kept off the primary key, which would read every day
    // and account of the book, so that the account's own index serves.
    std::string sql = "SELECT account_id, line_count, " + std::string(total) + " FROM account_day_balances WHERE " +
                      (account_id ? "+book_id = ?1" : "book_id = ?1") +
                      ledger_bounds_condition(bounds, "posting_date", 2, parameters);
    // The account's number follows the bounds: with a from-to range, two texts are in the vector
    // and the account is ?4.
    if (account_id) {
        sql += " AND account_id = ?" + std::to_string(parameters.size() + 2);
        parameters.emplace_back(*account_id);
    }
    auto select = prepare_bounded(conn, sql, book_id, parameters);
    while (select.step()) {
        // Tested before reading, because SQLite would quietly turn a NULL, a text or a real number
        // into some integer.
        if (select.column_type(2) != SQLITE_INTEGER) return false;
        AccountSum& sum = sum_of(sums, text_column(select, 0));
        sum.lines += select.column_int64(1);
        add_checked(sum.micros, select.column_int64(2));
    }
    return true;
}

// Only account ids and sides are read: the book's entries in id order, their lines through
// the covering lines index.
void add_line_balances(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                       const std::vector<ReportDimensionFilterSpec>& filters, AccountSums& sums,
                       std::optional<std::string_view> account_id = std::nullopt) {
    std::vector<std::string> parameters;
    // INDEXED BY makes the prepare fail when the index does not exist, so the report indexes must
    // have been created before. For a single account no index is forced, which leaves SQLite free
    // to start from the lines of that account.
    std::string sql = std::string("SELECT l.account_id, l.debit_functional, l.credit_functional") +
                      (filters.empty() ? "" : ", l.dimension_json") +
                      (account_id ? R"(
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id)"
                                  : R"(
        FROM journal_entries e INDEXED BY idx_journal_entries_report_ids
        JOIN journal_lines l ON l.entry_id = e.id)") +
                      R"(
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed'))" +
                      ledger_bounds_condition(bounds, "e.posting_date", 2, parameters);
    // Starts after the bounds: with two of them the first filter id is ?4. The account id below is
    // numbered last, and the three parts must keep this order to agree with the binding.
    sql += dimension_prefilter(filters, static_cast<int>(parameters.size()) + 2, parameters);
    if (account_id) {
        sql += " AND l.account_id = ?" + std::to_string(parameters.size() + 2);
        parameters.emplace_back(*account_id);
    }
    auto select = prepare_bounded(conn, sql, book_id, parameters);
    DimensionFilterMatcher matcher(filters);
    while (select.step()) {
        if (!matcher.matches(select.column_text_view(3))) continue;
        // A side that cannot be parsed throws and ends the whole read, so no balance is given with
        // a line left out.
        const __int128 debit = side_micros(text_column(select, 1), "debit_functional");
        const __int128 credit = side_micros(text_column(select, 2), "credit_functional");
        AccountSum& sum = sum_of(sums, text_column(select, 0));
        sum.lines += 1;
        // Debit less credit, so a credit of 100 counts as -100000000 and credit balances come out
        // negative.
        add_checked(sum.micros, debit - credit);
    }
}

// Accounts are joined after summing: a few hundred lookups instead of one per line.
AccountBalanceMap balances_of(db::Connection& conn, const AccountSums& sums) {
    AccountBalanceMap balances;
    // Prepared once and run again for each account.
    auto account = conn.prepare("SELECT code, name, type, report_category FROM accounts WHERE id = ?1");
    for (const auto& [account_id, sum] : sums) {
        if (sum.lines == 0) continue;  // kept days whose lines all went away
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        account.reset();
        account.bind(1, account_id);
        if (!account.step()) continue;  // as the line reader's inner join drops such lines
        AccountBalance balance{account_id,           account.column_text(0), account.column_text(1),
                               account.column_text(2), account.column_text(3), micros_to_decimal(sum.micros)};
        // The key is copied first, because the balance that holds the same text is moved into the
        // map.
        std::string code = balance.account_code;
        balances.insert_or_assign(std::move(code), std::move(balance));
    }
    return balances;
}

}  // namespace ledger_reader

// Tries the kept sums first and falls back to the lines; the tests run from left to right, so the
// kept table is read only when there are no filters and it is trusted.
AccountBalanceMap sum_account_balances(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                       const std::vector<ReportDimensionFilterSpec>& filters) {
    ledger_reader::AccountSums sums;
    try {
        // The kept sums know no dimensions; filtered balances come from the lines, and so do
        // all balances until the kept sums passed their check after the start.
        if (!filters.empty() || !derived_table_trusted(conn, "account_day_balances") ||
            !ledger_reader::add_kept_day_balances(conn, book_id, bounds, sums)) {
            // A failed attempt may have added some days already. Without the clear, 100 taken from
            // a kept day would be counted again from its lines.
            sums.clear();
            ledger_reader::add_line_balances(conn, book_id, bounds, filters, sums);
        }
        return ledger_reader::balances_of(conn, sums);
    } catch (const db::DbError& e) {
        // Only database errors are rewritten; an "invalid decimal" from a stored side passes
        // through as it is.
        throw internal_db(e);
    }
}

std::map<std::string, Decimal, std::less<>> sum_account_balances_by_id(db::Connection& conn, std::string_view book_id,
                                                                      std::optional<std::string_view> account_id) {
    ledger_reader::AccountSums sums;
    // Bounds without any date add no condition, so the whole history of the book is summed.
    const LedgerBounds all;
    try {
        if (!derived_table_trusted(conn, "account_day_balances") ||
            !ledger_reader::add_kept_day_balances(conn, book_id, all, sums, account_id)) {
            // Empties what an abandoned read of the kept days left behind, so that the lines start
            // from zero.
            sums.clear();
            ledger_reader::add_line_balances(conn, book_id, all, {}, sums, account_id);
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::map<std::string, Decimal, std::less<>> balances;
    for (const auto& [id, sum] : sums) balances.emplace(id, ledger_reader::micros_to_decimal(sum.micros));
    return balances;
}

// All or nothing: one account with an inexact kept total makes the whole answer empty, so the
// caller never mixes kept and missing figures. An empty map is a different answer and means that
// none of the accounts has lines there. For nets of 100, -30 and 20 the result is 120, not 90.
std::optional<std::map<std::string, Decimal, std::less<>>> kept_positive_nets_by_id(
    db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
    const std::vector<std::string>& account_ids) {
    std::map<std::string, Decimal, std::less<>> totals;
    try {
        if (!derived_table_trusted(conn, "account_day_balances")) return std::nullopt;
        for (const std::string& account_id : account_ids) {
            // Fresh sums for each account, so an id listed twice is not doubled; the second result
            // is ignored by `emplace`.
            ledger_reader::AccountSums sums;
            if (!ledger_reader::add_kept_day_balances(conn, book_id, bounds, sums, account_id, "positive_net_micros"))
                return std::nullopt;
            for (const auto& [id, sum] : sums)
                if (sum.lines > 0) totals.emplace(id, ledger_reader::micros_to_decimal(sum.micros));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return totals;
}

namespace ledger_reader {

// The select of `columns` over the posted and reversed lines inside the bounds that may pass
// the filters, in the order asked; the parameters after the book id are appended.
std::string ledger_line_select(std::string_view columns, const LedgerBounds& bounds,
                               const std::vector<ReportDimensionFilterSpec>& filters, LedgerLineOrder order,
                               std::vector<std::string>& parameters) {
    const bool by_entry = order == LedgerLineOrder::by_entry;
    // The inner join with accounts drops lines whose account row does not exist, as balances_of
    // does for the sums.
    std::string sql = "SELECT " + std::string(columns) +
                      (by_entry ? " FROM journal_entries e INDEXED BY idx_journal_entries_report_ids"
                                : " FROM journal_entries e") +
                      R"(
        JOIN journal_lines l ON l.entry_id = e.id
        JOIN accounts a ON a.id = l.account_id
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed'))";
    // The numbering counts from the vector's size, so `parameters` must arrive empty.
    sql += ledger_bounds_condition(bounds, "e.posting_date", 2, parameters);
    sql += dimension_prefilter(filters, static_cast<int>(parameters.size()) + 2, parameters);
    sql += by_entry ? " ORDER BY e.id ASC"
                    : " ORDER BY e.posting_date ASC, e.document_number ASC, l.line_no ASC, e.id ASC";
    return sql;
}

}  // namespace ledger_reader

// Streams the lines, so memory use does not grow with the range. `visit` runs inside the try block
// while the statement is open, so a database error it throws is rewritten like one from the read
// itself.
void for_each_ledger_line(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                          const std::vector<ReportDimensionFilterSpec>& filters, LedgerLineOrder order,
                          const std::function<void(const FinalizedLine&)>& visit) {
    std::vector<std::string> parameters;
    const std::string sql = ledger_reader::ledger_line_select(FINALIZED_LINE_COLUMNS, bounds, filters, order, parameters);
    try {
        auto select = ledger_reader::prepare_bounded(conn, sql, book_id, parameters);
        DimensionFilterMatcher matcher(filters);
        while (select.step()) {
            // 11 is the place of the dimension text in FINALIZED_LINE_COLUMNS; a change to that
            // list must be carried over here and to for_each_ledger_line_of_sets. The test comes
            // before the full line is read, so rejected lines cost little.
            if (!matcher.matches(select.column_text_view(11))) continue;
            visit(read_finalized_line(select));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// There is no join with accounts, so unlike for_each_ledger_line it also visits lines whose
// account row does not exist.
bool for_each_ledger_line_net(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                              const std::function<void(const LedgerLineNet&)>& visit) {
    using ledger_reader::text_column;
    std::vector<std::string> parameters;
    const std::string sql = R"(
        SELECT e.id, e.posting_date, e.source_type, l.account_id, l.debit_functional, l.credit_functional,
               l.dimension_json
        FROM journal_entries e INDEXED BY idx_journal_entries_report_ids
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed'))" +
                            ledger_bounds_condition(bounds, "e.posting_date", 2, parameters) + " ORDER BY e.id ASC";
    try {
        auto select = ledger_reader::prepare_bounded(conn, sql, book_id, parameters);
        // One object serves all rows; every field is set anew before each visit.
        LedgerLineNet line;
        while (select.step()) {
            // This inner try covers the parsing alone, so an ApiError thrown by `visit` reaches
            // the caller and is not mistaken for a bad side.
            try {
                line.net_micros = ledger_reader::side_micros(text_column(select, 4), "debit_functional") -
                                  ledger_reader::side_micros(text_column(select, 5), "credit_functional");
            } catch (const ApiError&) {
                // Earlier lines have been visited by now, so the caller has to discard what it
                // gathered before reading again.
                return false;
            }
            // These views point into the current row and end with the next step; a visitor that
            // keeps a text must copy it.
            line.entry_id = text_column(select, 0);
            line.posting_date = text_column(select, 1);
            line.source_type = text_column(select, 2);
            line.account_id = text_column(select, 3);
            line.dimension_json = select.column_text_view(6);
            visit(line);
        }
        return true;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void for_each_ledger_line_of_sets(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                  const std::vector<std::vector<ReportDimensionFilterSpec>>& filter_sets,
                                  LedgerLineOrder order,
                                  const std::function<void(const FinalizedLine&, const std::vector<char>&)>& visit) {
    std::vector<std::string> parameters;
    // No filters go into the SQL, because a line that one set rejects may be wanted by another.
    const std::string sql = ledger_reader::ledger_line_select(FINALIZED_LINE_COLUMNS, bounds, {}, order, parameters);
    std::vector<DimensionFilterMatcher> matchers;
    matchers.reserve(filter_sets.size());
    for (const auto& filters : filter_sets) matchers.emplace_back(filters);
    // One buffer is reused for all lines, so a visitor that keeps the flags must copy them.
    std::vector<char> passes(filter_sets.size());
    try {
        auto select = ledger_reader::prepare_bounded(conn, sql, book_id, parameters);
        while (select.step()) {
            const std::optional<std::string_view> text = select.column_text_view(11);
            bool any = false;
            // `|=` evaluates every matcher even after a hit. Stopping early would leave flags of
            // the previous line in the rest of `passes`. With three sets of which the second
            // matches, the flags are 0, 1, 0 and the line is visited.
            for (std::size_t i = 0; i < matchers.size(); ++i) any |= (passes[i] = matchers[i].matches(text)) != 0;
            if (any) visit(read_finalized_line(select), passes);
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void for_each_ledger_dimension_text(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                    const std::vector<ReportDimensionFilterSpec>& filters,
                                    const std::function<void(const std::optional<std::string>&)>& visit) {
    std::vector<std::string> parameters;
    const std::string sql =
        ledger_reader::ledger_line_select("l.dimension_json", bounds, filters, LedgerLineOrder::ledger, parameters);
    try {
        auto select = ledger_reader::prepare_bounded(conn, sql, book_id, parameters);
        DimensionFilterMatcher matcher(filters);
        while (select.step()) {
            // The dimension text is the only column selected here, so its index is 0 and not 11.
            if (!matcher.matches(select.column_text_view(0))) continue;
            visit(select.column_optional_text(0));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Holds all matching lines in memory at once; for large ranges for_each_ledger_line gives the same
// lines one by one.
std::vector<FinalizedLine> read_ledger_lines(db::Connection& conn, std::string_view book_id,
                                             const LedgerBounds& bounds,
                                             const std::vector<ReportDimensionFilterSpec>& filters) {
    std::vector<FinalizedLine> lines;
    for_each_ledger_line(conn, book_id, bounds, filters, LedgerLineOrder::ledger,
                         [&](const FinalizedLine& line) { lines.push_back(line); });
    return lines;
}

}  // namespace corvane
