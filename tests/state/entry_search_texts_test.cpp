#include "state/entry_search_texts.h"

#include <gtest/gtest.h>

#include "state/database_fixture.h"

namespace corvane {
namespace entry_search_texts_test {

using testing::DatabaseTest;

class EntrySearchTextsStart : public DatabaseTest {};

// Texts kept while one of the forgetting triggers was gone may be stale: a start that finds
// it missing forgets every text and puts the trigger back.
TEST_F(EntrySearchTextsStart, AMissingTriggerEmptiesTheTextsAndComesBack) {
    start();
    {
        auto conn = open();
        conn->exec(R"(
            INSERT INTO journal_entry_search_texts (entry_id, book_id, search_text) VALUES ('e1', 'b1', 'old text');
            DROP TRIGGER trg_entry_search_texts_line_au;)");
    }
    start();
    auto conn = open();
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM journal_entry_search_texts"), 0);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_entry_search_texts_line_au'"), 1);

    // A start with everything in place leaves the texts alone.
    conn->exec("INSERT INTO journal_entry_search_texts (entry_id, book_id, search_text) VALUES ('e1', 'b1', 'kept')");
    conn.reset();
    start();
    EXPECT_EQ(open()->query_text("SELECT search_text FROM journal_entry_search_texts"), "kept");
}

}  // namespace entry_search_texts_test
}  // namespace corvane
