/*
 * Checks the guard that lets a request go on only when its book id is in the database. The test
 * fills a fresh database with one active and one archived book, then compares the outcome text of
 * the guard for ids that differ in case or by a leading space. Status plays no part here, so
 * refusing archived books is left to the callers.
 */
#include "routes/native_v1/books/book_service.h"

#include <gtest/gtest.h>

#include "routes/native_v1/request_frame/frame_fixture.h"

namespace corvane {
namespace {

TEST(EnsureBookExists, MatchesTheIdExactlyAndLetsArchivedBooksPass) {
    testing::FrameDatabase db;
    db.conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('book-a', 'c1', 'A', 'Active', 'active', 't', 't'),
               ('book-b', 'c1', 'B', 'Archived', 'archived', 't', 't');)");
    const std::pair<const char*, const char*> cases[] = {
        {"book-a", "ok"},
        {"book-b", "ok"},
        {"BOOK-A", "404 BOOK_NOT_FOUND: book not found"},
        {" book-a", "404 BOOK_NOT_FOUND: book not found"},
        {"", "404 BOOK_NOT_FOUND: book not found"},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(testing::outcome([&] { ensure_book_exists(*db.conn, id); }), expected) << "'" << id << "'";
}

}  // namespace
}  // namespace corvane
