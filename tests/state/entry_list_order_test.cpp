// The SQL order of document numbers that the entry list walks, against the list's own
// comparison: for every number the index does not flag as unsure, both must agree.
#include <gtest/gtest.h>

#include <compare>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/resource_list.h"
#include "state/entry_list_order.h"

namespace corvane {
namespace entry_list_order_test {

using nlohmann::json;

// One document number with the flag the `unsure` expression must give it; `nullopt` stands for a
// NULL column.
struct NumberCase {
    std::optional<std::string> number;
    bool unsure;
};

// An element's index becomes its `position` in the table, which is how both tests get from a row
// back to its case. The first 20 cases are sure and the other 15 unsure. The place of a character
// matters: `x\xc3\x84rger` is sure with its non-ASCII letter inside, while `\xc3\x84rger` and
// `X\xc3\xa4`, with one at either end, are not.
const std::vector<NumberCase> kCases = {
    {std::nullopt, false},  {"", false},          {"   ", false},        {"JV-10", false},
    {"JV-9", false},        {"jv-100", false},    {"JV-0100", false},   {" jv-9 ", false},
    {"ABC", false},         {"abc", false},       {"a b", false},       {"a_b", false},
    {"Ab", false},          {"-abc", false},      {"1e3", false},       {"x\xc3\x84rger", false},
    {"X\xc3\xa4y", false},   {"[", false},         {"~", false},         {"Z", false},
    {"_", true},            {"10", true},         {"9", true},          {" 9.50 ", true},
    {"-3", true},           {"1_000", true},      {"1-2", true},        {"+", true},
    {"\tJV-1", true},       {"JV-1\n", true},     {"\xc3\x84rger", true}, {"x\xc2\xa0", true},
    {"\xe3\x80\x80x", true}, {"JV-1\x7f", true}, {"X\xc3\xa4", true},
};

// Turns an ordering into -1, 0 or 1, so that a comparison of strings and one of ranks can be
// checked for equality and printed on failure.
int sign(std::weak_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

class EntryDocumentOrder : public ::testing::Test {
protected:
    EntryDocumentOrder() : conn_(":memory:") {
        conn_.exec("CREATE TABLE numbers (position INTEGER PRIMARY KEY, document_number TEXT)");
        auto insert = conn_.prepare("INSERT INTO numbers (position, document_number) VALUES (?1, ?2)");
        for (size_t i = 0; i < kCases.size(); ++i) {
            insert.bind(1, static_cast<std::int64_t>(i));
            insert.bind(2, kCases[i].number);
            insert.run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
    }
    db::Connection conn_;
};

TEST_F(EntryDocumentOrder, FlagsEveryNumberThatSqlMightOrderOtherwise) {
    auto select = conn_.prepare("SELECT position, " + entry_document_number_order().unsure +
                                " FROM numbers ORDER BY position");
    while (select.step()) {
        const NumberCase& number = kCases.at(static_cast<size_t>(select.column_int64(0)));
        EXPECT_EQ(select.column_int64(1) != 0, number.unsure) << number.number.value_or("NULL");
    }
}

// Ranks by the SQL key (equal keys share a rank) must order every pair of sure numbers as
// the list's comparison does, ties included.
TEST_F(EntryDocumentOrder, SqlKeyOrdersSureNumbersAsTheList) {
    // A NULL flag would make `NOT` yield NULL and drop the row, so `coalesce` counts it as sure.
    auto select = conn_.prepare("SELECT position, DENSE_RANK() OVER (ORDER BY " + entry_document_number_order().key +
                                ") FROM numbers WHERE NOT coalesce(" + entry_document_number_order().unsure +
                                ", 0)");
    std::vector<std::pair<json, std::int64_t>> ranked;
    while (select.step()) {
        const NumberCase& number = kCases.at(static_cast<size_t>(select.column_int64(0)));
        ASSERT_FALSE(number.unsure);
        ranked.emplace_back(number.number ? json(*number.number) : json(), select.column_int64(1));
    }
    // Equals the number of cases marked `false` in `kCases`; a new sure case must raise it.
    ASSERT_EQ(ranked.size(), 20u);
    // All 400 ordered pairs are compared, so each pair is checked both ways round and each number
    // against itself.
    for (const auto& [a, rank_a] : ranked)
        for (const auto& [b, rank_b] : ranked)
            EXPECT_EQ(sign(compare_json_sort_values(&a, &b)), sign(rank_a <=> rank_b)) << a.dump() << " against " << b.dump();
}

}  // namespace entry_list_order_test
}  // namespace corvane
