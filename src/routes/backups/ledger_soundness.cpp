#include "routes/backups/ledger_soundness.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "db/sql_text.h"
#include "decimal/decimal.h"
#include "error/api_error.h"
#include "routes/backups/restore_apply.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {

namespace {

// The ledger keeps amounts and rates with at most six places.
constexpr std::uint32_t kLedgerPlaces = 6;

constexpr std::string_view kLineAmountColumns[] = {"debit_source", "credit_source", "debit_functional",
                                                   "credit_functional", "exchange_rate"};

// Digits with at most one inner point and six places, as the lines' own rules have them,
// whose value can be written with all six places.
std::optional<Decimal> ledger_amount(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return std::nullopt;
    std::size_t point = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && point == std::string_view::npos) point = i;
        else if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    if (point != std::string_view::npos && text.size() - point - 1 > kLedgerPlaces) return std::nullopt;
    const std::optional<Decimal> value = Decimal::parse(text);
    if (!value) return std::nullopt;
    unsigned __int128 mantissa = value->mantissa();
    for (std::uint32_t scale = value->scale(); scale < kLedgerPlaces; ++scale) {
        if (mantissa > Decimal::kMaxMantissa / 10) return std::nullopt;
        mantissa *= 10;
    }
    return value;
}

bool calendar_date(std::string_view text) {
    try {
        checked_date(text, "date");
        return true;
    } catch (const ApiError&) {
        return false;
    }
}

struct Sides {
    Decimal debit;
    Decimal credit;
};

// The sums of one entry's lines, as they are read.
class EntryTotals {
public:
    void start(std::string id, std::string status) {
        id_ = std::move(id);
        status_ = std::move(status);
        lines_ = 0;
        source_.clear();
        functional_ = {};
    }
    bool started() const { return !id_.empty(); }
    const std::string& id() const { return id_; }

    void add(const std::string& currency, const Decimal (&amounts)[4]) {
        ++lines_;
        Sides& source = source_[currency];
        source.debit += amounts[0];
        source.credit += amounts[1];
        functional_.debit += amounts[2];
        functional_.credit += amounts[3];
    }

    // What is wrong with the entry as a whole, or nothing.
    std::optional<std::string> problem() const {
        if (status_ != "posted" && status_ != "reversed") return std::nullopt;
        if (lines_ < 2) return "is posted with " + std::to_string(lines_) + " line" + (lines_ == 1 ? "" : "s");
        for (const auto& [currency, sides] : source_)
            if (sides.debit != sides.credit) return "does not balance in source currency " + currency;
        if (functional_.debit != functional_.credit) return std::string("does not balance in functional amounts");
        return std::nullopt;
    }

private:
    std::string id_, status_;
    std::size_t lines_ = 0;
    std::map<std::string, Sides> source_;
    Sides functional_;
};

std::string text_column(const db::Statement& row, int column) { return row.is_null(column) ? "" : row.column_text(column); }

std::set<std::string> tables_in(db::Connection& conn, std::string_view schema) {
    std::set<std::string> names;
    auto select = conn.prepare("SELECT name FROM " + std::string(schema) + ".sqlite_master WHERE type = 'table'");
    while (select.step()) names.insert(select.column_text(0));
    return names;
}

std::optional<std::string> damaged_pages(db::Connection& conn, std::string_view schema) {
    try {
        auto check = conn.prepare("PRAGMA " + std::string(schema) + ".quick_check(1)");
        if (check.step() && check.column_text(0) == "ok") return std::nullopt;
        return "backup database is damaged: " + check.column_text(0);
    } catch (const db::DbError& e) {
        return std::string("backup database is damaged: ") + e.what();
    }
}

std::optional<std::string> book_table_not_a_table(db::Connection& conn, std::string_view schema) {
    auto select = conn.prepare("SELECT name, type FROM " + std::string(schema) + ".sqlite_master WHERE type <> 'table'");
    std::set<std::string> restored;
    for (std::string_view table : restored_book_tables()) restored.emplace(table);
    while (select.step())
        if (restored.contains(select.column_text(0)))
            return "backup " + select.column_text(0) + " is a " + select.column_text(1) + ", not a table";
    return std::nullopt;
}

// A column the live table requires (NOT NULL without a default) that the backup's lacks,
// in a table that is copied: one sharing no column with the live table is skipped whole.
std::optional<std::string> missing_required_column(db::Connection& conn, std::string_view schema,
                                                   const std::set<std::string>& backup_tables) {
    for (std::string_view name : restored_book_tables()) {
        const std::string table(name);
        if (!backup_tables.contains(table)) continue;
        const std::set<std::string> present = table_columns(conn, std::string(schema), table);
        const std::set<std::string> live = table_columns(conn, "main", table);
        if (std::ranges::none_of(live, [&](const std::string& column) { return present.contains(column); })) continue;
        auto info = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') WHERE \"notnull\" AND dflt_value IS NULL");
        info.bind(1, table);
        while (info.step())
            if (!present.contains(info.column_text(0)))
                return "backup table " + table + " lacks the column " + info.column_text(0) + " the ledger requires";
    }
    return std::nullopt;
}

// A reference between two restored tables, by the live schema's foreign keys, that finds no
// row in the backup. Read with NOT IN, which SQLite answers from a temporary index of the
// parent's keys, so a backup without indexes costs no more.
std::optional<std::string> missing_reference(db::Connection& conn, std::string_view schema,
                                             const std::set<std::string>& backup_tables) {
    const std::string s(schema);
    for (std::string_view name : restored_book_tables()) {
        const std::string table(name);
        if (!backup_tables.contains(table)) continue;
        const std::set<std::string> child_columns = table_columns(conn, s, table);
        std::map<int64_t, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> keys;
        auto list = conn.prepare("SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1, 'main') ORDER BY id, seq");
        list.bind(1, table);
        while (list.step()) {
            auto& key = keys[list.column_int64(0)];
            key.first = list.column_text(1);
            key.second.emplace_back(list.column_text(2), text_column(list, 3));
        }
        for (auto& [id, key] : keys) {
            const std::string& parent = key.first;
            if (!backup_tables.contains(parent)) continue;
            bool restored_parent = false;
            for (std::string_view other : restored_book_tables()) restored_parent = restored_parent || other == parent;
            if (!restored_parent) continue;
            // A key that names no parent columns refers to the parent's primary key.
            if (key.second.size() == 1 && key.second[0].second.empty()) {
                auto pk = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') WHERE pk = 1");
                pk.bind(1, parent);
                if (pk.step()) key.second[0].second = pk.column_text(0);
            }
            const std::set<std::string> parent_columns = table_columns(conn, s, parent);
            bool readable = true;
            std::string from, to, present;
            for (const auto& [child_column, parent_column] : key.second) {
                readable = readable && child_columns.contains(child_column) && parent_columns.contains(parent_column);
                from += (from.empty() ? "" : ", ") + sql_quoted_name(child_column);
                to += (to.empty() ? "" : ", ") + sql_quoted_name(parent_column);
                present += (present.empty() ? "" : " AND ") + sql_quoted_name(child_column) + " IS NOT NULL";
            }
            if (!readable) continue;
            const std::string wrapped_from = key.second.size() == 1 ? from : "(" + from + ")";
            auto orphan = conn.prepare("SELECT " + from + " FROM " + s + "." + sql_quoted_name(table) + " WHERE " +
                                       present + " AND " + wrapped_from + " NOT IN (SELECT " + to + " FROM " + s + "." +
                                       sql_quoted_name(parent) + ") LIMIT 1");
            if (orphan.step())
                return "backup " + table + "." + key.second[0].first + " refers to a missing " + parent + " row " +
                       text_column(orphan, 0);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LedgerFault> first_journal_fault(db::Connection& conn, std::string_view schema,
                                               const std::optional<std::string>& book_id) {
    const std::string s(schema);
    auto rows = conn.prepare(
        "SELECT e.id, e.status, e.transaction_date, e.posting_date, l.id, l.source_currency, l.debit_source, "
        "l.credit_source, l.debit_functional, l.credit_functional, l.exchange_rate FROM " + s + ".journal_entries AS e "
        "LEFT JOIN " + s + ".journal_lines AS l ON l.entry_id = e.id" + (book_id ? " WHERE e.book_id = ?1" : "") +
        " ORDER BY e.id");
    if (book_id) rows.bind(1, *book_id);
    EntryTotals entry;
    while (rows.step()) {
        const std::string id = text_column(rows, 0);
        if (!entry.started() || entry.id() != id) {
            if (entry.started())
                if (auto problem = entry.problem()) return LedgerFault{"journal_entries", entry.id(), *problem};
            for (const auto& [column, name] : {std::pair{2, "transaction_date"}, std::pair{3, "posting_date"}})
                if (!rows.is_null(column) && !calendar_date(rows.column_text(column)))
                    return LedgerFault{"journal_entries", id, std::string(name) + " is not a calendar date"};
            entry.start(id, text_column(rows, 1));
        }
        if (rows.is_null(4)) continue;  // an entry without lines
        Decimal amounts[4];
        for (int k = 0; k < 5; ++k) {
            if (rows.is_null(6 + k)) continue;
            const std::optional<Decimal> value =
                rows.column_type(6 + k) == SQLITE_TEXT ? ledger_amount(rows.column_text(6 + k)) : std::nullopt;
            if (!value)
                return LedgerFault{"journal_lines", rows.column_text(4),
                                   std::string(kLineAmountColumns[k]) + " is not a decimal amount within the ledger's range"};
            if (k < 4) amounts[k] = *value;
        }
        try {
            entry.add(text_column(rows, 5), amounts);
        } catch (const DecimalOverflow&) {
            return LedgerFault{"journal_entries", id, "has amounts whose sum is beyond the ledger's range"};
        }
    }
    if (entry.started())
        if (auto problem = entry.problem()) return LedgerFault{"journal_entries", entry.id(), *problem};
    return std::nullopt;
}

std::optional<std::string> backup_soundness_problem(db::Connection& conn, std::string_view schema) {
    if (auto damaged = damaged_pages(conn, schema)) return damaged;
    try {
        if (auto problem = book_table_not_a_table(conn, schema)) return problem;
        const std::set<std::string> backup_tables = tables_in(conn, schema);
        if (auto problem = missing_required_column(conn, schema, backup_tables)) return problem;
        if (auto problem = missing_reference(conn, schema, backup_tables)) return problem;
        if (backup_tables.contains("journal_entries") && backup_tables.contains("journal_lines"))
            if (auto fault = first_journal_fault(conn, schema, std::nullopt)) return "backup " + fault->text();
    } catch (const db::DbError& e) {
        return std::string("backup database cannot be read: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace corvane
