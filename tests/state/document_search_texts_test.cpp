#include "state/document_search_texts.h"

#include <gtest/gtest.h>

#include "state/database_fixture.h"

namespace corvane {
namespace document_search_texts_test {

using testing::DatabaseTest;
using testing::object_names;

class DocumentSearchTextsStart : public DatabaseTest {};

// Texts kept by a version whose table had no rowids survive the start that gives it rowids,
// with every index and trigger of a new file, and a later start leaves them alone.
TEST_F(DocumentSearchTextsStart, TextsKeptWithoutRowidsAreCarriedOver) {
    start();
    std::set<std::string> indexes, triggers;
    {
        auto conn = open();
        indexes = object_names(*conn, "index");
        triggers = object_names(*conn, "trigger");
        // The earlier layout: the same table without rowids, with the same indexes. The
        // triggers of other tables that name it stay as they were.
        const std::string table =
            *conn->query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'document_search_texts'");
        const std::string table_indexes = *conn->query_text(
            "SELECT group_concat(sql, '; ') FROM sqlite_master WHERE type = 'index' "
            "AND tbl_name = 'document_search_texts' AND sql IS NOT NULL");
        conn->exec("DROP TABLE document_search_texts; " + table + " WITHOUT ROWID; " + table_indexes + ";");
        conn->exec(R"(
            INSERT INTO document_search_texts VALUES ('b1', 'invoices', 'd1', 'p1', 'e1', 'first text', 41);
            INSERT INTO document_search_texts VALUES ('b1', 'bills', 'd2', NULL, NULL, 'second text', NULL);)");
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the start that carries the texts over" : "a later start");
        start();
        auto conn = open();
        EXPECT_EQ(conn->query_text("SELECT group_concat(document_id || ':' || document_table || ':' || "
                                   "coalesce(party_id, '-') || ':' || coalesce(entry_id, '-') || ':' || search_text || "
                                   "':' || coalesce(text_digest, '-'), ' | ') FROM "
                                   "(SELECT * FROM document_search_texts ORDER BY document_id)"),
                  "d1:invoices:p1:e1:first text:41 | d2:bills:-:-:second text:-");
        EXPECT_EQ(conn->query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'document_search_texts' "
                                    "AND sql LIKE '%WITHOUT ROWID%'"),
                  0);
        EXPECT_EQ(object_names(*conn, "index"), indexes);
        EXPECT_EQ(object_names(*conn, "trigger"), triggers);
        EXPECT_EQ(object_names(*conn, "table").count("document_search_texts_carried"), 0u);
    }
}

}  // namespace document_search_texts_test
}  // namespace corvane
