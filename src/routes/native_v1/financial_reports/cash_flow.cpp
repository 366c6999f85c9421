/*
 * Builds the cash flow statement of a book for a date range, for the whole book, for filtered
 * lines and for groups of lines. Each ledger entry's change in cash is shared among financing,
 * investing and operating in proportion to its other lines, and the shares add up as inflows and
 * outflows. Opening cash, closing cash and net income are gathered apart from these movements, so
 * that statement() can check one against the other and refuse a statement that does not reconcile.
 * Figures come from kept totals where they can tell, otherwise from reading the ledger lines. The
 * readers that gather lines rely on getting each entry's lines together, because a movement can be
 * worked out only from a whole entry.
 */
#include "routes/native_v1/financial_reports/report_builders.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "decimal/money.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/financial_reports/income_rules.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/financial_reports/report_dimensions.h"
#include "state/cash_flow_totals.h"
#include "state/link_set_day_totals.h"
#include "text/ascii.h"

namespace corvane {

namespace cash_flow {

// In byte order of their keys, the order in which an entry's cash change is allocated.
enum Activity { financing = 0, investing = 1, operating = 2 };

// In units of the statement's scale.
struct Movement {
    // Signed: a positive share is an inflow of that activity, a negative one an outflow. The index
    // is the value of Activity, so reordering the enum changes which total each share reaches.
    std::array<__int128, 3> units{};  // financing, investing, operating
};

// A plain substring search that respects case, so callers lower-case the text first. A word also
// matches inside a longer one.
template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& words) {
    for (std::string_view word : words)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// Both conditions count: a liability whose category passes is_cash_account is still not cash, and
// is classified as a counter line instead.
bool on_cash_account(const FinalizedLine& line) {
    return line.account_type == "asset" && is_cash_account(line.report_category);
}

// The tests run from strongest to weakest. An investing source type decides before the account is
// looked at, so even an equity line of such an entry is investing. Account types without a branch
// of their own, such as income and expense, fall through to operating.
Activity classify(const FinalizedLine& line) {
    if (std::ranges::find(kInvestingSourceTypes, line.source_type) != kInvestingSourceTypes.end()) return investing;
    if (line.account_type == "asset") {
        // The blanks between the fields keep a single word from matching across the end of one
        // field and the start of the next.
        const std::string text =
            ascii_lower(line.report_category) + " " + ascii_lower(line.account_code) + " " + ascii_lower(line.account_name);
        return contains_any(text, kInvestingAssetWords) ? investing : operating;
    }
    if (line.account_type == "equity") return financing;
    if (line.account_type == "liability") {
        // Unlike for assets, the source type is part of the searched text here, so a liability can
        // become financing through the kind of entry alone.
        const std::string text = ascii_lower(line.source_type) + " " + ascii_lower(line.report_category) + " " +
                                 ascii_lower(line.account_code) + " " + ascii_lower(line.account_name);
        return contains_any(text, kFinancingLiabilityWords) ? financing : operating;
    }
    return operating;
}

// An amount in units of `scale` (10^-scale), rounded half away from zero.
__int128 units_of(const Decimal& amount, std::uint32_t scale) {
    // Rounding comes first, so the mantissa holds no more than `scale` places. The sign is put
    // back at the end because the mantissa is taken as a bare magnitude.
    const Decimal rounded = amount.round_dp(scale);
    __int128 magnitude = static_cast<__int128>(rounded.mantissa());
    // Fills up the places an amount lacks: 12.5 at scale 2 has mantissa 125 and scale 1, is
    // multiplied once by ten and gives 1250 units.
    for (std::uint32_t s = rounded.scale(); s < scale; ++s) magnitude *= 10;
    return rounded.is_negative() ? -magnitude : magnitude;
}

// The inverse of units_of: -1250 units at scale 2 become -12.50. The sign is passed apart because
// the parts take an unsigned magnitude.
Decimal decimal_of_units(__int128 units, std::uint32_t scale) {
    const bool negative = units < 0;
    return Decimal::from_parts(negative, static_cast<unsigned __int128>(negative ? -units : units), scale);
}

Decimal decimal_of_micros(__int128 micros) { return decimal_of_units(micros, 6); }

// numerator / denominator rounded half away from zero; denominator > 0.
__int128 divide_rounded(__int128 numerator, __int128 denominator) {
    // Division works on the magnitude, since integer division truncates toward zero and the halves
    // must round alike on both sides: 5 / 2 gives 3 and -5 / 2 gives -3.
    const bool negative = numerator < 0;
    const __int128 magnitude = negative ? -numerator : numerator;
    __int128 quotient = magnitude / denominator;
    if ((magnitude % denominator) * 2 >= denominator) ++quotient;
    return negative ? -quotient : quotient;
}

// The movement of an entry whose cash change and weights of its other lines are, in units
// of the scale, `change` and `weights`; none when it moved no cash or has no other line to
// classify it by.
std::optional<Movement> movement_of(__int128 change, const std::array<__int128, 3>& weights) {
    // No cash change includes a transfer between two cash accounts, whose lines cancel out within
    // the entry.
    if (change == 0) return std::nullopt;
    // Weights are sums of amounts without sign, so a total of zero means that no other line
    // carries an amount. Dividing by it below would fail.
    const __int128 total = weights[0] + weights[1] + weights[2];
    if (total <= 0) return std::nullopt;
    // The last activity with a weight takes whatever the others leave, so the shares add up to
    // exactly `change` whatever the rounding did. With change 100 and weights 1, 1, 1, financing
    // and investing get 33 each and operating gets 34.
    int last = -1;
    for (int a = 0; a < 3; ++a)
        if (weights[a] > 0) last = a;
    Movement movement;
    __int128 given = 0;
    for (int a = 0; a < 3; ++a) {
        // An activity without a weight keeps its zero share. Since `last` has a weight, this skip
        // cannot pass over the remainder.
        if (weights[a] == 0) continue;
        // The product is formed before the division, so the share is rounded just once. A negative
        // change gives negative shares, as the weights carry no sign.
        movement.units[a] = a == last ? change - given : divide_rounded(change * weights[a], total);
        given += movement.units[a];
    }
    return movement;
}

// The parts' millionths rounded to the scale, as the kept day totals round them.
std::optional<Movement> movement_of(const CashMovementParts& parts, std::uint32_t scale) {
    // `unit` is how many millionths make one unit: at scale 2 it is 10000, so 1234567 millionths
    // (1.234567) become 123 units. The loop does not run for a scale above 6, where millionths
    // would pass for finer units; line_figures turns such a scale down.
    __int128 unit = 1;
    for (std::uint32_t s = scale; s < 6; ++s) unit *= 10;
    std::array<__int128, 3> weights{};
    // Each weight is rounded by itself before the allocation, in the same order as entry_movement
    // rounds its sums, so both ways share out the same units.
    for (int a = 0; a < 3; ++a) weights[a] = divide_rounded(parts.weights[a], unit);
    return movement_of(divide_rounded(parts.cash_micros, unit), weights);
}

// The movement of one entry at `scale`, given all its lines that count: its cash change and
// the weight of each activity (its lines' nets without their signs) summed, then rounded.
std::optional<Movement> entry_movement(const std::vector<FinalizedLine>& entry_lines, std::uint32_t scale) {
    // Example at scale 2: cash falls by 110, a financing line has a net of 100 and an operating
    // line one of 10. The change is -11000 units and the weights are 10000 and 1000, so financing
    // gets -10000 and operating the remaining -1000.
    Decimal change;
    std::array<Decimal, 3> weights;
    for (const FinalizedLine& line : entry_lines) {
        const Decimal net = line.debit_functional - line.credit_functional;
        // Cash lines make up the change and never a weight. Counting them as weights too would let
        // an entry's own cash dilute the shares.
        if (on_cash_account(line))
            change += net;
        else
            weights[classify(line)] += net.abs();
    }
    std::array<__int128, 3> units{};
    // Rounding waits until the sums are complete, so small fractions on single lines are not lost
    // one at a time.
    for (int a = 0; a < 3; ++a) units[a] = units_of(weights[a], scale);
    return movement_of(units_of(change, scale), units);
}

// Adds a movement's inflows and outflows to the totals (sign 1), or takes them away (-1).
void add_movement(CashFlowTotals& totals, const std::optional<Movement>& movement, int sign = 1) {
    // An entry without a movement leaves the totals alone, which lets callers pass on the result
    // of movement_of unchecked.
    if (!movement) return;
    for (int a = 0; a < 3; ++a) {
        if (movement->units[a] > 0) totals.inflows[a] += sign * movement->units[a];
        // Outflows are held as positive amounts: a share of -250 with sign 1 raises the outflows
        // by 250, and with sign -1 lowers them by the same 250. A movement can therefore be taken
        // back exactly.
        if (movement->units[a] < 0) totals.outflows[a] -= sign * movement->units[a];
    }
}

void add_movement(CashFlowTotals& totals, const std::vector<FinalizedLine>& entry_lines, std::uint32_t scale) {
    // The guard covers a range without lines, where the final flush finds no entry to add.
    if (!entry_lines.empty()) add_movement(totals, entry_movement(entry_lines, scale));
}

// The kept day totals serve the whole book; filtered lines are summed entry by entry.
CashFlowTotals movement_totals(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                               const ReportFilters& filters, std::uint32_t scale) {
    // `bounds` must carry both dates, as they are dereferenced here without a test.
    // LedgerBounds::range supplies them in cash_flow_report.
    if (filters.empty()) {
        try {
            if (auto kept = kept_cash_flow_totals(conn, book_id, *bounds.date_from, *bounds.date_to, scale))
                return *kept;
        } catch (const db::DbError& e) {
            // Turns a database failure into an API error. A mere lack of kept totals is no error:
            // it falls through to the lines.
            throw internal_db(e);
        }
    }
    // Also serves a request without filters when the kept totals give no answer.
    return cash_flow_totals_from_lines(conn, book_id, *bounds.date_from, *bounds.date_to, filters, scale);
}

Decimal cash_balance(db::Connection& conn, std::string_view book_id, const std::string& as_of,
                     const ReportFilters& filters) {
    // Applies the same test to accounts as on_cash_account applies to lines. The two must stay in
    // step, since cash counted here but not in the movements would keep the statement from
    // reconciling.
    Decimal cash;
    for (const auto& [code, account] : sum_account_balances(conn, book_id, LedgerBounds::up_to(as_of), filters))
        if (account.account_type == "asset" && is_cash_account(account.report_category)) cash += account.balance;
    return cash;
}

// Without an amount the key is left out of the row altogether, neither null nor zero. The section
// headings use this.
nlohmann::json row(const char* line, const char* label, const char* kind, std::optional<std::string> amount) {
    nlohmann::json row = {{"line", line}, {"label", label}, {"row_kind", kind}};
    if (amount) row["amount"] = *amount;
    return row;
}

}  // namespace cash_flow

CashFlowTotals cash_flow_totals_from_lines(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const ReportFilters& filters,
                                           std::uint32_t scale) {
    // Entry by entry, so that only one entry's lines are held at a time.
    CashFlowTotals totals;
    // Holds the lines of the entry being read. by_entry order is what makes this work: if an
    // entry's lines came apart, each piece would be allocated as an entry of its own.
    std::vector<FinalizedLine> entry_lines;
    for_each_ledger_line(conn, book_id, LedgerBounds::range(date_from, date_to), filters, LedgerLineOrder::by_entry,
                         [&](const FinalizedLine& line) {
                             // A changed entry id shows that the entry before is complete, so its
                             // movement is added before the new line is stored.
                             if (!entry_lines.empty() && entry_lines.front().entry_id != line.entry_id) {
                                 cash_flow::add_movement(totals, entry_lines, scale);
                                 entry_lines.clear();
                             }
                             entry_lines.push_back(line);
                         });
    // No later line closes the last entry, so it is added here; without this its movement would be
    // missing from the totals.
    cash_flow::add_movement(totals, entry_lines, scale);
    return totals;
}

namespace cash_flow {

// What a statement shows, before it is checked and written out.
struct Figures {
    // Cash up to the day before the range, while `closing` runs to its last day. Closing is summed
    // from the cash lines themselves and not from opening plus movements, which is what gives the
    // reconciliation in statement() its meaning.
    Decimal opening;
    Decimal closing;
    // In units of the range's scale, unlike the decimals beside it. Whoever fills Figures must use
    // the scale that statement() gets in its CheckedRange.
    CashFlowTotals totals;
    Decimal net_income;
};

// Whether the range is restated, and the places its figures print at.
struct CheckedRange {
    bool restated = false;
    // Found from the book and the dates without the filters, so the groups of a range print at the
    // same places as its whole statement.
    std::uint32_t scale = 0;
};

nlohmann::json statement(const ReportRange& range, const CheckedRange& checked, ReportBasis requested_basis,
                         ReportBasis basis, const Figures& figures);
std::optional<Figures> kept_filtered_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                             const ReportFilters& filters, std::uint32_t scale);
std::optional<Figures> kept_book_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                         std::uint32_t scale);

// The book's lines up to a range's end summed by their stored dimension text, as the kept
// link sets sum them by link set: whatever a filter or a group decides, it decides by the
// text, so a statement adds up the texts it takes. An entry whose range lines carry more
// than one text is split: its movement in a statement is worked out again from the parts of
// the texts that statement takes.
struct TextFigures {
    // None for lines stored without any dimension text, which are kept apart from lines whose text
    // is empty.
    std::optional<std::string> text;
    // Debits less credits in millionths, over the cash lines up to the day before the range. Those
    // lines are part of closing_cash_micros as well.
    __int128 opening_cash_micros = 0;
    __int128 closing_cash_micros = 0;
    // The key is a position in LineFigures::accounts. Holds cash and other accounts alike; the
    // income rules pick out what they need later.
    std::unordered_map<std::size_t, __int128> range_micros;  // by account, each with a range line
    // Worked out as if this text's share of an entry were the entire entry. Where a statement
    // takes several texts of one entry, rework_split_entry replaces these movements.
    CashFlowTotals totals;                                     // each entry's movement in its text
    std::string first_day;                                     // of the range, empty when none
};

// Independent of filters and groups, so one read can serve a statement and its groups together.
// The indexes in the split entries point into `texts`, and those in range_micros into `accounts`,
// so neither vector may be reordered afterwards.
struct LineFigures {
    std::vector<TextFigures> texts;
    std::vector<std::vector<std::pair<std::size_t, CashMovementParts>>> split_entries;  // parts by text
    std::vector<AccountBalance> accounts;                                                 // balance unset
};

std::optional<LineFigures> line_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                        std::uint32_t scale);
std::vector<Figures> text_statement_figures(const LineFigures& lines, std::size_t statements,
                                            const std::function<int(std::size_t)>& target, std::uint32_t scale);
Figures filtered_of_lines(const LineFigures& lines, const ReportFilters& filters, std::uint32_t scale);

// The range's dates checked as every statement checks them.
CheckedRange checked_range(db::Connection& conn, std::string_view book_id, const ReportRange& range) {
    const std::uint32_t scale = report_money_scale(conn, book_id, range.from_text, range.to_text);
    return {report_restatement_flag(conn, book_id, range.to_text), scale};
}

// The figures of one filter set as the grouped statements gather them from one read of the
// lines: the same sums as the balance and movement readers give for that set alone.
class SetFigures {
public:
    explicit SetFigures(std::uint32_t scale) : scale_(scale) {}

    // Expects the lines entry by entry and none later than the range's end, since no upper date is
    // tested here.
    void add(const FinalizedLine& line, const std::string& opening_as_of, const ReportRange& range) {
        const Decimal net = line.debit_functional - line.credit_functional;
        const bool cash = on_cash_account(line);
        // A line before the range counts toward opening and closing; one within it toward closing
        // alone. The dates are compared as text.
        if (cash && line.posting_date <= opening_as_of) opening_ += net;
        if (cash) closing_ += net;
        // Earlier lines matter for the cash balances only. Letting them through would put old
        // income and old movements into this range.
        if (line.posting_date < range.from_text) return;
        // Gathered by account id, so a line joins its own account even where two accounts share a
        // code.
        auto [balance, added] = range_balances_.try_emplace(line.account_id);
        if (added)
            balance->second = AccountBalance{line.account_id, line.account_code, line.account_name, line.account_type,
                                             line.report_category, Decimal()};
        balance->second.balance += net;
        // The same hand-over between entries as in cash_flow_totals_from_lines, here over the
        // lines that pass this set's filters.
        if (!entry_lines_.empty() && entry_lines_.front().entry_id != line.entry_id) {
            add_movement(totals_, entry_lines_, scale_);
            entry_lines_.clear();
        }
        entry_lines_.push_back(line);
    }

    // To be called once, after the last line: it adds the entry still held and moves the balances
    // out.
    Figures take() {
        add_movement(totals_, entry_lines_, scale_);
        entry_lines_.clear();
        AccountBalanceMap balances;
        for (auto& [id, balance] : range_balances_) {
            // The code is copied before the balance is moved, as it would otherwise be read from
            // an emptied object. The income rules take their balances by code; where codes repeat,
            // the account with the later id stays, as in text_statement_figures.
            std::string code = balance.account_code;
            balances.insert_or_assign(std::move(code), std::move(balance));
        }
        return Figures{opening_, closing_, totals_, income_components_from_balances(balances).net_income};
    }

private:
    std::uint32_t scale_;
    Decimal opening_, closing_;
    std::map<std::string, AccountBalance, std::less<>> range_balances_;
    CashFlowTotals totals_;
    std::vector<FinalizedLine> entry_lines_;
};

}  // namespace cash_flow

// Tries three sources in turn: the kept totals, one read of the lines, and separate balance and
// movement reads. The first two answer none when they cannot tell, and the last takes over from
// there. An error from statement() ends the request at whichever source supplied the figures; it
// does not lead on to the next.
nlohmann::json cash_flow_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                const ReportFilters& filters) {
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    if (std::optional<cash_flow::Figures> kept =
            filters.empty() ? cash_flow::kept_book_figures(conn, book_id, range, checked.scale)
                            : cash_flow::kept_filtered_figures(conn, book_id, range, filters, checked.scale))
        return cash_flow::statement(range, checked, requested_basis, basis, *kept);
    if (std::optional<nlohmann::json> read =
            cash_flow_report_from_lines(conn, book_id, date_from, date_to, requested_basis, basis, filters))
        return std::move(*read);
    cash_flow::Figures figures;
    // Opening cash stands at the end of the day before the range, so that the movements of the
    // first day are not counted twice.
    figures.opening = cash_flow::cash_balance(conn, book_id, format_date(previous_day(range.from)), filters);
    figures.closing = cash_flow::cash_balance(conn, book_id, range.to_text, filters);
    const LedgerBounds bounds = LedgerBounds::range(range.from_text, range.to_text);
    figures.totals = cash_flow::movement_totals(conn, book_id, bounds, filters, checked.scale);
    // Income covers the range alone, whereas both cash balances run from the start of the ledger.
    figures.net_income =
        income_components_from_balances(sum_account_balances(conn, book_id, bounds, filters)).net_income;
    return cash_flow::statement(range, checked, requested_basis, basis, figures);
}

std::optional<nlohmann::json> cash_flow_report_from_lines(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date_from, std::string_view date_to,
                                                          ReportBasis requested_basis, ReportBasis basis,
                                                          const ReportFilters& filters) {
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    const std::optional<cash_flow::LineFigures> lines = cash_flow::line_figures(conn, book_id, range, checked.scale);
    // None passes on that line_figures could not use the stored lines, which the caller must
    // answer from another source. A statement that does not reconcile throws instead.
    if (!lines) return std::nullopt;
    return cash_flow::statement(range, checked, requested_basis, basis,
                                cash_flow::filtered_of_lines(*lines, filters, checked.scale));
}

// Reads the ledger once for all the filter sets and returns one report for each, in the order of
// `filter_sets`. One set that does not reconcile makes the whole call throw, so there are no
// partial results.
std::vector<nlohmann::json> cash_flow_reports_of_sets(db::Connection& conn, std::string_view book_id,
                                                      std::string_view date_from, std::string_view date_to,
                                                      ReportBasis requested_basis, ReportBasis basis,
                                                      const std::vector<ReportFilters>& filter_sets) {
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    const std::string opening_as_of = format_date(previous_day(range.from));
    // Entry by entry, so that each set's movements see whole entries.
    std::vector<cash_flow::SetFigures> sets(filter_sets.size(), cash_flow::SetFigures(checked.scale));
    // Starts at the beginning of the ledger and not at date_from, because the opening and closing
    // cash need the earlier lines too.
    for_each_ledger_line_of_sets(conn, book_id, LedgerBounds::up_to(range.to_text), filter_sets,
                                 LedgerLineOrder::by_entry,
                                 [&](const FinalizedLine& line, const std::vector<char>& passes) {
                                     // `passes` runs parallel to the filter sets, and a line may
                                     // count in several of them or in none.
                                     for (std::size_t i = 0; i < sets.size(); ++i)
                                         if (passes[i]) sets[i].add(line, opening_as_of, range);
                                 });
    std::vector<nlohmann::json> reports;
    reports.reserve(sets.size());
    for (cash_flow::SetFigures& set : sets)
        reports.push_back(cash_flow::statement(range, checked, requested_basis, basis, set.take()));
    return reports;
}

namespace cash_flow {

// A split entry's movement in each statement that takes two or more of its parts, worked out
// again from their sum in place of each part's own.
void rework_split_entry(std::vector<Figures>& figures,
                        const std::map<int, std::vector<const CashMovementParts*>>& parts_by_statement,
                        std::uint32_t scale) {
    // Example: one part holds the cash change of -100 and no weight, the other an operating weight
    // of 100 and no cash. Neither moves anything alone, but their sum is an operating outflow of
    // 100. Adding up the parts' own movements would miss it.
    for (const auto& [t, parts] : parts_by_statement) {
        // A single part already stands in the totals with its own movement, so there is nothing to
        // replace.
        if (parts.size() < 2) continue;
        CashMovementParts whole;
        for (const CashMovementParts* part : parts) {
            // Must repeat the rounding by which the part was first added. Any other result would
            // leave a remainder in the totals.
            add_movement(figures[t].totals, movement_of(*part, scale), -1);
            whole.cash_micros += part->cash_micros;
            for (int a = 0; a < 3; ++a) whole.weights[a] += part->weights[a];
        }
        // Summed in millionths first and rounded once, as for an entry that was never split.
        add_movement(figures[t].totals, movement_of(whole, scale));
    }
}

// The figures of the statements that the link sets' lines go to (`target` gives a set's
// statement, or -1 for none), from the kept figures of each set and day: a split entry
// whose lines go to one statement from two sets or more is worked out again from its parts.
std::vector<Figures> link_set_statement_figures(const LinkSetFigures& kept, std::size_t statements,
                                                const std::function<int(const std::string&)>& target,
                                                std::uint32_t scale) {
    // These sums start at zero and stay in millionths until the end, so adding up sets brings no
    // rounding. The movements, by contrast, are already in units of the scale.
    std::vector<__int128> opening(statements), closing(statements), income(statements);
    std::vector<Figures> figures(statements);
    // Remembers the statement chosen for each set, so that the split entries below follow the same
    // choice without asking `target` again.
    std::map<std::string, int, std::less<>> targets;
    for (const auto& [set, set_figures] : kept.sets) {
        const int t = targets.emplace(set, target(set)).first->second;
        if (t < 0) continue;
        opening[t] += set_figures.opening_cash_micros;
        closing[t] += set_figures.closing_cash_micros;
        income[t] += set_figures.income_micros;
        for (int a = 0; a < 3; ++a) {
            figures[t].totals.inflows[a] += set_figures.totals.inflows[a];
            figures[t].totals.outflows[a] += set_figures.totals.outflows[a];
        }
    }
    for (const SplitEntryParts& entry : kept.split_entries) {
        std::map<int, std::vector<const CashMovementParts*>> by_target;
        for (const auto& [set, parts] : entry) {
            auto found = targets.find(set);
            // A split entry may name a set that has no figures of its own in kept.sets, so its
            // statement is asked for here.
            if (found == targets.end()) found = targets.emplace(set, target(set)).first;
            // Parts are gathered by statement: an entry whose parts go to two groups is worked out
            // separately in each, and parts that go nowhere are left out.
            if (found->second >= 0) by_target[found->second].push_back(&parts);
        }
        rework_split_entry(figures, by_target, scale);
    }
    for (std::size_t t = 0; t < statements; ++t) {
        figures[t].opening = decimal_of_micros(opening[t]);
        figures[t].closing = decimal_of_micros(closing[t]);
        // The kept income sum runs opposite to net income: -250000000 millionths become a net
        // income of 250.
        figures[t].net_income = decimal_of_micros(-income[t]);
    }
    return figures;
}

// `with_split_entries` can be false when the caller takes just cash and income from the result.
// Movements added up from such a result would lack the correction for split entries.
std::optional<LinkSetFigures> kept_link_sets(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                             std::uint32_t scale, bool with_split_entries = true) {
    try {
        return kept_link_set_figures(conn, book_id, format_date(previous_day(range.from)), range.from_text,
                                     range.to_text, with_split_entries, scale);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The figures of the whole book: its cash and income from the kept link sets, its movements
// from the kept day totals of whole entries; none when either cannot tell.
std::optional<Figures> kept_book_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                         std::uint32_t scale) {
    // The day totals are asked first, so the link sets are not read when the movements are unknown
    // anyway.
    std::optional<CashFlowTotals> totals;
    try {
        totals = kept_cash_flow_totals(conn, book_id, range.from_text, range.to_text, scale);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!totals) return std::nullopt;
    const std::optional<LinkSetFigures> kept = kept_link_sets(conn, book_id, range, scale, false);
    if (!kept) return std::nullopt;
    // Each set goes to statement 0, which adds up the cash and income of the whole book.
    Figures figures = link_set_statement_figures(*kept, 1, [](const std::string&) { return 0; }, scale).front();
    // Replaces the movements gathered from the sets, which were read without split entries, by
    // those of whole entries. Leaving out this step would show wrong activities for entries with
    // more than one link set.
    figures.totals = *totals;
    return figures;
}

// The figures of the lines that pass the filters, from the kept link sets; none when they
// cannot tell.
std::optional<Figures> kept_filtered_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                             const ReportFilters& filters, std::uint32_t scale) {
    // Split entries are needed here, since a filter can take several link sets of the same entry.
    const std::optional<LinkSetFigures> kept = kept_link_sets(conn, book_id, range, scale);
    if (!kept) return std::nullopt;
    return link_set_statement_figures(
               *kept, 1, [&](const std::string& set) { return matches_dimension_filters(set, filters) ? 0 : -1; },
               scale)
        .front();
}

}  // namespace cash_flow

namespace cash_flow {

// The groups of a grouped statement, and the statement the lines of each unit go to (-1 for
// none): the units are the lines' kept link sets or their stored texts, each with the first
// day of the range on which it has a line (empty for none). The groups come in the order in
// which the range's lines that pass the filters first show them, with the code and name the
// first line's link carries: only the days on which a group first occurs are read. None when
// the lines and the units do not tell the same groups.
struct UnitGroups {
    // A position in this vector is the number of the group's statement, to which statement_of_unit
    // refers. That second vector runs parallel to the units passed in.
    std::vector<ReportDimensionGroupSet> sets;
    std::vector<int> statement_of_unit;
};

using GroupUnit = std::pair<std::optional<std::string>, std::string>;  // its text, its first day

std::optional<UnitGroups> groups_of_units(db::Connection& conn, std::string_view book_id, const ReportFilters& filters,
                                          const std::vector<ReportDimensionGroupSpec>& group_by,
                                          const std::vector<GroupUnit>& units) {
    // Stays none for a unit the filters turn away, which keeps it out of each statement below.
    std::vector<std::optional<std::string>> group_of_unit(units.size());
    std::map<std::string, std::string, std::less<>> first_day_of_group;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const auto& [text, first_day] = units[u];
        if (!matches_dimension_filters(text, filters)) continue;
        // A collector fed with one text yields that text's group, so its key is formed by the same
        // rules as those of the groups collected from the ledger.
        ReportDimensionGroupCollector one(group_by);
        one.add(text);
        const std::string key = report_dimension_group_key(one.take().front());
        group_of_unit[u] = key;
        // A unit without lines in the range keeps its key but does not call for a group. It may
        // still join one that other units open, and then brings in its opening cash.
        if (first_day.empty()) continue;
        auto [first, added] = first_day_of_group.try_emplace(key, first_day);
        if (!added && first_day < first->second) first->second = first_day;
    }
    // Distinct days in ascending order. If group A first occurs on the 3rd, B on the 5th and C on
    // the 3rd, just those two days are read, and the 3rd also settles whether A or C comes first.
    std::set<std::string> first_days;
    for (const auto& [key, day] : first_day_of_group) first_days.insert(day);
    ReportDimensionGroupCollector collector(group_by);
    for (const std::string& day : first_days)
        for_each_ledger_dimension_text(conn, book_id, LedgerBounds::range(day, day), filters,
                                       [&](const std::optional<std::string>& text) { collector.add(text); });
    UnitGroups groups{collector.take(), std::vector<int>(units.size(), -1)};
    std::map<std::string, int, std::less<>> statement_of_group;
    // The size is taken before the insertion, so the groups are numbered 0, 1, 2 in the order of
    // `sets`.
    for (const ReportDimensionGroupSet& set : groups.sets)
        statement_of_group.emplace(report_dimension_group_key(set), static_cast<int>(statement_of_group.size()));
    // Equal counts together with each key being found below mean that both sides hold the same
    // groups. Otherwise figures could go to the wrong group or to none, so the caller is told
    // none.
    if (statement_of_group.size() != first_day_of_group.size()) return std::nullopt;
    for (const auto& [key, day] : first_day_of_group)
        if (!statement_of_group.contains(key)) return std::nullopt;
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (!group_of_unit[u]) continue;
        const auto statement = statement_of_group.find(*group_of_unit[u]);
        // A unit whose group has no line in the range finds no statement and keeps -1.
        if (statement != statement_of_group.end()) groups.statement_of_unit[u] = statement->second;
    }
    return groups;
}

// What decides a line's part in the cash flow: whether its account is a cash account, and
// otherwise its activity, which may depend on the entry's source type.
struct LineAccount {
    FinalizedLine probe;
    bool cash = false;
    // Results of classify by source type. With the account fixed, nothing else that classify reads
    // can vary, so each pair is worked out once.
    std::map<std::string, Activity, std::less<>> activity_by_source;
};

// Together with std::equal_to<> this lets the map be searched by a string_view without building a
// string for each line. It relies on a string and a view of the same characters having the same
// hash.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// One read of the lines, entry by entry; none when a stored side is not a plain decimal or
// the scale is finer than the millionths the parts round from, which leaves it to the lines
// read whole.
std::optional<LineFigures> line_figures(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                        std::uint32_t scale) {
    if (scale > 6) return std::nullopt;
    LineFigures figures;
    std::vector<LineAccount> accounts;
    TextMap<std::size_t> account_index;
    try {
        // In id order, as the balances of a statement are added up.
        auto select = conn.prepare("SELECT id, code, name, type, report_category FROM accounts ORDER BY id");
        while (select.step()) {
            LineAccount account;
            account.probe.account_id = select.column_text(0);
            account.probe.account_code = select.column_text(1);
            account.probe.account_name = select.column_text(2);
            account.probe.account_type = select.column_text(3);
            account.probe.report_category = select.column_text(4);
            account.cash = on_cash_account(account.probe);
            // A repeated id is skipped before either vector grows. `accounts` and
            // `figures.accounts` must stay parallel, as one index is used for both.
            if (!account_index.emplace(account.probe.account_id, accounts.size()).second) continue;
            figures.accounts.push_back(AccountBalance{account.probe.account_id, account.probe.account_code,
                                                      account.probe.account_name, account.probe.account_type,
                                                      account.probe.report_category, Decimal()});
            accounts.push_back(std::move(account));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    TextMap<std::size_t> text_index;
    std::optional<std::size_t> no_text_index;
    // The lines of an entry mostly share one text: the last one is looked at first.
    std::optional<std::string_view> last_text;
    std::size_t last_index = 0;
    auto index_of = [&](const std::optional<std::string_view>& text) {
        // Lines without a text never match this shortcut; they have a slot of their own and leave
        // the remembered text as it is.
        if (last_text && text && *text == *last_text) return last_index;
        std::size_t index;
        if (!text) {
            // The slot is made when the first such line appears, so a ledger in which each line
            // has a text gets no empty entry.
            if (!no_text_index) {
                no_text_index = figures.texts.size();
                figures.texts.emplace_back();
            }
            return *no_text_index;
        }
        auto found = text_index.find(*text);
        if (found == text_index.end()) {
            found = text_index.emplace(std::string(*text), figures.texts.size()).first;
            figures.texts.emplace_back().text = std::string(*text);
        }
        index = found->second;
        // Views the key held in the map, not the caller's text, which may be gone by the next
        // line. Keys of an unordered_map stay in place when it grows.
        last_text = std::string_view(found->first);
        last_index = index;
        return index;
    };
    const std::string opening_as_of = format_date(previous_day(range.from));
    // Empty before the first line, so that line runs end_entry once with no parts, which does
    // nothing.
    std::string entry;
    std::vector<std::pair<std::size_t, CashMovementParts>> parts;  // of the entry's range lines, by text
    auto end_entry = [&] {
        // Each text gets the movement of its own part, as if it were a whole entry. With a single
        // part that is the final result.
        for (const auto& [text, part] : parts) add_movement(figures.texts[text].totals, movement_of(part, scale));
        // Only entries with two or more texts need their parts later, so the rest are not kept.
        if (parts.size() > 1) figures.split_entries.push_back(parts);
        parts.clear();
    };
    // Reads from the beginning of the ledger because of the cash balances. The callback counts on
    // an entry's lines arriving together.
    const bool read = for_each_ledger_line_net(
        conn, book_id, LedgerBounds::up_to(range.to_text), [&](const LedgerLineNet& line) {
            const auto account = account_index.find(line.account_id);
            if (account == account_index.end()) return;  // as the lines' join with their accounts drops it
            if (line.entry_id != entry) {
                end_entry();
                // Copied into a string, since the line's fields are views that need not outlast
                // the callback.
                entry = std::string(line.entry_id);
            }
            const std::size_t t = index_of(line.dimension_json);
            // Taken after index_of has run, as that call may enlarge `texts` and move its
            // elements. A reference taken earlier would then dangle.
            TextFigures& text = figures.texts[t];
            const __int128 net = line.net_micros;
            LineAccount& of = accounts[account->second];
            if (of.cash) {
                // Cash is added before the date test below, so that lines from before the range
                // reach both balances.
                text.closing_cash_micros += net;
                if (line.posting_date <= opening_as_of) text.opening_cash_micros += net;
            }
            // From here on only range lines count: first day, account sums and movement parts.
            if (line.posting_date < range.from_text) return;
            if (text.first_day.empty() || line.posting_date < text.first_day) text.first_day = std::string(line.posting_date);
            text.range_micros[account->second] += net;
            // A linear search, as `parts` holds just the texts of the current entry. A line's text
            // gets a part even when its net is zero.
            auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == t; });
            if (part == parts.end()) part = parts.insert(parts.end(), {t, CashMovementParts{}});
            if (of.cash) {
                part->second.cash_micros += net;
                // Ends here so that a cash line gives no weight, as in entry_movement.
                return;
            }
            auto activity = of.activity_by_source.find(line.source_type);
            if (activity == of.activity_by_source.end()) {
                // The source type is set before classify runs, as it would otherwise judge by that
                // of an earlier line.
                of.probe.source_type = std::string(line.source_type);
                activity = of.activity_by_source.emplace(of.probe.source_type, classify(of.probe)).first;
            }
            // The sign is dropped for each line, as entry_movement does, so that both ways find
            // the same weights.
            part->second.weights[activity->second] += net < 0 ? -net : net;
        });
    // The sums gathered up to the break are incomplete and are thrown away with `figures`.
    if (!read) return std::nullopt;
    // Closes the last entry, which no following line has closed.
    end_entry();
    return figures;
}

// The figures of the statements that the texts' lines go to (`target` gives a text's
// statement, or -1 for none), as link_set_statement_figures adds up link sets.
std::vector<Figures> text_statement_figures(const LineFigures& lines, std::size_t statements,
                                            const std::function<int(std::size_t)>& target, std::uint32_t scale) {
    // Millionths as in link_set_statement_figures. Income differs: it is worked out here from the
    // account balances and not from a kept sum.
    std::vector<__int128> opening(statements), closing(statements);
    std::vector<std::map<std::size_t, __int128>> range(statements);  // by account, in account id order
    std::vector<Figures> figures(statements);
    std::vector<int> targets(lines.texts.size());
    for (std::size_t i = 0; i < lines.texts.size(); ++i) {
        // Asked once for each text and kept, so the split entries follow the same choice.
        const int t = targets[i] = target(i);
        if (t < 0) continue;
        const TextFigures& text = lines.texts[i];
        opening[t] += text.opening_cash_micros;
        closing[t] += text.closing_cash_micros;
        // Several texts may touch the same account, so their sums are joined before the income
        // rules see a balance.
        for (const auto& [account, micros] : text.range_micros) range[t][account] += micros;
        for (int a = 0; a < 3; ++a) {
            figures[t].totals.inflows[a] += text.totals.inflows[a];
            figures[t].totals.outflows[a] += text.totals.outflows[a];
        }
    }
    for (const auto& entry : lines.split_entries) {
        std::map<int, std::vector<const CashMovementParts*>> by_target;
        for (const auto& [text, parts] : entry)
            if (targets[text] >= 0) by_target[targets[text]].push_back(&parts);
        rework_split_entry(figures, by_target, scale);
    }
    for (std::size_t t = 0; t < statements; ++t) {
        figures[t].opening = decimal_of_micros(opening[t]);
        figures[t].closing = decimal_of_micros(closing[t]);
        AccountBalanceMap balances;
        for (const auto& [account, micros] : range[t]) {
            // A copy, because the same account may appear in several statements with different
            // balances. The stored one keeps its unset balance.
            AccountBalance balance = lines.accounts[account];
            balance.balance = decimal_of_micros(micros);
            std::string code = balance.account_code;
            // Accounts come in id order, so where a code repeats the later id stays, just as in
            // SetFigures::take.
            balances.insert_or_assign(std::move(code), std::move(balance));
        }
        figures[t].net_income = income_components_from_balances(balances).net_income;
    }
    return figures;
}

}  // namespace cash_flow

// Answers with one statement for each group, from the kept link sets. None means that there is
// nothing to group by, or that the kept figures or the groups could not be told; the caller may
// then turn to the lines.
std::optional<GroupedCashFlow> kept_grouped_cash_flow(db::Connection& conn, std::string_view book_id,
                                                      std::string_view date_from, std::string_view date_to,
                                                      ReportBasis requested_basis, ReportBasis basis,
                                                      const ReportFilters& filters,
                                                      const std::vector<ReportDimensionGroupSpec>& group_by) {
    if (group_by.empty()) return std::nullopt;
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    const std::optional<LinkSetFigures> kept = cash_flow::kept_link_sets(conn, book_id, range, checked.scale);
    if (!kept) return std::nullopt;
    std::vector<cash_flow::GroupUnit> units;
    // Finds a set's position in `units` again, since statement_of_unit knows positions and not
    // names.
    std::map<std::string, std::size_t, std::less<>> unit_of_set;
    for (const auto& [set, figures] : kept->sets) {
        unit_of_set.emplace(set, units.size());
        // The kept first day is used only where the set has lines counted; otherwise it is passed
        // as empty, so the set does not open a group.
        units.emplace_back(set, figures.line_count == 0 ? std::string() : figures.first_day);
    }
    const std::optional<cash_flow::UnitGroups> groups =
        cash_flow::groups_of_units(conn, book_id, filters, group_by, units);
    if (!groups) return std::nullopt;
    GroupedCashFlow grouped{groups->sets, {}};
    const std::vector<cash_flow::Figures> figures =
        cash_flow::link_set_statement_figures(*kept, grouped.sets.size(), [&](const std::string& set) {
            const auto unit = unit_of_set.find(set);
            // A set that appears only in split entries has no unit, and so goes to no statement.
            return unit == unit_of_set.end() ? -1 : groups->statement_of_unit[unit->second];
        }, checked.scale);
    for (const cash_flow::Figures& group_figures : figures)
        grouped.statements.push_back(cash_flow::statement(range, checked, requested_basis, basis, group_figures));
    return grouped;
}

namespace cash_flow {

// `told` must be read before the result: an empty result with `told` true is a real answer without
// groups, while with false the groups could not be settled.
GroupedCashFlow grouped_of_lines(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                 const CheckedRange& checked, ReportBasis requested_basis, ReportBasis basis,
                                 const ReportFilters& filters, const std::vector<ReportDimensionGroupSpec>& group_by,
                                 const LineFigures& lines, bool& told) {
    std::vector<GroupUnit> units;
    for (const TextFigures& text : lines.texts) units.emplace_back(text.text, text.first_day);
    const std::optional<UnitGroups> groups = groups_of_units(conn, book_id, filters, group_by, units);
    told = groups.has_value();
    if (!groups) return {};
    GroupedCashFlow grouped{groups->sets, {}};
    const std::vector<Figures> figures = text_statement_figures(
        lines, grouped.sets.size(), [&](std::size_t text) { return groups->statement_of_unit[text]; }, checked.scale);
    for (const Figures& group_figures : figures)
        grouped.statements.push_back(statement(range, checked, requested_basis, basis, group_figures));
    return grouped;
}

// Judges each distinct text once instead of each line. Split entries are put together again from
// just the parts whose texts pass.
Figures filtered_of_lines(const LineFigures& lines, const ReportFilters& filters, std::uint32_t scale) {
    return text_statement_figures(
               lines, 1, [&](std::size_t text) { return matches_dimension_filters(lines.texts[text].text, filters) ? 0 : -1; },
               scale)
        .front();
}

}  // namespace cash_flow

// The counterpart of kept_grouped_cash_flow that reads the lines, with the same meaning of none.
std::optional<GroupedCashFlow> grouped_cash_flow_from_lines(db::Connection& conn, std::string_view book_id,
                                                            std::string_view date_from, std::string_view date_to,
                                                            ReportBasis requested_basis, ReportBasis basis,
                                                            const ReportFilters& filters,
                                                            const std::vector<ReportDimensionGroupSpec>& group_by) {
    if (group_by.empty()) return std::nullopt;
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    const std::optional<cash_flow::LineFigures> lines = cash_flow::line_figures(conn, book_id, range, checked.scale);
    if (!lines) return std::nullopt;
    bool told = false;
    GroupedCashFlow grouped = cash_flow::grouped_of_lines(conn, book_id, range, checked, requested_basis, basis, filters,
                                                          group_by, *lines, told);
    if (!told) return std::nullopt;
    return grouped;
}

// Returns the statement together with its groups. The groups may be none although the statement is
// there, so callers must test them separately.
CashFlowWithGroups grouped_cash_flow_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                            std::string_view date_to, ReportBasis requested_basis, ReportBasis basis,
                                            const ReportFilters& filters,
                                            const std::vector<ReportDimensionGroupSpec>& group_by) {
    const ReportRange range = parse_report_range(date_from, date_to);
    const cash_flow::CheckedRange checked = cash_flow::checked_range(conn, book_id, range);
    // As cash_flow_report decides: the kept totals where they tell the statement.
    if (std::optional<cash_flow::Figures> kept =
            filters.empty() ? cash_flow::kept_book_figures(conn, book_id, range, checked.scale)
                            : cash_flow::kept_filtered_figures(conn, book_id, range, filters, checked.scale)) {
        // The braces are evaluated from left to right, so a statement that does not reconcile
        // throws before any work on the groups begins.
        CashFlowWithGroups answer{cash_flow::statement(range, checked, requested_basis, basis, *kept),
                                  kept_grouped_cash_flow(conn, book_id, date_from, date_to, requested_basis, basis,
                                                         filters, group_by)};
        // The kept figures may suffice for the whole statement and still not settle the groups, so
        // those alone are then taken from the lines.
        if (!answer.groups)
            answer.groups = grouped_cash_flow_from_lines(conn, book_id, date_from, date_to, requested_basis, basis,
                                                         filters, group_by);
        return answer;
    }
    // Otherwise one read of the lines serves the statement and its groups, the statement first.
    const std::optional<cash_flow::LineFigures> lines = cash_flow::line_figures(conn, book_id, range, checked.scale);
    if (!lines)
        return {cash_flow_report(conn, book_id, date_from, date_to, requested_basis, basis, filters), std::nullopt};
    // Worked out before the groups, so its error comes ahead of any from them.
    CashFlowWithGroups answer{cash_flow::statement(range, checked, requested_basis, basis,
                                                   cash_flow::filtered_of_lines(*lines, filters, checked.scale)),
                              std::nullopt};
    bool told = false;
    GroupedCashFlow grouped = cash_flow::grouped_of_lines(conn, book_id, range, checked, requested_basis, basis, filters,
                                                          group_by, *lines, told);
    if (told) answer.groups = std::move(grouped);
    return answer;
}

nlohmann::json cash_flow::statement(const ReportRange& range, const CheckedRange& checked,
                                    ReportBasis requested_basis, ReportBasis basis, const Figures& figures) {
    using cash_flow::row;
    const Decimal& opening = figures.opening;
    const Decimal& closing = figures.closing;
    const CashFlowTotals& totals = figures.totals;
    const Decimal& net_income = figures.net_income;
    const std::array<__int128, 3>& inflows = totals.inflows;
    const std::array<__int128, 3>& outflows = totals.outflows;
    // Inflows less outflows of the three activities, in units; outflows are held as positive
    // amounts.
    const __int128 net_change = (inflows[0] - outflows[0]) + (inflows[1] - outflows[1]) + (inflows[2] - outflows[2]);
    const std::uint32_t scale = checked.scale;
    // Example: opening 100, a net change of 5000 units at scale 2 and closing 150 give zero. An
    // entry that changes cash by 20 and has no other line moves nothing, and so leaves a delta of
    // -20. The delta is rounded, so 0.004 at scale 2 still counts as zero.
    const Decimal delta = (opening + cash_flow::decimal_of_units(net_change, scale) - closing).round_dp(scale);
    if (!delta.is_zero())
        throw ApiError::bad_request("REPORT_NOT_RECONCILED", "cash flow does not reconcile by " + money_text(delta, scale) +
                                                                 " for " + range.from_text + " through " +
                                                                 range.to_text);

    auto units = [scale](__int128 value) { return money_text(cash_flow::decimal_of_units(value, scale), scale); };
    std::vector<nlohmann::json> rows;
    rows.push_back(row("method", "Method", "meta", "direct-classified"));
    rows.push_back(row("opening_cash", "Opening Cash", "summary", money_text(opening, scale)));
    // Carries the activity along because the sections print as operating, investing, financing,
    // while the totals are indexed the other way round.
    struct SectionRows {
        cash_flow::Activity activity;
        const char *key, *label, *inflow_key, *inflow_label, *outflow_key, *outflow_label, *net_key, *net_label;
    };
    const SectionRows sections[] = {
        {cash_flow::operating, "operating", "Operating Activities", "operating_inflows", "Operating Cash Inflows",
         "operating_outflows", "Operating Cash Outflows", "operating_net", "Net Cash from Operating Activities"},
        {cash_flow::investing, "investing", "Investing Activities", "investing_inflows", "Investing Cash Inflows",
         "investing_outflows", "Investing Cash Outflows", "investing_net", "Net Cash from Investing Activities"},
        {cash_flow::financing, "financing", "Financing Activities", "financing_inflows", "Financing Cash Inflows",
         "financing_outflows", "Financing Cash Outflows", "financing_net", "Net Cash from Financing Activities"},
    };
    for (const auto& s : sections) {
        rows.push_back(row(s.key, s.label, "section", std::nullopt));
        rows.push_back(row(s.inflow_key, s.inflow_label, "account", units(inflows[s.activity])));
        // The sign is turned for printing: 25000 units of outflow appear as a negative amount, so
        // that inflows plus outflows as shown give the net row.
        rows.push_back(row(s.outflow_key, s.outflow_label, "account", units(-outflows[s.activity])));
        rows.push_back(row(s.net_key, s.net_label, "total", units(inflows[s.activity] - outflows[s.activity])));
    }
    // Shown for information; it takes no part in the reconciliation above.
    rows.push_back(row("net_income", "Net Income", "summary", money_text(net_income, scale)));
    rows.push_back(row("net_cash_change", "Net Change in Cash", "grand_total", units(net_change)));
    rows.push_back(row("closing_cash", "Closing Cash", "summary", money_text(closing, scale)));
    // Zero whenever this row is reached, since any other delta has already thrown.
    rows.push_back(row("reconciliation_delta", "Reconciliation Delta", "summary", money_text(delta, scale)));
    return report_envelope("cash-flow", std::move(rows), checked.restated, requested_basis, basis);
}

}  // namespace corvane
