#pragma once
// The rows of one book in the tables a backup restores or a book bundle carries, read with
// the sqlite3 shell: which tables hold none (a table the whole-book fixture leaves empty is a
// table its round trips do not prove), and what they hold, to compare after a round trip.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "routes/backups/backup_server.h"
#include "routes/backups/restore_apply.h"
#include "routes/book_bundles/bundle_document.h"
#include "state/derived_table_check.h"

namespace corvane::testing {

// Whose rows to read: the book, and the approver whose grants its approvals used (grants
// belong to principals, not to books).
struct BookRowsOf {
    std::string book_id;
    std::string approver_principal;
};

inline std::set<std::string> book_tables() {
    std::set<std::string> tables;
    for (std::string_view table : restored_book_tables()) tables.emplace(table);
    for (std::string_view table : kBookBundleTables) tables.emplace(table);
    return tables;
}

// The query of the table's rows of the book.
inline std::string book_rows_query(const std::string& table, const BookRowsOf& of) {
    if (table == "books") return "SELECT * FROM books WHERE id = '" + of.book_id + "'";
    if (table == "companies")
        return "SELECT c.* FROM companies c JOIN books b ON b.company_id = c.id WHERE b.id = '" + of.book_id + "'";
    if (table == "journal_lines")
        return "SELECT l.* FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = '" +
               of.book_id + "'";
    if (table == "approval_events")
        return "SELECT e.* FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id "
               "WHERE r.book_id = '" +
               of.book_id + "'";
    if (table == "approval_grants")
        return "SELECT * FROM approval_grants WHERE principal_id = '" + of.approver_principal + "'";
    return "SELECT * FROM " + table + " WHERE book_id = '" + of.book_id + "'";
}

// Table -> its rows of the book as the shell lists them, in byte order, and the book's
// company (which a restore takes from the backup too); one shell reads them all.
using BookRows = std::map<std::string, std::vector<std::string>>;
inline BookRows book_rows(const std::string& db_path, const BookRowsOf& of) {
    std::set<std::string> tables = book_tables();
    tables.insert("companies");
    std::string script;
    for (const std::string& table : tables) script += "SELECT '#" + table + "'; " + book_rows_query(table, of) + "; ";
    BookRows rows;
    std::vector<std::string>* current = nullptr;
    std::istringstream lines(sqlite_shell(db_path, script));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#')
            current = &rows[line.substr(1)];
        else if (current)
            current->push_back(line);
        else
            ADD_FAILURE() << db_path << ": " << line;
    }
    for (auto& [table, table_rows] : rows) std::sort(table_rows.begin(), table_rows.end());
    return rows;
}

// The rows with `pattern` replaced by `by`, in byte order again.
inline BookRows replaced(BookRows rows, const std::regex& pattern, const std::string& by) {
    for (auto& [table, table_rows] : rows) {
        for (std::string& row : table_rows) row = std::regex_replace(row, pattern, by);
        std::sort(table_rows.begin(), table_rows.end());
    }
    return rows;
}

// The rows with the evidence folder their files lie in replaced: each installation keeps
// its evidence in a folder of its own.
inline BookRows without_evidence_folders(BookRows rows) {
    static const std::regex evidence_folder(R"(file://[^|]*/evidence/)");
    return replaced(std::move(rows), evidence_folder, "file://<evidence>/");
}

// The rows with every identifier and evidence folder replaced: an import gives each row a
// new id.
inline BookRows without_identifiers(BookRows rows) {
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    return without_evidence_folders(replaced(std::move(rows), uuid, "<id>"));
}

inline std::vector<std::string> tables_without_rows_of(const std::string& db_path, const BookRowsOf& of) {
    const BookRows rows = book_rows(db_path, of);
    std::vector<std::string> empty;
    for (const std::string& table : book_tables())
        if (const auto found = rows.find(table); found == rows.end() || found->second.empty()) empty.push_back(table);
    return empty;
}

// Each table's rows as before; a difference names the table and the first rows that differ.
inline void expect_same_book_rows(const BookRows& before, const BookRows& after, const std::string& where) {
    for (const auto& [table, rows] : before) {
        const auto found = after.find(table);
        const std::vector<std::string> now = found == after.end() ? std::vector<std::string>{} : found->second;
        if (now == rows) continue;
        std::vector<std::string> gone, added;
        std::set_difference(rows.begin(), rows.end(), now.begin(), now.end(), std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), rows.begin(), rows.end(), std::back_inserter(added));
        ADD_FAILURE() << where << ": " << table << " holds " << now.size() << " rows of the book, " << rows.size()
                      << " before; first gone: " << (gone.empty() ? "none" : gone.front())
                      << "; first new: " << (added.empty() ? "none" : added.front());
    }
}

// A preview's verdict (its `verdict` member) is the action's: true exactly when the action
// answers `accepted`. Here both must accept; the action's answer is returned.
inline nlohmann::json expect_preview_gives_the_verdict(const ClientResponse& previewed, const std::string& verdict,
                                                       const ClientResponse& acted, int accepted,
                                                       const std::string& where) {
    EXPECT_EQ(previewed.status, 200) << where << ": " << previewed.body;
    const nlohmann::json preview = nlohmann::json::parse(previewed.body, nullptr, false);
    EXPECT_EQ(preview.value(verdict, false), acted.status == accepted)
        << where << ": the preview said " << previewed.body << " and the action answered " << acted.status << " "
        << acted.body;
    EXPECT_EQ(preview.value(verdict, false), true)
        << where << ": " << preview.value("validation_error", nlohmann::json());
    EXPECT_EQ(preview.value("validation_error", nlohmann::json()), nullptr) << where;
    EXPECT_EQ(acted.status, accepted) << where << ": " << acted.body;
    return acted.status == accepted ? nlohmann::json::parse(acted.body) : nlohmann::json();
}

// The tables the service keeps for speed agree with the rows a round trip brought in.
inline void expect_kept_tables_agree(const std::string& db_path, const std::string& where) {
    db::Connection conn(db_path, db::Connection::Open::existing);
    conn.exec("PRAGMA busy_timeout = 5000");
    for (const DerivedTableCheck& check : derived_table_checks())
        EXPECT_TRUE(check.disagreements(conn).empty()) << where << ": kept table " << check.table << " disagrees";
}

}  // namespace corvane::testing
