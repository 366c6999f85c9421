#pragma once
// Which of the tables a backup restores or a book bundle carries hold no row of a book: a
// table that the whole-book fixture leaves empty is a table its round trips do not prove.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "routes/backups/backup_server.h"
#include "routes/backups/restore_apply.h"
#include "routes/book_bundles/bundle_document.h"

namespace corvane::testing {

inline std::vector<std::string> tables_without_rows_of(const std::string& db_path, const std::string& book_id,
                                                       const std::string& approver_principal) {
    std::set<std::string> tables;
    for (std::string_view table : restored_book_tables()) tables.emplace(table);
    for (std::string_view table : kBookBundleTables) tables.emplace(table);
    std::vector<std::string> empty;
    for (const std::string& table : tables) {
        std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE book_id = '" + book_id + "'";
        if (table == "books") sql = "SELECT COUNT(*) FROM books WHERE id = '" + book_id + "'";
        if (table == "journal_lines")
            sql = "SELECT COUNT(*) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = '" +
                  book_id + "'";
        if (table == "approval_events")
            sql = "SELECT COUNT(*) FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id "
                  "WHERE r.book_id = '" + book_id + "'";
        // Grants belong to principals, not to books.
        if (table == "approval_grants")
            sql = "SELECT COUNT(*) FROM approval_grants WHERE principal_id = '" + approver_principal + "'";
        const std::string count = sqlite_shell(db_path, sql);
        if (count == "0") empty.push_back(table);
        else if (count.find_first_not_of("0123456789") != std::string::npos || count.empty())
            empty.push_back(table + " (" + count + ")");
    }
    return empty;
}

}  // namespace corvane::testing
