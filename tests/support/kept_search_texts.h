#pragma once

// Kept document search texts in list tests: texts kept for some documents and not others,
// and changes made after a text was kept, which must make the list read the document again.

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "support/random_picks.h"

namespace corvane::testing {

// Keeps the texts of the documents of books "b1" and "b2" that have none (each book now and
// then), as the writers leave them, then forgets a quarter of all kept texts, as for
// documents written before texts were kept.
inline void keep_some_document_texts(db::Connection& conn, std::mt19937& rng,
                                     const std::function<void(const std::string& book)>& keep_missing) {
    for (const std::string book : {"b1", "b2"})
        if (chance(rng, 70)) keep_missing(book);
    std::vector<std::string> kept;
    for (auto select = conn.prepare("SELECT document_id FROM document_search_texts ORDER BY 1"); select.step();)
        kept.push_back(select.column_text(0));
    for (const std::string& id : kept)
        if (chance(rng, 25)) conn.prepare("DELETE FROM document_search_texts WHERE document_id = ?1").bind_all(id).run();
}

// The changes change_document_after_keeping makes, and a search term each one touches.
inline constexpr const char* kDocumentChangeTerms[] = {"changed later", "renamed later", "line later", "att-2",
                                                       "att-1"};

// Something the completed document `id` of `table` shows changes after its text was kept:
// its row, its party, a stored line of its entry, or a document link added or removed.
inline void change_document_after_keeping(db::Connection& conn, int change, std::string_view table,
                                          std::string_view party_table, std::string_view party_column,
                                          const std::string& id) {
    const std::string from = " FROM " + std::string(table) + " WHERE id = '" + id + "')";
    const std::string document = "(SELECT id" + from;
    const std::string entry = "(SELECT journal_entry_id" + from;
    const std::string party = "(SELECT " + std::string(party_column) + from;
    switch (change) {
        case 0:
            conn.exec("UPDATE " + std::string(table) + " SET description = 'Changed Later' WHERE id IN " + document);
            break;
        case 1:
            conn.exec("UPDATE " + std::string(party_table) + " SET name = 'Renamed Later' WHERE id IN " + party);
            break;
        case 2:
            conn.exec("UPDATE document_source_lines SET description = 'Line Later' WHERE journal_entry_id IN " + entry);
            break;
        case 3:
            conn.exec("INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at) "
                      "SELECT '" + crypto::uuid_v4() + "', book_id, id, 'att-2', 's', 't' FROM journal_entries "
                      "WHERE id IN " + entry);
            break;
        default:
            conn.exec("DELETE FROM document_links WHERE entry_id IN " + entry);
            break;
    }
}

// One of those changes, at random.
inline void change_document_after_keeping(db::Connection& conn, std::mt19937& rng, std::string_view table,
                                          std::string_view party_table, std::string_view party_column,
                                          const std::string& id) {
    change_document_after_keeping(conn, std::uniform_int_distribution<int>(0, 4)(rng), table, party_table,
                                  party_column, id);
}

}  // namespace corvane::testing
