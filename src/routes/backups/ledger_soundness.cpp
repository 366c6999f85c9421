#include "routes/backups/ledger_soundness.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/sql_text.h"
#include "decimal/decimal.h"
#include "error/api_error.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/book_row_rules.h"
#include "routes/backups/restore_apply.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {

namespace {

constexpr std::string_view kLineAmountColumns[] = {"debit_source", "credit_source", "debit_functional",
                                                   "credit_functional", "exchange_rate"};
// The journal's columns are ledger amounts, rates and dates: none is ruled as a document's
// money, so the places of that money do not matter to them.
constexpr std::uint32_t kNoDocumentMoney = 0;

// The rule of a column of the journal's tables; every one read here has one.
const ColumnRule& journal_rule(std::string_view table, std::string_view column) {
    for (const ColumnRule& rule : row_rules_of(table)->columns)
        if (rule.column == column) return rule;
    throw std::logic_error("no rule for " + std::string(table) + "." + std::string(column));
}

// A column of the statement's row as the rules read it.
StoredCell stored_cell(const db::Statement& row, int column) {
    if (row.is_null(column)) return {};
    if (row.column_type(column) != SQLITE_TEXT) return {StoredCell::Type::other, {}};
    return {StoredCell::Type::text, *row.column_text_view(column)};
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

// The columns of a restored table that the copy takes: the live table's that the backup's
// holds too. None when the backup lacks the table, which the copy then skips.
std::set<std::string> copied_columns(db::Connection& conn, std::string_view schema, const std::string& table,
                                     const std::set<std::string>& backup_tables) {
    std::set<std::string> copied;
    if (!backup_tables.contains(table)) return copied;
    const std::set<std::string> backup = table_columns(conn, std::string(schema), table);
    for (const std::string& column : table_columns(conn, "main", table))
        if (backup.contains(column)) copied.insert(column);
    return copied;
}

// A column the live table requires (NOT NULL without a default) that the backup's lacks,
// in a table that is copied: one sharing no column with the live table is skipped whole.
std::optional<std::string> missing_required_column(db::Connection& conn, std::string_view schema,
                                                   const std::set<std::string>& backup_tables) {
    for (std::string_view name : restored_book_tables()) {
        const std::string table(name);
        const std::set<std::string> present = copied_columns(conn, schema, table, backup_tables);
        if (present.empty()) continue;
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

// The CHECK rules of a table's definition, each the text between its parentheses. Quoted
// texts and names are stepped over whole, so a parenthesis or the word inside one counts
// for nothing.
std::vector<std::string> check_rules(std::string_view create) {
    std::vector<std::string> rules;
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto skip_quoted = [&](std::size_t at) {
        const char close = create[at] == '[' ? ']' : create[at];
        const std::size_t end = create.find(close, at + 1);
        return end == std::string_view::npos ? create.size() : end + 1;
    };
    for (std::size_t at = 0; at < create.size();) {
        const char c = create[at];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            at = skip_quoted(at);
            continue;
        }
        auto same_letter = [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; };
        const bool starts = (at == 0 || !word_char(create[at - 1])) && at + 5 <= create.size() &&
                            std::equal(create.begin() + at, create.begin() + at + 5, "CHECK", same_letter) &&
                            (at + 5 == create.size() || !word_char(create[at + 5]));
        if (!starts) {
            ++at;
            continue;
        }
        std::size_t open = at + 5;
        while (open < create.size() && std::isspace(static_cast<unsigned char>(create[open]))) ++open;
        if (open == create.size() || create[open] != '(') {
            at = open;
            continue;
        }
        int depth = 0;
        std::size_t end = open;
        while (end < create.size()) {
            const char d = create[end];
            if (d == '\'' || d == '"' || d == '`' || d == '[') {
                end = skip_quoted(end);
                continue;
            }
            if (d == '(') ++depth;
            if (d == ')' && --depth == 0) break;
            ++end;
        }
        if (end == create.size()) break;
        rules.emplace_back(create.substr(open + 1, end - open - 1));
        at = end + 1;
    }
    return rules;
}

// How a backup row is named in a refusal: its id where the table has one, else its rowid.
std::string row_name_column(const std::set<std::string>& columns) {
    return columns.contains("id") ? "\"id\"" : "rowid";
}

// A row a rule query found: its name, and the first of the rules it breaks.
struct BrokenRow {
    std::string name;
    std::size_t rule = 0;
};

// The first row of a rule query (its name, then a flag for each rule), when it has one.
std::optional<BrokenRow> first_broken(db::Statement query) {
    if (!query.step()) return std::nullopt;
    for (int k = 1; k < query.column_count(); ++k)
        if (query.column_int64(k) != 0) return BrokenRow{text_column(query, 0), static_cast<std::size_t>(k - 1)};
    return std::nullopt;
}

// A large table's rows in ranges of rowids, each read by a connection of its own to the
// backup's file: a table's CHECK rules can cost more than the copy of its rows (the lines'
// rules on their amount texts do), and the parts go on beside each other.
struct RowidParts {
    std::string file;
    std::vector<std::pair<int64_t, int64_t>> ranges;
};

constexpr int64_t kRowsPerRulePart = 65536;
constexpr int64_t kRuleParts = 3;

std::optional<RowidParts> rowid_parts(db::Connection& conn, std::string_view schema, const std::string& source) {
    const char* file = sqlite3_db_filename(conn.raw(), std::string(schema).c_str());
    if (!file || !*file) return std::nullopt;
    int64_t first = 0, last = 0;
    try {
        auto range = conn.prepare("SELECT min(rowid), max(rowid) FROM " + source);
        if (!range.step() || range.is_null(0)) return std::nullopt;
        first = range.column_int64(0);
        last = range.column_int64(1);
    } catch (const db::DbError&) {
        return std::nullopt;  // a table without rowids is read whole
    }
    if (last - first < kRowsPerRulePart) return std::nullopt;
    RowidParts parts{file, {}};
    const int64_t step = (last - first) / kRuleParts + 1;
    for (int64_t from = first; from <= last; from += step)
        parts.ranges.emplace_back(from, std::min(last, from + step - 1));
    return parts;
}

// The first broken row of the parts, in rowid order; `sql` reads one range (?1, ?2) of the
// table in the backup opened as "main".
std::optional<BrokenRow> first_broken_in_parts(const RowidParts& parts, const std::string& sql) {
    std::vector<std::future<std::optional<BrokenRow>>> reads;
    for (const auto& [from, to] : parts.ranges)
        reads.push_back(std::async(std::launch::async, [&parts, &sql, from = from, to = to] {
            db::Connection backup(backup_database_uri(parts.file), db::Connection::Open::existing);
            sqlite3_db_config(backup.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
            sqlite3_db_config(backup.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
            auto query = backup.prepare(sql);
            query.bind_all(from, to);
            return first_broken(std::move(query));
        }));
    std::optional<BrokenRow> found;
    for (auto& read : reads) {
        std::optional<BrokenRow> part = read.get();
        if (!found) found = std::move(part);
    }
    return found;
}

// The first backup row that a live table's NOT NULL or CHECK rules refuse, over the columns
// the restore copies; a rule that reads a column the backup lacks is left to the copy.
std::optional<std::string> broken_table_rule(db::Connection& conn, std::string_view schema, const std::string& table,
                                             const std::set<std::string>& present) {
    const std::string source = std::string(schema) + "." + sql_quoted_name(table);
    std::vector<std::pair<std::string, std::string>> rules;  // (the refusal's words, the condition that breaks it)
    auto info = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') WHERE \"notnull\"");
    info.bind(1, table);
    while (info.step())
        if (present.contains(info.column_text(0)))
            rules.emplace_back("NOT NULL constraint failed: " + table + "." + info.column_text(0),
                               sql_quoted_name(info.column_text(0)) + " IS NULL");
    auto create = conn.prepare("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
    create.bind(1, table);
    if (create.step() && !create.is_null(0))
        for (const std::string& check : check_rules(create.column_text(0))) {
            const std::string broken = "NOT (" + check + ")";
            try {
                conn.prepare("SELECT 1 FROM " + source + " WHERE " + broken + " LIMIT 0");
            } catch (const db::DbError&) {
                continue;
            }
            rules.emplace_back("CHECK constraint failed: " + check, broken);
        }
    if (rules.empty()) return std::nullopt;
    std::string flags, any;
    for (const auto& [words, broken] : rules) {
        flags += ", coalesce(" + broken + ", 0)";
        any += (any.empty() ? "" : " OR ") + ("(" + broken + ")");
    }
    const std::string select = "SELECT " + row_name_column(present) + flags + " FROM ";
    std::optional<BrokenRow> found;
    if (const std::optional<RowidParts> parts = rowid_parts(conn, schema, source))
        found = first_broken_in_parts(*parts, select + "main." + sql_quoted_name(table) +
                                                  " WHERE rowid BETWEEN ?1 AND ?2 AND (" + any + ") ORDER BY rowid LIMIT 1");
    else
        found = first_broken(conn.prepare(select + source + " WHERE " + any + " LIMIT 1"));
    if (!found) return std::nullopt;
    return "backup " + table + " row " + found->name + " breaks the ledger's rules: " + rules[found->rule].first;
}

// The places the money of the backup's books may be kept at, from their policies' scales.
std::uint32_t backup_money_places(db::Connection& conn, std::string_view schema,
                                  const std::set<std::string>& backup_tables) {
    if (!copied_columns(conn, schema, "book_policies", backup_tables).contains("scale")) return book_money_places({});
    auto largest = conn.prepare("SELECT max(scale) FROM " + std::string(schema) +
                                ".book_policies WHERE typeof(scale) = 'integer'");
    std::optional<std::int64_t> scale;
    if (largest.step() && !largest.is_null(0)) scale = largest.column_int64(0);
    return book_money_places(scale);
}

// The first backup value of a ruled column that the API would not have written.
std::optional<std::string> broken_column_rule(db::Connection& conn, std::string_view schema, const std::string& table,
                                              const std::set<std::string>& present, std::uint32_t money_places) {
    const TableRowRules* rules = row_rules_of(table);
    if (!rules) return std::nullopt;
    std::vector<const ColumnRule*> read;
    std::string columns;
    for (const ColumnRule& rule : rules->columns)
        if (present.contains(std::string(rule.column))) {
            read.push_back(&rule);
            columns += ", " + sql_quoted_name(rule.column);
        }
    if (read.empty()) return std::nullopt;
    auto rows = conn.prepare("SELECT " + row_name_column(present) + columns + " FROM " + std::string(schema) + "." +
                             sql_quoted_name(table));
    while (rows.step())
        for (std::size_t k = 0; k < read.size(); ++k) {
            const int column = static_cast<int>(k) + 1;
            // Copied into a column of text, a number becomes its text.
            StoredCell cell;
            if (!rows.is_null(column)) cell = {StoredCell::Type::text, *rows.column_text_view(column)};
            if (auto problem = column_problem(*read[k], cell, money_places))
                return "backup " + LedgerFault{table, text_column(rows, 0), std::move(*problem)}.text();
        }
    return std::nullopt;
}

// The rows of the restored tables under the live tables' own rules and the columns' rules,
// before anything is copied.
std::optional<std::string> broken_row(db::Connection& conn, std::string_view schema,
                                      const std::set<std::string>& backup_tables) {
    const std::uint32_t money_places = backup_money_places(conn, schema, backup_tables);
    for (std::string_view name : restored_book_tables()) {
        const std::string table(name);
        const std::set<std::string> present = copied_columns(conn, schema, table, backup_tables);
        if (present.empty()) continue;
        // The column's own rule first: it names the column where a CHECK rule quotes itself.
        if (auto problem = broken_column_rule(conn, schema, table, present, money_places)) return problem;
        if (auto problem = broken_table_rule(conn, schema, table, present)) return problem;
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
                if (auto problem = column_problem(journal_rule("journal_entries", name), stored_cell(rows, column),
                                                  kNoDocumentMoney))
                    return LedgerFault{"journal_entries", id, std::move(*problem)};
            entry.start(id, text_column(rows, 1));
        }
        if (rows.is_null(4)) continue;  // an entry without lines
        Decimal amounts[4];
        for (int k = 0; k < 5; ++k) {
            if (rows.is_null(6 + k)) continue;
            const StoredCell cell = stored_cell(rows, 6 + k);
            if (auto problem =
                    column_problem(journal_rule("journal_lines", kLineAmountColumns[k]), cell, kNoDocumentMoney))
                return LedgerFault{"journal_lines", rows.column_text(4), std::move(*problem)};
            if (k < 4) amounts[k] = *Decimal::parse(cell.text);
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
        if (auto problem = broken_row(conn, schema, backup_tables)) return problem;
        if (auto problem = missing_reference(conn, schema, backup_tables)) return problem;
        if (backup_tables.contains("journal_entries") && backup_tables.contains("journal_lines"))
            if (auto fault = first_journal_fault(conn, schema, std::nullopt)) return "backup " + fault->text();
    } catch (const db::DbError& e) {
        return std::string("backup database cannot be read: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace corvane
