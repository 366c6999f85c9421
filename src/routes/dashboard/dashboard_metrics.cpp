/*
 * Turns ledger lines into the figures of one dashboard request. The trends and snapshots ask a
 * DashboardLedger for sums over date ranges; it answers from its caches, else adds up day totals
 * built in a single pass over the lines, else asks the balance reader. Ledger sums stay exact and
 * are rounded when printed, except the runway, which is rounded when it is computed. Running the
 * cash trend before the snapshots lets them reuse its closing balances. The expense ranking and
 * the open document totals use queries of their own, outside the ledger's caches.
 */
#include "routes/dashboard/dashboard_metrics.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "decimal/money_total.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/derived_trust.h"

namespace corvane {

namespace {

using nlohmann::json;

// The exponent must not exceed 38: 10^38 is the largest power of ten that fits 128 bits, and
// unsigned arithmetic wraps silently beyond it.
unsigned __int128 power_of_ten(std::uint32_t exponent) {
    unsigned __int128 power = 1;
    while (exponent-- > 0) power *= 10;
    return power;
}

// quotient of magnitudes rounded half to even: a tie goes to the even neighbour.
unsigned __int128 divide_half_even(unsigned __int128 numerator, unsigned __int128 denominator) {
    // Comparing twice the remainder with the denominator finds the half without fractions. 25 / 10
    // gives quotient 2 and twice the remainder 10, a tie, and stays at the even 2; 35 / 10 ties at
    // 3 and goes up to 4.
    unsigned __int128 quotient = numerator / denominator;
    const unsigned __int128 twice_remainder = (numerator % denominator) * 2;
    if (twice_remainder > denominator || (twice_remainder == denominator && quotient % 2 == 1)) ++quotient;
    return quotient;
}

// A value that already has few enough places comes back as it is, not padded. 2.345 to 2 places
// divides 2345 by 10, a tie at 234, and gives 2.34. The sign is carried separately, so negative
// values round as their magnitudes do.
Decimal round_half_even(const Decimal& value, std::uint32_t places) {
    if (value.scale() <= places) return value;
    const unsigned __int128 mantissa = divide_half_even(value.mantissa(), power_of_ten(value.scale() - places));
    return Decimal::from_parts(value.is_negative(), mantissa, places);
}

// numerator / denominator to `places` digits, half to even, from the exact quotient.
Decimal quotient_half_even(const Decimal& numerator, const Decimal& denominator, std::uint32_t places) {
    // Both mantissas are brought to one scale, and the numerator gets `places` more digits, so the
    // integer quotient is already the result's mantissa. 100.00 / 30 to 1 place: top is 10000 * 10
    // = 100000, bottom is 30 * 100 = 3000, the quotient rounds to 33, which reads 3.3. The
    // denominator must not be zero; metrics_from_sums checks that expenses are positive first.
    const std::uint32_t scale = std::max(numerator.scale(), denominator.scale());
    const unsigned __int128 top = numerator.mantissa() * power_of_ten(scale - numerator.scale() + places);
    const unsigned __int128 bottom = denominator.mantissa() * power_of_ten(scale - denominator.scale());
    return Decimal::from_parts(numerator.is_negative() != denominator.is_negative(), divide_half_even(top, bottom),
                               places);
}

// Revenue and expenses of the lines inside the bounds, and the cash they moved; one read of
// the balance reader.
DashboardLedger::Sums sums_within(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds) {
    DashboardLedger::Sums sums;
    for (const auto& [code, account] : sum_account_balances(conn, book_id, bounds, {})) {
        // Balances arrive as debit less credit, so revenue, normally a credit, is subtracted to
        // come out positive. Accounts of other types, and assets outside the cash categories, add
        // to none of the sums.
        if (account.account_type == "revenue") sums.revenue -= account.balance;
        else if (account.account_type == "expense") sums.expenses += account.balance;
        else if (account.account_type == "asset" && is_cash_account(account.report_category))
            sums.cash += account.balance;
    }
    return sums;
}

// Whether `next` starts on the day after `previous` ends.
bool follows_without_gap(const DashboardBucket& previous, const DashboardBucket& next) {
    // A date that cannot be advanced counts as a gap. That costs the cash trend only a remembered
    // balance, while letting the error through would fail the whole request.
    try {
        return add_days_iso(previous.end_date, 1) == next.start_date;
    } catch (const ApiError&) {
        return false;
    }
}


}  // namespace

namespace discovery {

Decimal decimal_from_text(std::string_view text) {
    // The scan lets through only a leading sign, digits and one point, so forms such as "1e5"
    // never reach Decimal::parse. Requiring a digit also turns away "", "-" and ".", which means a
    // NULL column read as "" ends in the error here.
    std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    bool digit = false, point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') digit = true;
        else if (text[i] == '.' && !point) point = true;
        else throw ApiError::internal("invalid decimal in dashboard");
    }
    const auto value = digit ? Decimal::parse(text) : std::nullopt;
    if (!value) throw ApiError::internal("invalid decimal in dashboard");
    return *value;
}

// Rounding shortens and to_fixed pads: at scale 2, 2.345 prints as "2.34" and 5 as "5.00".
std::string decimal_to_scale_text(const Decimal& value, std::uint32_t scale) {
    return round_half_even(value, scale).to_fixed(scale);
}

}  // namespace discovery

DashboardMetricSnapshot metrics_from_sums(const Decimal& cash, const Decimal& revenue, const Decimal& expenses,
                                          std::uint64_t month_count) {
    // The initialisers follow the member order of the struct, with runway and tax starting at
    // zero. Without positive expenses or any month the runway stays zero, which also keeps the
    // division off a zero denominator. Cash 9000 with expenses 4500 over 3 months gives 9000 * 3 /
    // 4500 = 6.0 months.
    DashboardMetricSnapshot snapshot{cash, Decimal(), revenue, expenses, revenue - expenses, Decimal()};
    // cash / (expenses / months), taken as one exact quotient so only the result is rounded.
    if (expenses.is_positive() && month_count != 0)
        snapshot.runway_months = quotient_half_even(cash * Decimal(month_count), expenses, 1);
    // A loss or a break-even leaves the estimate at zero; a profit of 1000 gives 250.
    if (snapshot.net_profit.is_positive()) snapshot.tax_estimate = snapshot.net_profit * *Decimal::parse("0.25");
    return snapshot;
}

// Null tells the caller to use sums_within instead. A non-null pointer stays good for the ledger's
// lifetime, because days_ is filled at most once.
const std::map<std::string, DashboardLedger::DayMicros, std::less<>>* DashboardLedger::line_days() {
    if (days_read_) return days_ ? &*days_ : nullptr;
    // Set before the work, so a null outcome is remembered too and later ranges do not repeat the
    // pass over the lines.
    days_read_ = true;
    if (derived_table_trusted(conn_, "account_day_balances")) return nullptr;
    enum class Kind { revenue, expenses, cash, other };
    struct Account {
        Kind kind;
        std::string code;
    };
    // The accounts are loaded whole, without a filter on the book, and classified once, so each
    // line costs a hash lookup instead of a join. The kinds follow the same type and cash tests as
    // sums_within; the two must change together, or the figures would depend on which path
    // answered.
    std::unordered_map<std::string, Account> accounts;
    try {
        auto select = conn_.prepare("SELECT id, code, type, report_category FROM accounts");
        while (select.step()) {
            const std::string type = select.column_text(2);
            const Kind kind = type == "revenue"   ? Kind::revenue
                              : type == "expense" ? Kind::expenses
                              : type == "asset" && is_cash_account(select.column_text(3)) ? Kind::cash
                                                                                             : Kind::other;
            accounts.emplace(select.column_text(0), Account{kind, select.column_text(1)});
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // The balance reader keys accounts by code: two accounts of one code leave it to that.
    std::unordered_map<std::string, std::string> account_of_code;
    // Only accounts that have lines are compared. If ids A and B share code 4000 and both have
    // lines, the second one clears this flag and the day totals are dropped at the end.
    bool one_account_per_code = true;
    std::map<std::string, DayMicros, std::less<>> days;
    // Views the key stored in `days`, not the text of the current line. Map nodes do not move when
    // other days are inserted, so this view and `day` stay valid throughout the pass.
    std::string_view last_day;
    DayMicros* day = nullptr;
    const bool read = for_each_ledger_line_net(conn_, book_id_, LedgerBounds{}, [&](const LedgerLineNet& line) {
        const auto account = accounts.find(std::string(line.account_id));
        if (account == accounts.end()) return;  // as the balance reader's join drops it
        const auto [same, added] = account_of_code.try_emplace(account->second.code, account->first);
        if (!added && same->second != account->first) one_account_per_code = false;
        // Consecutive lines of one day reuse the entry found last; a change of day looks it up
        // again, so the lines may come in any order.
        if (day == nullptr || line.posting_date != last_day) {
            auto found = days.find(line.posting_date);
            if (found == days.end()) found = days.emplace(std::string(line.posting_date), DayMicros{}).first;
            day = &found->second;
            last_day = found->first;
        }
        switch (account->second.kind) {
            case Kind::revenue: day->revenue -= line.net_micros; break;
            case Kind::expenses: day->expenses += line.net_micros; break;
            case Kind::cash: day->cash += line.net_micros; break;
            case Kind::other: break;
        }
    });
    // Days are kept only after a complete read with unambiguous codes. A book without lines still
    // stores an empty map, which gives zero sums and is not the same as null.
    if (read && one_account_per_code) days_ = std::move(days);
    return days_ ? &*days_ : nullptr;
}

// Callers must have seen line_days() return non-null, since the pointer is dereferenced unchecked.
// An empty `from` means from the first day on.
DashboardLedger::Sums DashboardLedger::days_within(std::string_view from, std::string_view to) {
    const auto& days = *line_days();
    DayMicros total;
    // Days compare as text, which is date order for ISO dates. Both ends are included, and a
    // `from` later than `to` ends the loop at once with zero sums.
    for (auto day = from.empty() ? days.begin() : days.lower_bound(from); day != days.end() && day->first <= to; ++day) {
        total.revenue += day->second.revenue;
        total.expenses += day->second.expenses;
        total.cash += day->second.cash;
    }
    // Decimal takes a sign and a magnitude, so the total is split: -1500000 millionths become
    // 1500000 at scale 6, negative, which is -1.500000.
    auto decimal = [](__int128 micros) {
        const bool negative = micros < 0;
        return Decimal::from_parts(negative, static_cast<unsigned __int128>(negative ? -micros : micros), 6);
    };
    return {decimal(total.revenue), decimal(total.expenses), decimal(total.cash)};
}

// The returned reference survives later calls, because std::map does not move its elements on
// insertion. Ranges are cached by their exact pair of dates, so an overlapping range is summed
// afresh.
const DashboardLedger::Sums& DashboardLedger::within(const std::string& from, const std::string& to) {
    auto key = std::make_pair(from, to);
    auto it = ranges_.find(key);
    if (it == ranges_.end())
        it = ranges_.emplace(std::move(key), line_days() ? days_within(from, to)
                                                          : sums_within(conn_, book_id_, LedgerBounds::range(from, to)))
                 .first;
    return it->second;
}

// The cache may already hold the date from know_cash_up_to, in which case no days or lines are
// summed.
Decimal DashboardLedger::cash_up_to(const std::string& date) {
    auto it = cash_up_to_.find(date);
    if (it == cash_up_to_.end())
        it = cash_up_to_.emplace(date, line_days() ? days_within({}, date).cash
                                                   : sums_within(conn_, book_id_, LedgerBounds::up_to(date)).cash)
                 .first;
    return it->second;
}

// Cash is the balance of all lines up to the window's end, not the movement inside it, whereas
// revenue and expenses cover the window alone.
DashboardMetricSnapshot dashboard_metric_snapshot(DashboardLedger& ledger, const DashboardSummaryWindow& window) {
    const DashboardLedger::Sums within = ledger.within(window.start_date, window.end_date);
    return metrics_from_sums(ledger.cash_up_to(window.end_date), within.revenue, within.expenses, window.month_count);
}

json operating_trend_for_buckets(DashboardLedger& ledger, const std::vector<DashboardBucket>& buckets) {
    json points = json::array();
    for (const DashboardBucket& bucket : buckets) {
        const DashboardLedger::Sums& sums = ledger.within(bucket.start_date, bucket.end_date);
        points.push_back({{"expenses", ledger.money(sums.expenses)},
                          {"label", bucket.short_label},
                          {"period", bucket.key},
                          {"revenue", ledger.money(sums.revenue)}});
    }
    return points;
}

json cash_trend_for_buckets(DashboardLedger& ledger, const std::vector<DashboardBucket>& buckets) {
    json points = json::array();
    if (buckets.empty()) return points;
    // Strictly before the first bucket: up to its first day, less that day.
    const std::string& first = buckets.front().start_date;
    // If cash up to 1 March is 500 and the lines of 1 March moved 120, the opening balance is 380.
    // The first bucket then adds its own first day once.
    Decimal running = ledger.cash_up_to(first) - ledger.within(first, first).cash;
    bool without_gap = true;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const DashboardBucket& bucket = buckets[i];
        const Decimal change = ledger.within(bucket.start_date, bucket.end_date).cash;
        running += change;
        // Once a gap appears the flag stays false for the remaining buckets: `running` then lacks
        // the days between them, and recording it would give later snapshots a wrong cash balance.
        without_gap = without_gap && (i == 0 || follows_without_gap(buckets[i - 1], bucket));
        if (without_gap) ledger.know_cash_up_to(bucket.end_date, running);
        points.push_back({{"closing_balance", ledger.money(running)},
                          {"label", bucket.short_label},
                          {"net_change", ledger.money(change)},
                          {"period", bucket.key}});
    }
    return points;
}

namespace {

struct ExpenseTotal {
    std::string name;
    Decimal amount;
    bool counted = false;  // some line of the account has a net above zero
};

// Line by line, the nets above zero of the lines on the accounts of `totals`.
void add_positive_line_nets(db::Connection& conn, std::string_view book_id, std::string_view from,
                            std::string_view to, std::unordered_map<std::string, ExpenseTotal>& totals) {
    // INDEXED BY makes SQLite refuse the statement when that index cannot be used, so a change to
    // the index must keep this query in step.
    auto& lines = conn.cached(R"(
        SELECT l.account_id, l.debit_functional, l.credit_functional
        FROM journal_entries e INDEXED BY idx_journal_entries_posting_order
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1 AND e.posting_date >= ?2 AND e.posting_date <= ?3
          AND e.status IN ('posted', 'reversed'))");
    lines.bind_all(book_id, from, to);
    std::string account_id;
    while (lines.step()) {
        account_id.assign(lines.column_text_view(0).value_or(""));
        const auto account = totals.find(account_id);
        if (account == totals.end()) continue;
        // Each line's net is tested by itself, before any summing. A debit line of 100 and a
        // separate credit line of 30 on one account total 100, not 70.
        const Decimal net = discovery::decimal_from_text(lines.column_text_view(1).value_or("")) -
                            discovery::decimal_from_text(lines.column_text_view(2).value_or(""));
        if (!net.is_positive()) continue;
        account->second.amount += net;
        account->second.counted = true;
    }
    lines.reset();
}

}  // namespace

json top_expenses(db::Connection& conn, std::string_view book_id, std::string_view from, std::string_view to,
                  std::size_t limit, std::uint32_t scale) {
    json points = json::array();
    if (limit == 0) return points;
    using Total = ExpenseTotal;
    // The book's expense accounts first, so the lines come from the covering index alone.
    std::unordered_map<std::string, Total> totals;
    std::vector<std::string> account_ids;
    auto& accounts = conn.cached("SELECT id, name FROM accounts WHERE book_id = ?1 AND type = 'expense'");
    accounts.bind_all(book_id);
    while (accounts.step()) {
        account_ids.push_back(accounts.column_text(0));
        totals[account_ids.back()].name = accounts.column_text(1);
    }
    if (totals.empty()) return points;
    // A credit to an expense account (a reversal, a refund) reduces no total: the kept
    // per-day sums of the lines' nets above zero, else the lines one by one.
    if (const auto kept = kept_positive_nets_by_id(conn, book_id, LedgerBounds::range(from, to), account_ids)) {
        for (const auto& [id, amount] : *kept) {
            // `at` throws for an id that is not among the expense accounts, where `[]` would add a
            // nameless total.
            Total& total = totals.at(id);
            total.amount = amount;
            total.counted = amount.is_positive();
        }
    } else {
        add_positive_line_nets(conn, book_id, from, to, totals);
    }
    std::vector<Total> ranked;
    for (auto& [id, total] : totals)
        if (total.counted) ranked.push_back(std::move(total));
    // Folds only ASCII letters; other bytes of the name compare as they are.
    const auto folded = [](std::string name) {
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return name;
    };
    // Ranks by the exact amounts, so two totals that print alike can still differ in rank. Equal
    // amounts go by name without regard to case: "ads" comes before "Travel".
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Total& a, const Total& b) {
        if (a.amount != b.amount) return a.amount > b.amount;
        return folded(a.name) < folded(b.name);
    });
    for (std::size_t i = 0; i < ranked.size() && i < limit; ++i)
        points.push_back({{"amount", discovery::decimal_to_scale_text(ranked[i].amount, scale)}, {"label", ranked[i].name}});
    return points;
}

std::uint32_t dashboard_money_scale(db::Connection& conn, std::string_view book_id, std::string_view date) {
    // The first sort key ranks versions in effect 0, ended ones 1 and future ones 2. The second
    // puts the latest start first among those already begun and is NULL for future ones, which the
    // last key orders by earliest start. With one version ended on 2023-12-31 and another starting
    // 2024-06-01, the date 2024-03-01 picks the ended one.
    auto& select = conn.cached(R"(
        SELECT scale FROM book_policies WHERE book_id = ?1
        ORDER BY CASE WHEN effective_from > ?2 THEN 2 WHEN effective_to IS NULL OR effective_to >= ?2 THEN 0 ELSE 1 END,
                 CASE WHEN effective_from <= ?2 THEN effective_from END DESC, effective_from ASC
        LIMIT 1)");
    select.bind_all(book_id, date);
    const std::int64_t scale = select.step() ? select.column_int64(0) : kDefaultPolicyScale;
    select.reset();
    return static_cast<std::uint32_t>(scale);
}

Decimal open_balance_total(db::Connection& conn, std::string_view table, std::string_view book_id,
                           std::uint32_t scale) {
    // Only "invoices" and "bills" reach here, as fixed texts of the caller; the open ones'
    // index holds their amounts. A foreign document counts at its own rate.
    auto& rows = conn.cached("SELECT d.amount_due, " + document_rate_columns("d", "?2") + " FROM " +
                             std::string(table) + " AS d INDEXED BY idx_" + std::string(table) +
                             "_open_currency_amounts WHERE d.book_id = ?1 AND d.status NOT IN ('paid', 'void')");
    rows.bind_all(book_id, book_functional_currency(conn, book_id));
    MoneyTotal total;
    while (rows.step()) {
        const std::string_view amount = rows.column_text_view(0).value_or("");
        // add_plain has to stay last in the test because it does the adding: run before the rate
        // check, it could count a foreign amount at face value and the line below would count it
        // again. Rate columns start at index 1, after amount_due.
        if (scale >= MoneyTotal::kPlainPlaces && document_rate_is_one(rows, 1) && total.add_plain(amount)) continue;
        total.add(functional_open_amount(discovery::decimal_from_text(amount), rows, 1, scale));
    }
    return total.total();
}

}  // namespace corvane
