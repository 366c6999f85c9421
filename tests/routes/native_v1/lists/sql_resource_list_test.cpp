/*
 * Runs a paginated SQL list against an in-memory SQLite table and checks that every way of paging,
 * filtering and searching picks the same rows in the same order. The fixture inserts rows, asks
 * for a page as JSON, and feeds next_cursor back in until has_more is false. Paged chains are
 * compared with a listing whose limit holds all rows, so the reference order involves no cursor.
 * Later tests leave the list and run the SQL text helpers on a bare connection, comparing what
 * SQLite computes with what the C++ text and decimal rules give for the same input.
 */
#include "routes/native_v1/lists/sql_resource_list.h"

#include <gtest/gtest.h>

#include <set>

#include <unicode/unistr.h>

#include "decimal/decimal.h"
#include "text/unicode.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::raises_validation;
using Kind = SqlResourceFieldKind;

// Stands for SQL NULL in the optional columns, as distinct from the empty string; several tests
// need both.
const std::optional<std::string> kNone;

// A small list over one table, shaped like the large lists: a text, a number computed in
// SQL and a timestamp field, a filter-only field, and a row writer that rounds the number
// for display, as the account activity writer does.
const SqlResourceListSpec kWidgets{
    "w.created_at",
    "w.id",
    "label",
    {
        {"label", "w.label", Kind::text, true},
        {"amount", "CAST(w.amount AS REAL) * 3", Kind::number, true},
        {"happened_at", "w.happened_at", Kind::timestamp, true},
        {"note", "w.note", Kind::text, false},
    },
    {"w.label", "w.note"},
    false,
};

json widget_to_json(const SqlRow& row) {
    json item = json::object();
    item["id"] = row.text("id");
    item["label"] = row.optional_text("label") ? json(*row.optional_text("label")) : json(nullptr);
    std::optional<Decimal> amount = Decimal::parse(row.text("amount"));
    item["amount"] = amount ? json((*amount * Decimal(3)).to_fixed(2)) : json(nullptr);
    item["happened_at"] = row.optional_text("happened_at") ? json(*row.optional_text("happened_at")) : json(nullptr);
    item["note"] = row.text("note");
    return item;
}

// The select list has to supply every column that widget_to_json reads by name, and the alias w
// has to match the expressions in kWidgets.
const SqlResourceListSource kSource{"w.id, w.label, w.amount, w.happened_at, w.note", "widgets w", widget_to_json};

// GoogleTest builds a new fixture for each test, so each one starts with its own empty database.
class SqlResourceListTest : public ::testing::Test {
protected:
    SqlResourceListTest() : conn(":memory:") {
        // The amount and happened_at columns are TEXT, so spellings such as "0.10" and " 0.1 "
        // reach the list as written. The kind column defaults to 'w', the value page() filters on,
        // because add() never sets it.
        conn.exec(
            "CREATE TABLE widgets (id TEXT PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'w', created_at TEXT NOT NULL, "
            "label TEXT, amount TEXT, happened_at TEXT, note TEXT NOT NULL DEFAULT '')");
    }

    // The default created_at lies in the past, which puts rows before any snapshot a chain takes.
    // A test that wants a row outside the snapshot passes a later one.
    void add(const std::string& id, std::optional<std::string> label, std::optional<std::string> amount,
             std::optional<std::string> happened_at, const std::string& note = "",
             const std::string& created_at = "2024-01-01T00:00:00.000Z") {
        conn.prepare("INSERT INTO widgets (id, created_at, label, amount, happened_at, note) VALUES (?, ?, ?, ?, ?, ?)")
            .bind_all(id, created_at, label, amount, happened_at, note)
            .run();
    }

    // Passes one caller condition with one bound value, so these tests also cover the list's own
    // filter, search and cursor conditions being combined with a caller's. The values must follow
    // the order of the placeholders.
    json page(const CursorPageQuery& query) {
        return sql_paginated_resource_list_response(conn, query, kWidgets, kSource, {"w.kind = ?"},
                                                    {SqlValue(std::string("w"))});
    }

    // Reads a single page and ignores has_more, so the result is the whole list only when the
    // limit is at least the row count.
    std::vector<std::string> ids(const CursorPageQuery& query) {
        std::vector<std::string> out;
        const json result = page(query);
        for (const json& item : result["items"]) out.push_back(item["id"]);
        return out;
    }

    // Every id of the chain in order, following next_cursor to the end.
    std::vector<std::string> walk(CursorPageQuery query, std::uint64_t* total = nullptr) {
        std::vector<std::string> out;
        // Bounds the loop so that a cursor that fails to advance ends in a test failure and not a
        // hang. The longest chain here is 36 rows at one row a page, far below 500.
        for (int guard = 0; guard < 500; ++guard) {
            json result = page(query);
            for (const json& item : result["items"]) out.push_back(item["id"]);
            // Overwritten on each page, so the caller sees the total reported by the last page,
            // which has to have survived every cursor in between.
            if (total) *total = result["page"]["total_count"];
            if (!result["page"]["has_more"].get<bool>()) return out;
            query.cursor = result["page"]["next_cursor"].get<std::string>();
        }
        ADD_FAILURE() << "chain did not end";
        return out;
    }

    db::Connection conn;
};

// Leaves cursor, filters and search at their defaults, so the result asks for the first page of an
// unfiltered list. With sort_by absent the list falls back to the default sort, label.
CursorPageQuery query_of(std::uint64_t limit, std::optional<std::string> sort_by = std::nullopt,
                         std::optional<std::string> sort_dir = std::nullopt) {
    CursorPageQuery query;
    query.limit = limit;
    query.sort_by = std::move(sort_by);
    query.sort_dir = std::move(sort_dir);
    return query;
}

TEST_F(SqlResourceListTest, KeysetPagingNeverSkipsOrRepeatsAmongEqualAndNearEqualValues) {
    // Labels equal once trimmed and lower-cased by SQL, or differing only in a tab that SQL
    // does not trim; amounts equal or within a rounding step of each other once the writer
    // rounds them; timestamps equal to the millisecond, in other spellings, or unreadable.
    const std::vector<std::optional<std::string>> labels = {
        "apple", "Apple", " apple ", "apple\t", "APPLE\t", "apricot", "", kNone, "b", "\xC3\x84pfel"};
    const std::vector<std::optional<std::string>> amounts = {
        "0.1", "0.10", " 0.1 ", "0.1000000000000001", "0.104", "0.105", "0.0349", "0.035", "", kNone, "1e-1", "-0"};
    const std::vector<std::optional<std::string>> times = {
        "2024-01-01T00:00:00.123Z", "2024-01-01T00:00:00.1234Z", "2024-01-01 00:00:00.123",
        "2024-01-01t00:00:00.123z", "2024-01-01T00:00:00.123+00:00", kNone, "", "not a time", "2024-01-01_x"};
    int n = 0;
    // The multipliers 7 and 5 share no factor with the list sizes 12 and 9, so every amount and
    // time is used and the three columns fall out of step. For i = 1 the row is r34 with label
    // "Apple", amount "0.035" (index 7) and a null time (index 5).
    for (size_t i = 0; i < 36; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "r%02d", 35 - n++);  // ids against insertion order
        add(id, labels[i % labels.size()], amounts[(i * 7) % amounts.size()], times[(i * 5) % times.size()]);
    }
    std::set<std::string> all;
    for (const std::string& id : ids(query_of(500))) all.insert(id);
    // Fatal on purpose: the comparisons below mean nothing if the reference set is short.
    ASSERT_EQ(all.size(), 36u);

    for (const char* sort_by : {"label", "amount", "happened_at"}) {
        for (const char* dir : {"asc", "desc"}) {
            std::vector<std::string> one_page = ids(query_of(500, sort_by, dir));
            // 36 is a multiple of 1, 2 and 3, so those chains end on a full page that must still
            // say has_more is false. With 5 and 7 the last page holds a single row.
            for (std::uint64_t limit : {1u, 2u, 3u, 5u, 7u}) {
                SCOPED_TRACE(std::string(sort_by) + " " + dir + " limit " + std::to_string(limit));
                std::uint64_t total = 0;
                std::vector<std::string> chain = walk(query_of(limit, sort_by, dir), &total);
                // Equality of the vectors catches a skip, a repeat or a changed order between
                // pages. The set check after it catches a row that the one-page listing for this
                // sort leaves out as well.
                EXPECT_EQ(chain, one_page);
                EXPECT_EQ(std::set<std::string>(chain.begin(), chain.end()), all);
                EXPECT_EQ(total, 36u);
            }
        }
    }
}

// Values that are their own comparison keys (dates as the writer stores them), sorted bare
// so an index can serve: the same chain as the comparison expression gives, page by page and
// when a chain switches between the two, with ties broken by ids that are prefixes of others.
TEST_F(SqlResourceListTest, ABareSortFieldPagesAsItsComparisonExpressionDoes) {
    // In byte order "-" comes before the digits, the digits before ":", and "B" before "a", so
    // these ids expose a tie-break that compares them in any other way on one of the two paths.
    const char* ids_in[] = {"a", "a-1", "a:1", "a1", "b", "b:", "B", "c-0", "c", "c0", "d", "e"};
    int n = 0;
    // The day cycles 01, 03, 02, so each of the three dates is shared by four ids: 2024-01-01 goes
    // to a, a1, B and c0. Digits and hyphens are unchanged by trimming and lower-casing, which is
    // what lets the bare column stand in for the expression.
    for (const char* id : ids_in) add(id, "2024-01-0" + std::to_string(1 + (n++ * 5) % 3), "1", kNone);
    SqlResourceListSource bare = kSource;
    bare.bare_sort_field = "label";
    // The first bare_pages pages sort on the bare column and the rest on the expression, so a
    // cursor issued by one form must be readable by the other.
    auto chain = [&](CursorPageQuery query, int bare_pages) {
        std::vector<std::string> out;
        for (int guard = 0; guard < 100; ++guard) {
            const json result = sql_paginated_resource_list_response(
                conn, query, kWidgets, guard < bare_pages ? bare : kSource, {"w.kind = ?"},
                {SqlValue(std::string("w"))});
            for (const json& item : result["items"]) out.push_back(item["id"]);
            if (!result["page"]["has_more"].get<bool>()) return out;
            query.cursor = result["page"]["next_cursor"].get<std::string>();
        }
        ADD_FAILURE() << "chain did not end";
        return out;
    };
    for (const char* dir : {"asc", "desc"}) {
        const std::vector<std::string> expected = ids(query_of(500, "label", dir));
        ASSERT_EQ(expected.size(), std::size(ids_in));
        for (std::uint64_t limit : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE(std::string(dir) + " limit " + std::to_string(limit));
            // 100 equals the loop bound, so the whole chain is bare. With 1 only the first page
            // is: at limit 5 the 12 rows take one bare page and two through the expression.
            EXPECT_EQ(chain(query_of(limit, "label", dir), 100), expected);
            EXPECT_EQ(chain(query_of(limit, "label", dir), 1), expected);
        }
    }
}

TEST_F(SqlResourceListTest, OrdersByTheComparisonExpressionThenId) {
    // By label the keys are "b", "a", "a" and "" for the null, giving d, then b and c tied and
    // split by id, then a. By amount they are 6, 0, -3 and 0, so b and d tie. The last query also
    // shows that sort_by and sort_dir are accepted in any case and that sort_dir may carry spaces.
    add("a", "b", "2", "2024-01-02");
    add("b", "A", "", "2024-01-01T10:00:00Z");
    add("c", " a", "-1", kNone);
    add("d", kNone, "0", "2024-01-01T09:00:00.000Z");
    EXPECT_EQ(ids(query_of(10)), (std::vector<std::string>{"d", "b", "c", "a"}));
    EXPECT_EQ(ids(query_of(10, "amount")), (std::vector<std::string>{"c", "b", "d", "a"}));  // blank is 0
    EXPECT_EQ(ids(query_of(10, "HAPPENED_AT", " DESC")), (std::vector<std::string>{"a", "b", "d", "c"}));
}

TEST_F(SqlResourceListTest, NullSortValueOnTheLastRowStillContinues) {
    add("a", kNone, "1", kNone);
    add("b", kNone, "1", kNone);
    add("c", "x", "1", kNone);
    // The page ends on a null label while another null follows. A comparison with NULL in SQL is
    // never true, so a cursor carrying NULL would drop both b and c. The token holds "" instead,
    // and the next page resumes after the pair ("", "a").
    json first = page(query_of(1));
    CursorPageToken token = decode_cursor_token(first["page"]["next_cursor"].get<std::string>());
    // last_timestamp carries the sort value whatever the sort field is; here it is the label.
    EXPECT_EQ(token.last_timestamp, "");
    EXPECT_EQ(token.last_id, "a");
    EXPECT_EQ(walk(query_of(1)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SqlResourceListTest, ChainKeepsItsTotalAndSnapshot) {
    for (const char* id : {"a", "b", "c"}) add(id, id, "1", kNone);
    json first = page(query_of(2));
    EXPECT_EQ(first["page"]["total_count"], 3);
    add("bb", "bb", "1", kNone);                                     // before the snapshot: listed
    add("bc", "bc", "1", kNone, "", "9999-01-01T00:00:00.000Z");     // after it: never
    // The first page ended at b. Both new labels sort between b and c, so only the snapshot
    // decides which of them this page shows.
    CursorPageQuery next = query_of(2);
    next.cursor = first["page"]["next_cursor"].get<std::string>();
    json second = page(next);
    // The total is the one counted for the first page, although the chain now yields four rows: a,
    // b, bb and c.
    EXPECT_EQ(second["page"]["total_count"], 3);
    EXPECT_EQ(second["page"]["snapshot"], first["page"]["snapshot"]);
    EXPECT_EQ(ids(next), (std::vector<std::string>{"bb", "c"}));
}

TEST_F(SqlResourceListTest, FiltersAndSearchSelectRows) {
    // Chosen so that an unescaped wildcard shows: "0%" with % as a wildcard would also match "5000
    // off".
    add("p1", "Plain", "1", "2024-03-05T10:00:00.000Z", "50% off");
    add("p2", "Under_score", "2", "2024-03-05T10:00:00.001Z", "5000 off");
    // Tripled, 3.333 is 9.999, which is above 9 and would be displayed as 10.00. The filters
    // compare the computed amounts 3, 6, 9.999 and 30, not the stored ones.
    add("p3", "back\\slash", "3.333", "2024-03-06", "under score");
    add("p4", "other", "10", kNone, "");
    // A null filters or search leaves that part of the query unset; when both are given a row must
    // satisfy both. Reversed bounds of a between are swapped, so 7 and 2 select 3 and 6. A null
    // timestamp counts as earlier than any date, which is why p4 passes the before filter.
    struct Case {
        const char* filters;
        const char* search;
        std::vector<std::string> expected;
    } cases[] = {
        {R"([{"field":"note","operator":"contains","value":"0%"}])", nullptr, {"p1"}},
        {R"([{"field":"label","operator":"contains","value":"R_S"}])", nullptr, {"p2"}},
        {R"([{"field":"label","operator":"contains","value":"k\\s"}])", nullptr, {"p3"}},
        {R"([{"field":"LABEL","operator":"is","value":" plain "}])", nullptr, {"p1"}},
        {R"([{"field":"label","operator":"is_not","value":"plain"}])", nullptr, {"p2", "p3", "p4"}},
        {R"([{"field":"amount","operator":"gt","value":"9"}])", nullptr, {"p3", "p4"}},
        // The decimal reader skips "_"; SQLite's own CAST would stop there and read 3.
        {R"([{"field":"amount","operator":"eq","value":"3_0"}])", nullptr, {"p4"}},
        {R"([{"field":"amount","operator":"lte","value":"6"}])", nullptr, {"p1", "p2"}},
        {R"([{"field":"amount","operator":"between","value":"7","value_to":"2"}])", nullptr, {"p1", "p2"}},
        {R"([{"field":"label","operator":"between","value":"Q","value_to":"b"}])", nullptr, {"p1", "p3", "p4"}},
        {R"([{"field":"happened_at","operator":"after","value":"2024-03-05T10:00:00.000Z"}])", nullptr, {"p2", "p3"}},
        {R"([{"field":"happened_at","operator":"on","value":"2024-03-05t10:00:00.000z"}])", nullptr, {"p1"}},
        {R"([{"field":"happened_at","operator":"before","value":"2024-03-06"}])", nullptr, {"p1", "p2", "p4"}},
        {nullptr, "  UNDER ", {"p2", "p3"}},
        {nullptr, "50%", {"p1"}},
        {R"([{"field":"note","operator":"contains","value":"off"}])", "plain", {"p1"}},
    };
    for (const Case& c : cases) {
        CursorPageQuery query = query_of(10);
        if (c.filters) query.filters = c.filters;
        if (c.search) query.search = c.search;
        std::vector<std::string> got = ids(query);
        // Only membership is tested here, so the ids are sorted to match the way the expected
        // lists are written; the list itself returns them by label.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << (c.filters ? c.filters : "") << " search " << (c.search ? c.search : "");
    }
}

TEST_F(SqlResourceListTest, RefusesMalformedShapingBeforeAnyStatementRuns) {
    // A FROM clause naming no table: reaching SQL would be a database error.
    const SqlResourceListSource broken{"w.id", "no_such_table w", widget_to_json};
    // Checks both the message and the field path. Since the source cannot be queried, a validation
    // error shows that the refusal came before the SQL.
    auto refused = [&](CursorPageQuery query, const char* message, const char* field_path) {
        return raises_validation([&] { sql_paginated_resource_list_response(conn, query, kWidgets, broken, {}, {}); },
                                 message, field_path);
    };
    // Numeric operators need a numeric field as well as a numeric value: "5" is a number, but gt
    // on label is still refused. A field or value_to made only of spaces counts as empty.
    struct Case {
        const char* filters;
        const char* message;
    } cases[] = {
        {R"([{"field":" ","operator":"is","value":"x"}])", "filters must include non-empty field and value"},
        {R"([{"field":"color","operator":"is","value":"x"}])", "unsupported filter field"},
        {R"([{"field":"label","operator":"gt","value":"5"}])", "gt filters require numeric values"},
        {R"([{"field":"amount","operator":"lt","value":"five"}])", "lt filters require numeric values"},
        {R"([{"field":"amount","operator":"between","value":"1","value_to":" "}])", "between filters require value_to"},
        {R"([{"field":"label","operator":"like","value":"x"}])",
         "filters operator must be contains, is, is_not, on, before, after, between, eq, gt, gte, lt, or lte"},
        {R"({"field":"label"})", "filters must be a valid JSON array"},
    };
    for (const Case& c : cases) {
        CursorPageQuery query = query_of(10);
        query.filters = c.filters;
        EXPECT_TRUE(refused(query, c.message, "filters")) << c.filters;
    }
    // The note field can be filtered but is marked as not sortable, so the message names only the
    // other three.
    EXPECT_TRUE(refused(query_of(10, "note"), "sort_by must be one of label, amount, happened_at", "sort_by"));
    EXPECT_TRUE(refused(query_of(10, "label", "up"), "sort_dir must be asc or desc", "sort_dir"));

    // The control for the cases above: with a well-formed query the same source does reach the
    // database and fails there.
    try {
        sql_paginated_resource_list_response(conn, query_of(10), kWidgets, broken, {}, {});
        ADD_FAILURE() << "listed from a missing table";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "database error: no such table: no_such_table");
    }
}

// Trimming and lower-casing come first, then %, _ and the backslash each get a backslash in front,
// and the whole is wrapped in %. SQLite has no default escape character, so a LIKE using this
// pattern must name the backslash in an ESCAPE clause. Empty input gives "%%", which matches every
// text that is not null.
TEST(SqlTextHelpers, LikePatternEscapesItsWildcards) {
    EXPECT_EQ(lower_like_pattern("  50% Off_\\ "), "%50\\% off\\_\\\\%");
    EXPECT_EQ(lower_like_pattern(""), "%%");
}

// Every code point of the Basic Multilingual Plane around a word: SQL trims exactly what
// the list rule trims.
TEST(SqlTextHelpers, TrimsTheWhiteSpaceTheListRuleTrims) {
    db::Connection conn(":memory:");
    db::Statement trim = conn.prepare("SELECT " + sql_trim_white_space("?1"));
    for (UChar32 c = 1; c <= 0xFFFF; ++c) {
        // Surrogates are not characters on their own and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string edge;
        icu::UnicodeString(c).toUTF8String(edge);
        // The copy between a and b must survive, since only the ends are trimmed: for a space, " a
        // b " becomes "a b".
        const std::string text = edge + "a" + edge + "b" + edge;
        trim.bind(1, text);
        ASSERT_TRUE(trim.step());
        ASSERT_EQ(trim.column_text(0), std::string(trim_unicode_view(text))) << "U+" << std::hex << c;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so every loop
        // over a prepared statement here ends this way.
        trim.reset();
    }
}

// Every text the list rule reads as a decimal (and so orders by value) is found; dates,
// document numbers and words are not.
TEST(SqlTextHelpers, DecimalLikeTextsHoldEveryTextTheRuleReadsAsADecimal) {
    db::Connection conn(":memory:");
    db::Statement found = conn.prepare("SELECT " + sql_decimal_like_text("?1"));
    const std::pair<const char*, bool> kCases[] = {
        {"10", true},         {" +9.50\u00a0", true}, {"-3", true},        {"1_000", true},    {".5", true},
        {"\u30009 ", true},   {"2024-01-15", false},  {"INV-0001", false}, {"7-Eleven", false}, {"", false},
        {"+-", false},        {"abc", false},         {"1e3", false},      {"9.50 EUR", false}, {"_", false},
    };
    for (const auto& [text, expected] : kCases) {
        found.bind(1, std::string(text));
        ASSERT_TRUE(found.step());
        EXPECT_EQ(found.column_int64(0) != 0, expected) << "'" << text << "'";
        // Tests one direction only: whatever the rule reads as a decimal must be marked true in
        // the table. SQL may find more texts than the rule reads, but never fewer.
        if (text_as_decimal(trim_unicode_view(text))) {
            EXPECT_TRUE(expected) << "the rule reads '" << text << "'";
        }
        found.reset();
    }
}

// A money text SQL reads as a double is left to SQL only where the doubles order and
// compare as the decimals do, at whatever scale its book keeps: texts of 0 to 6 places mix
// in one list.
TEST(SqlTextHelpers, MoneyTextsSqlMayReadOtherwiseAreFound) {
    db::Connection conn(":memory:");
    db::Statement found = conn.prepare("SELECT " + sql_money_text_not_plain("?1"));
    // True means the text must not be left to SQL's cast. Near 10^17 doubles are 16 apart, so
    // 100000000000000001.00 would read as 100000000000000000.00, which is itself exact. Seven
    // decimal places, a plus sign, an exponent, outer spaces or a bare point at either end are all
    // flagged.
    const std::pair<const char*, bool> kCases[] = {
        {"100.00", false}, {"-5.00", false}, {"0.00", false}, {"12345678901234.56", false}, {"9.5", false},
        {"84.0", false},   {" 1.00", true},  {"1_000.00", true}, {"100000000000000001.00", true},
        {"100000000000000000.00", false}, {"abc", true}, {"", true}, {"1.005", false},
        {"13580", false}, {"67745", false}, {"811.338", false}, {"0.000001", false}, {"1.0000001", true},
        {"7.", true}, {".5", true}, {"+5.00", true}, {"1e3", true},
    };
    for (const auto& [text, expected] : kCases) {
        found.bind(1, std::string(text));
        ASSERT_TRUE(found.step());
        EXPECT_EQ(found.column_int64(0) != 0, expected) << "'" << text << "'";
        found.reset();
    }
    // Amounts near a double's last digits: those left to SQL order there as decimals.
    std::vector<std::string> plain;
    // Six-place amounts just above 9007199254 are less than one double step apart (about
    // 0.0000019), so neighbours there can collapse into one value.
    for (const char* text : {"9999999999999.99", "9999999999999.98", "99999999999999.99", "99999999999999.98",
                             "999999999999999.99", "999999999999999.98", "1000000000000000.00", "0.01", "-0.01",
                             "0.1", "0.10", "0.100001", "13580", "13579.5", "4503599627.370497", "4503599627.37",
                             "9007199254.740993", "9007199254.74099"}) {
        found.bind(1, std::string(text));
        ASSERT_TRUE(found.step());
        // Keeps just the texts SQL would be trusted to cast; the flagged ones need not agree with
        // the decimals.
        if (found.column_int64(0) == 0) plain.emplace_back(text);
        found.reset();
    }
    db::Statement less = conn.prepare("SELECT CAST(?1 AS REAL) < CAST(?2 AS REAL), CAST(?1 AS REAL) = CAST(?2 AS REAL)");
    // Compares every ordered pair, each text with itself included. Equality matters as much as
    // order: "0.1" and "0.10" must tie as doubles because they tie as decimals.
    for (const std::string& a : plain)
        for (const std::string& b : plain) {
            less.bind(1, a).bind(2, b);
            ASSERT_TRUE(less.step());
            EXPECT_EQ(less.column_int64(0) != 0, *Decimal::parse(a) < *Decimal::parse(b)) << a << " < " << b;
            EXPECT_EQ(less.column_int64(1) != 0, *Decimal::parse(a) == *Decimal::parse(b)) << a << " = " << b;
            less.reset();
        }
}

// Identifiers cannot be bound as parameters and have to be written into the statement text, so
// anything but a plain name is refused, accented letters included, and the message ends with the
// refused text.
TEST(SqlTextHelpers, QuotesOnlyPlainIdentifiers) {
    EXPECT_EQ(quote_sql_identifier("journal_lines2"), "\"journal_lines2\"");
    for (const char* unsafe : {"", "a b", "a\"b", "x;", "\xC3\xA9t\xC3\xA9"}) {
        try {
            quote_sql_identifier(unsafe);
            ADD_FAILURE() << "quoted " << unsafe;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.message(), std::string("unsafe SQL identifier in batch delete metadata: ") + unsafe);
        }
    }
}

}  // namespace
}  // namespace corvane
