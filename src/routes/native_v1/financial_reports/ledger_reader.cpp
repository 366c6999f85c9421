#include "routes/native_v1/financial_reports/ledger_reader.h"

#include <sqlite3.h>

#include <unordered_map>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace ledger_reader {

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
    if (integer_digits == 0 || (point && fraction_digits == 0)) throw validation_failed("invalid decimal", field);
    for (std::size_t i = fraction_digits; i < kSideFractionDigits; ++i) value *= 10;
    return value;
}

Decimal micros_to_decimal(__int128 micros) {
    const bool negative = micros < 0;
    const auto magnitude = static_cast<unsigned __int128>(negative ? -micros : micros);
    try {
        return Decimal::from_parts(negative, magnitude, kSideFractionDigits);
    } catch (const DecimalOverflow&) {
        throw ApiError::internal("account balance exceeds the decimal range");
    }
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct AccountSum {
    __int128 micros = 0;
};

// The hot loop reads NOT NULL text columns straight from the statement.
std::string_view text_column(const db::Statement& row, int column) {
    const unsigned char* text = sqlite3_column_text(row.raw(), column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column))};
}

void add_checked(__int128& total, __int128 amount) {
    if (__builtin_add_overflow(total, amount, &total))
        throw ApiError::internal("account balance exceeds the decimal range");
}

}  // namespace ledger_reader

std::string ledger_bounds_condition(const LedgerBounds& bounds, int first_parameter,
                                    std::vector<std::string>& parameters) {
    std::string condition;
    auto add = [&](const char* op, const std::string& value) {
        condition += " AND e.posting_date ";
        condition += op;
        condition += " ?" + std::to_string(first_parameter + static_cast<int>(parameters.size()));
        parameters.push_back(value);
    };
    if (bounds.date_from) add(">=", *bounds.date_from);
    if (bounds.as_of) add("<=", *bounds.as_of);
    if (bounds.date_to) add("<=", *bounds.date_to);
    return condition;
}

AccountBalanceMap sum_account_balances(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                       const std::vector<ReportDimensionFilterSpec>& filters) {
    using ledger_reader::AccountSum;
    using ledger_reader::side_micros;
    std::vector<std::string> parameters;
    const std::string sql = std::string("SELECT l.account_id, l.debit_functional, l.credit_functional") +
                            (filters.empty() ? "" : ", l.dimension_json") +
                            R"(
        FROM journal_entries e INDEXED BY idx_journal_entries_report_ids
        JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed'))" +
                            ledger_bounds_condition(bounds, 2, parameters);
    std::unordered_map<std::string, AccountSum, ledger_reader::TextHash, std::equal_to<>> sums;
    AccountBalanceMap balances;
    try {
        auto select = conn.prepare(sql);
        select.bind(1, book_id);
        for (std::size_t i = 0; i < parameters.size(); ++i) select.bind(static_cast<int>(i) + 2, parameters[i]);
        while (select.step()) {
            if (!filters.empty() && !matches_dimension_filters(select.column_optional_text(3), filters)) continue;
            const std::string_view account_id = ledger_reader::text_column(select, 0);
            const __int128 debit = side_micros(ledger_reader::text_column(select, 1), "debit_functional");
            const __int128 credit = side_micros(ledger_reader::text_column(select, 2), "credit_functional");
            auto it = sums.find(account_id);
            if (it == sums.end()) it = sums.emplace(std::string(account_id), AccountSum{}).first;
            ledger_reader::add_checked(it->second.micros, debit - credit);
        }
        // Accounts are joined after summing: a few hundred lookups instead of one per line.
        auto account = conn.prepare("SELECT code, name, type, report_category FROM accounts WHERE id = ?1");
        for (const auto& [account_id, sum] : sums) {
            account.reset();
            account.bind(1, account_id);
            if (!account.step()) continue;  // as the line reader's inner join drops such lines
            AccountBalance balance{account_id,           account.column_text(0), account.column_text(1),
                                   account.column_text(2), account.column_text(3),
                                   ledger_reader::micros_to_decimal(sum.micros)};
            std::string code = balance.account_code;
            balances.insert_or_assign(std::move(code), std::move(balance));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return balances;
}

std::vector<FinalizedLine> read_ledger_lines(db::Connection& conn, std::string_view book_id,
                                             const LedgerBounds& bounds,
                                             const std::vector<ReportDimensionFilterSpec>& filters) {
    std::vector<std::string> parameters;
    const std::string sql = std::string("SELECT ") + FINALIZED_LINE_COLUMNS + R"(
        FROM journal_entries e
        JOIN journal_lines l ON l.entry_id = e.id
        JOIN accounts a ON a.id = l.account_id
        WHERE e.book_id = ?1
          AND e.status IN ('posted', 'reversed'))" +
                            ledger_bounds_condition(bounds, 2, parameters) +
                            " ORDER BY e.posting_date ASC, e.document_number ASC, l.line_no ASC, e.id ASC";
    std::vector<FinalizedLine> lines;
    try {
        auto select = conn.prepare(sql);
        select.bind(1, book_id);
        for (std::size_t i = 0; i < parameters.size(); ++i) select.bind(static_cast<int>(i) + 2, parameters[i]);
        while (select.step()) {
            if (!filters.empty() && !matches_dimension_filters(select.column_optional_text(11), filters)) continue;
            lines.push_back(read_finalized_line(select));
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return lines;
}

}  // namespace corvane
