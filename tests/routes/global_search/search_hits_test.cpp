// The ranked index query against the plain statement it must agree with, over index rows
// made to tie or nearly tie on every key: titles equal but for ASCII case or beginning with
// the text, LIKE's special characters, non-ASCII letters, equal relevance with equal or
// different recency, and rows of another book; and the broad path's ordering against the
// same statement over a few thousand generated rows.
#include "routes/global_search/search_hits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "routes/global_search/search_broad_hits.h"
#include "routes/global_search/search_match_query.h"
#include "routes/global_search/search_relevance.h"
#include "state/database_fixture.h"
#include "state/search_index.h"
#include "text/ascii.h"

namespace corvane {
namespace {

using testing::DatabaseTest;

class SearchHitsTest : public DatabaseTest {
protected:
    // The relevance computed for the text's match equals SQLite's own bm25, to the last bit;
    // SQLite's figures, by rowid.
    std::vector<std::pair<int64_t, double>> expect_relevance_is_bm25(const std::string& text) {
        const std::string match = *build_global_search_match_query(text);
        auto bm25 = conn->prepare("SELECT rowid, bm25(global_search_index_fts, 10.0, 1.0) FROM global_search_index_fts "
                                  "WHERE global_search_index_fts MATCH ?1 ORDER BY rowid");
        bm25.bind(1, match);
        std::vector<std::pair<int64_t, double>> expected, computed;
        while (bm25.step()) expected.emplace_back(bm25.column_int64(0), bm25.column_double(1));
        for (const SearchRelevance& row : search_relevance(*conn, match)) computed.emplace_back(row.rowid, row.relevance);
        EXPECT_EQ(computed, expected) << text;
        return expected;
    }

    void SetUp() override {
        start();
        conn = open();
        // id, scope, book, title, keywords, sort_timestamp, updated_at
        conn->exec(R"(
            INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords,
                                             sort_timestamp, updated_at) VALUES
            ('company:x1', 'workspace', NULL, 'company', 'x1', 'HARBOUR MEADOW', 'harbour', NULL, '2024-01-01T00:00:00.000Z'),
            ('book:b1', 'workspace', 'b1', 'book', 'b1', 'MAIN · Harbour Meadow Ledger', 'MAIN', NULL, '2024-01-01T00:00:00.000Z'),
            ('customer:a', 'book', 'b1', 'customer', 'a', 'harbour meadow', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:b', 'book', 'b1', 'customer', 'b', 'Harbour Meadow Ltd', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:c', 'book', 'b1', 'customer', 'c', 'Harbour meadowsweet', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:d', 'book', 'b1', 'customer', 'd', 'Harbour  Meadow', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:e', 'book', 'b1', 'customer', 'e', 'C-2 · Other', 'harbour meadow', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:f', 'book', 'b1', 'customer', 'f', 'C-9 · Harbour Meadow', 'x', '2024-03-01', '2024-01-01T00:00:00.000Z'),
            ('customer:g', 'book', 'b1', 'customer', 'g', 'C-9 · Harbour Meadow', 'x', NULL, '2024-05-01T00:00:00.000Z'),
            ('customer:i', 'book', 'b1', 'customer', 'i', 'C-9 · Harbour Meadow', 'x', '2024-02-01', '2024-01-01T00:00:00.000Z'),
            ('customer:h', 'book', 'b1', 'customer', 'h', 'C-9 · Harbour Meadow', 'x', '2024-02-01', '2024-09-01T00:00:00.000Z'),
            ('customer:j', 'book', 'b1', 'customer', 'j', '50% Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:k', 'book', 'b1', 'customer', 'k', '500 Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:l', 'book', 'b1', 'customer', 'l', '50_ Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:m', 'book', 'b1', 'customer', 'm', '50a Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:n', 'book', 'b1', 'customer', 'n', 'A\B Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:o', 'book', 'b1', 'customer', 'o', 'ÉCLAIR Harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:p', 'book', 'b1', 'customer', 'p', 'éclair harbour', '', '2024-01-01', '2024-01-01T00:00:00.000Z'),
            ('customer:z', 'book', 'b2', 'customer', 'z', 'harbour meadow', '', '2024-12-01', '2024-12-01T00:00:00.000Z');)");
    }

    // The ordering as first written: the title lower-cased for both title ranks, every key of
    // every matching row, relevance always.
    std::vector<std::string> plain_hits(const std::string& text, const std::optional<std::string>& book_id,
                                        std::uint64_t limit) {
        auto select = conn->prepare(
            std::string("SELECT idx.entity_type || ':' || idx.entity_id FROM global_search_index_fts "
                        "JOIN global_search_index AS idx ON idx.rowid = global_search_index_fts.rowid "
                        "WHERE global_search_index_fts MATCH ?") +
            (book_id ? " AND (idx.scope_type = 'workspace' OR idx.book_id = ?)" : " AND idx.scope_type = 'workspace'") +
            " ORDER BY CASE WHEN LOWER(idx.title) = ? THEN 0 WHEN LOWER(idx.title) LIKE ? ESCAPE '\\' THEN 1 ELSE 2 END, "
            "CASE WHEN idx.scope_type = 'book' THEN 0 ELSE 1 END, bm25(global_search_index_fts, 10.0, 1.0), "
            "COALESCE(idx.sort_timestamp, idx.updated_at) DESC, idx.id LIMIT ?");
        const std::string lowered = ascii_lower(text);
        int parameter = 0;
        select.bind(++parameter, *build_global_search_match_query(text));
        if (book_id) select.bind(++parameter, *book_id);
        select.bind(++parameter, lowered);
        select.bind(++parameter, search_title_prefix_pattern(lowered));
        select.bind(++parameter, static_cast<int64_t>(search_fetch_limit(limit)));
        std::vector<std::string> hits;
        while (select.step()) hits.push_back(select.column_text(0));
        return hits;
    }

    std::vector<std::string> hits(const std::string& text, const std::optional<std::string>& book_id,
                                  std::uint64_t limit) {
        std::vector<std::string> keys;
        for (const GlobalSearchHit& hit :
             query_global_search_hits(*conn, text, *build_global_search_match_query(text), book_id, limit)) {
            keys.push_back(hit.entity_type + ":" + hit.entity_id);
        }
        return keys;
    }

    // The broad path's hits; `read_one_by_one` 0 walks every group along the book's rows.
    std::vector<std::string> broad_hits(const std::string& text, const std::string& book_id, std::uint64_t limit,
                                        std::size_t read_one_by_one) {
        std::vector<std::string> keys;
        for (const GlobalSearchHit& hit : query_broad_search_hits(*conn, text, *build_global_search_match_query(text),
                                                                  book_id, limit, read_one_by_one)) {
            keys.push_back(hit.entity_type + ":" + hit.entity_id);
        }
        return keys;
    }

    // Every path against the plain ordering for each text, with and without the book.
    void expect_every_path_agrees(const std::vector<std::string>& texts, const std::string& book_id) {
        for (const std::string& text : texts) {
            for (const std::uint64_t limit : {1u, 2u, 12u, 20u}) {
                const std::vector<std::string> plain = plain_hits(text, book_id, limit);
                const std::string where = "text " + text + ", limit " + std::to_string(limit);
                EXPECT_EQ(hits(text, book_id, limit), plain) << where;
                EXPECT_EQ(hits(text, std::nullopt, limit), plain_hits(text, std::nullopt, limit)) << where;
                for (const std::size_t read_one_by_one : {std::size_t{0}, std::size_t{3}, kSearchRowsReadOneByOne})
                    EXPECT_EQ(broad_hits(text, book_id, limit, read_one_by_one), plain)
                        << where << ", rows read one by one up to " << read_one_by_one;
            }
        }
    }

    // Every row's packed token count is its size row (x'FFFF' for a longer one), and no
    // other slot holds anything.
    void expect_token_counts_kept(const std::string& where) {
        std::map<int64_t, std::string> expected;
        auto sizes = conn->prepare("SELECT id, sz FROM global_search_index_fts_docsize");
        while (sizes.step()) {
            const std::string size = sizes.column_blob(1);
            if (size != std::string(2, '\0')) expected[sizes.column_int64(0)] = size.size() == 2 ? size : "\xFF\xFF";
        }
        std::map<int64_t, std::string> kept;
        auto blocks = conn->prepare("SELECT block, sizes FROM global_search_token_counts");
        while (blocks.step()) {
            const std::string packed = blocks.column_blob(1);
            ASSERT_EQ(packed.size(), kSearchTokenCountBlockBytes) << where;
            for (std::size_t slot = 0; slot < packed.size(); slot += 2)
                if (packed.compare(slot, 2, std::string(2, '\0')) != 0)
                    kept[blocks.column_int64(0) * 256 + static_cast<int64_t>(slot / 2)] = packed.substr(slot, 2);
        }
        EXPECT_GT(expected.size(), 0u) << where;
        EXPECT_EQ(kept, expected) << where;
    }

    std::unique_ptr<db::Connection> conn;
};

TEST_F(SearchHitsTest, AgreesWithThePlainOrderingOnTiesAndNearTies) {
    const std::vector<std::string> texts = {"Harbour Meadow", "harbour", "HARBOUR MEADOW LTD", "Harbour meadow",
                                            "50%",            "50_",     "a\\b",               "éclair harbour",
                                            "ÉCLAIR",         "C-9",     "meadow",             "ledger"};
    for (const std::string& text : texts) {
        for (const std::optional<std::string>& book : {std::optional<std::string>("b1"), std::optional<std::string>()}) {
            for (const std::uint64_t limit : {1u, 2u, 12u}) {
                EXPECT_EQ(hits(text, book, limit), plain_hits(text, book, limit))
                    << "text " << text << ", book " << book.value_or("(none)") << ", limit " << limit;
            }
        }
    }
    expect_every_path_agrees(texts, "b1");
}

// Generated rows: three books and workspace rows, titles and keywords of varied length from a
// small vocabulary (so relevance both varies and ties in large groups), a few recency values,
// titles beginning with a searched text. More rows match than the plain path takes.
TEST_F(SearchHitsTest, BroadSearchesAgreeWithThePlainOrderingOverManyRows) {
    const std::vector<std::string> words = {"harbour", "meadow", "granite", "willow", "Harbours", "copper"};
    const std::vector<std::string> times = {"2024-01-01", "2024-02-01", "2024-02-01T10:00:00.000Z"};
    std::mt19937 random(47);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto insert = conn->prepare(
        "INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, "
        "sort_timestamp, updated_at) VALUES (?1, ?2, ?3, 'customer', ?4, ?5, ?6, ?7, ?8)");
    conn->exec("BEGIN");
    for (int i = 0; i < 3000; ++i) {
        const bool workspace = i % 150 == 0;
        const std::string book = workspace ? "" : std::vector<std::string>{"b1", "b1", "b2", "b3"}[pick(4)];
        std::string title = pick(10) == 0 ? "Harbour Meadow" : words[pick(words.size())];
        for (std::size_t n = pick(3); n > 0; --n) title += " " + words[pick(words.size())];
        std::string keywords;
        for (std::size_t n = pick(4); n > 0; --n) keywords += words[pick(words.size())] + " ";
        const std::string id = "g" + std::to_string(pick(1000000)) + "-" + std::to_string(i);
        insert.reset();
        insert.bind(1, "customer:" + id);
        insert.bind(2, workspace ? "workspace" : "book");
        if (workspace && i % 300 == 0) insert.bind(3, nullptr);
        else insert.bind(3, workspace ? std::string("b1") : book);
        insert.bind(4, id);
        insert.bind(5, title);
        insert.bind(6, keywords);
        if (pick(5) == 0) insert.bind(7, nullptr);
        else insert.bind(7, times[pick(times.size())]);
        insert.bind(8, times[pick(times.size())]);
        insert.run();
    }
    conn->exec("COMMIT");
    const std::vector<std::string> texts = {"harbour",       "Harbour Meadow", "meadow harbour", "harbour meadow g",
                                            "HARBOUR MEADOW", "willow",        "harbours copper"};
    ASSERT_GT(conn->query_int64("SELECT COUNT(*) FROM global_search_index_fts WHERE global_search_index_fts MATCH "
                                "'\"harbour\"*'"),
              512);
    for (const std::string& text : texts) {
        const std::vector<std::pair<int64_t, double>> expected = expect_relevance_is_bm25(text);
        std::set<double> distinct;
        for (const auto& row : expected) distinct.insert(row.second);
        EXPECT_GT(distinct.size(), 5u) << text;
    }
    expect_every_path_agrees(texts, "b1");
    expect_every_path_agrees({"harbour meadow"}, "b3");
    expect_every_path_agrees({"harbour"}, "no such book");
}

TEST_F(SearchHitsTest, OrdersTitleRanksScopeAndRecencyAndLeavesOtherBooksOut) {
    const std::vector<std::string> found = hits("Harbour Meadow", "b1", 12);
    ASSERT_GE(found.size(), 5u);
    // Exact title in another case: the book's row, then the workspace's; then titles that
    // begin with the text (two blanks do not).
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 2),
              (std::vector<std::string>{"customer:a", "company:x1"}));
    EXPECT_EQ(std::set<std::string>(found.begin() + 2, found.begin() + 4),
              (std::set<std::string>{"customer:b", "customer:c"}));
    const auto at = [&](const std::string& key) { return std::find(found.begin(), found.end(), key) - found.begin(); };
    // Equal relevance: the latest first (a missing sort time falls back to the update time),
    // and equal recency by key.
    EXPECT_LT(at("customer:g"), at("customer:f"));
    EXPECT_LT(at("customer:f"), at("customer:h"));
    EXPECT_LT(at("customer:h"), at("customer:i"));
    EXPECT_EQ(at("customer:z"), static_cast<std::ptrdiff_t>(found.size()));

    // "%" and "_" are literal in the title rank.
    EXPECT_EQ(hits("50%", "b1", 1).front(), "customer:j");
    EXPECT_EQ(hits("50_", "b1", 1).front(), "customer:l");
    // Only ASCII letters are folded: "ÉCLAIR" is not "éclair".
    EXPECT_EQ(hits("éclair harbour", "b1", 1).front(), "customer:p");
}

// A file written before the broad path's two indexes gets them at its next start (the broad
// path names them), and its recency walk needs no sort of the book's every row.
TEST_F(SearchHitsTest, AnOlderFileGetsTheSearchOrderIndexesAtItsNextStart) {
    conn->exec("DROP INDEX idx_global_search_index_title; DROP INDEX idx_global_search_index_recency;");
    start();
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                "('idx_global_search_index_title', 'idx_global_search_index_recency')"),
              2);
    const auto plan = [&](const std::string& sql) {
        std::string steps;
        auto explain = conn->prepare("EXPLAIN QUERY PLAN " + sql);
        while (explain.step()) steps += explain.column_text(3) + ";";
        return steps;
    };
    const std::string walk = plan("SELECT rowid FROM global_search_index INDEXED BY idx_global_search_index_recency "
                                  "WHERE scope_type = 'book' AND book_id = ?1 "
                                  "ORDER BY COALESCE(sort_timestamp, updated_at) DESC, id");
    EXPECT_NE(walk.find("USING INDEX idx_global_search_index_recency"), std::string::npos) << walk;
    EXPECT_EQ(walk.find("TEMP B-TREE"), std::string::npos) << walk;
    EXPECT_EQ(broad_hits("Harbour Meadow", "b1", 12, 0), plain_hits("Harbour Meadow", "b1", 12));
}

// The packed token counts the broad path reads instead of the size rows, through every kind
// of write, a block boundary, rows too long for two bytes, the rebuild and an older file's
// start; and the relevance read from them equal to bm25's.
TEST_F(SearchHitsTest, KeepsEachRowsTokenCountThroughEveryWrite) {
    expect_token_counts_kept("the fixture");
    auto insert = conn->prepare(
        "INSERT INTO global_search_index (id, scope_type, book_id, entity_type, entity_id, title, keywords, "
        "sort_timestamp, updated_at) VALUES (?1, 'book', 'b1', 'customer', ?1, ?2, ?3, NULL, '2024-01-01') "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, keywords = excluded.keywords");
    const auto put = [&](const std::string& id, const std::string& title, const std::string& keywords) {
        insert.reset();
        insert.bind(1, id);
        insert.bind(2, title);
        insert.bind(3, keywords);
        insert.run();
    };
    std::string long_keywords;
    for (int i = 0; i < 130; ++i) long_keywords += "harbour ";
    conn->exec("BEGIN");
    for (int i = 0; i < 600; ++i)
        put("r" + std::to_string(i), "Harbour " + std::to_string(i), i % 7 == 0 ? "meadow meadow" : "x");
    put("long", "Harbour Meadow", long_keywords);
    // Companies' rows come through their own triggers and are the ones the rebuild derives.
    for (int i = 0; i < 300; ++i)
        conn->exec("INSERT INTO companies (id, name, legal_name, created_at, updated_at) VALUES ('co" + std::to_string(i) +
                   "', 'Harbour Company " + std::to_string(i) + "', " + (i % 3 == 0 ? "'" + long_keywords + "'" : "NULL") +
                   ", 't', 't')");
    conn->exec("COMMIT");
    expect_token_counts_kept("inserts over three blocks");

    put("r5", "Harbour Meadow Granite Willow", "a b c d e");  // an update through the upsert
    put("r6", "Harbour", long_keywords + long_keywords);       // grows past one byte
    put("long", "Harbour Meadow", "short");                    // shrinks back into it
    conn->exec("UPDATE global_search_index SET keywords = 'one two three' WHERE id = 'r7'");
    conn->exec("DELETE FROM global_search_index WHERE id IN ('r8', 'r300', 'customer:a')");
    expect_token_counts_kept("updates and deletes");

    expect_relevance_is_bm25("harbour");
    expect_relevance_is_bm25("harbour meadow");

    conn->exec("UPDATE companies SET legal_name = 'Meadow Holdings' WHERE id = 'co1'");
    conn->exec("DELETE FROM companies WHERE id = 'co2'");
    expect_token_counts_kept("writes through a source table's triggers");
    rebuild_global_search_index(*conn, "2024-06-01T00:00:00.000Z");
    expect_token_counts_kept("the rebuild");
    expect_relevance_is_bm25("harbour meadow");

    // A file of the builds whose full-text sync triggers kept the counts themselves gets
    // the sync triggers back as they always read, and counting triggers of its own.
    conn->exec(R"(
        DROP TABLE global_search_token_counts;
        DROP TRIGGER trg_global_search_token_counts_ai;
        DROP TRIGGER trg_global_search_token_counts_ad;
        DROP TRIGGER trg_global_search_token_counts_au;
        CREATE TABLE global_search_token_counts (block INTEGER PRIMARY KEY, sizes BLOB NOT NULL);
        DROP TRIGGER trg_global_search_index_ai;
        CREATE TRIGGER trg_global_search_index_ai AFTER INSERT ON global_search_index BEGIN
            INSERT INTO global_search_index_fts (rowid, title, keywords) VALUES (new.rowid, new.title, new.keywords);
            INSERT INTO global_search_token_counts (block, sizes) VALUES (new.rowid >> 8, zeroblob(512))
            ON CONFLICT(block) DO NOTHING;
        END;)");
    put("r9", "Harbour late", "");
    put("co5", "Harbour changed", "meadow");
    start();
    expect_token_counts_kept("an older file's start");
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_global_search_index_a_' "
                                "AND instr(sql, 'global_search_token_counts') > 0"),
              0);
    put("r10", "Harbour later", "meadow");
    expect_token_counts_kept("a write after that start");
    expect_relevance_is_bm25("harbour");
    // A plain client that drops the service's own table and triggers can still write the
    // index; the next start counts again.
    conn->exec(R"(
        DROP TABLE global_search_token_counts;
        DROP TRIGGER trg_global_search_token_counts_ai;
        DROP TRIGGER trg_global_search_token_counts_ad;
        DROP TRIGGER trg_global_search_token_counts_au;)");
    put("r11", "Harbour latest", "");
    put("r10", "Harbour later still", "meadow");
    start();
    put("r12", "Harbour newest", "");
    put("r11", "Harbour latest renamed", "meadow willow");
    expect_token_counts_kept("a start after the counts were dropped");

    // A slot that lost its count sends the row to its size row.
    conn->exec("UPDATE global_search_token_counts SET sizes = zeroblob(512) WHERE block = 1");
    expect_relevance_is_bm25("harbour");
    conn->exec("DELETE FROM global_search_token_counts WHERE block = 0");
    expect_relevance_is_bm25("harbour meadow");
}

}  // namespace
}  // namespace corvane
