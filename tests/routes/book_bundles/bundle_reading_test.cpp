// The bundle document's reader against nlohmann's parser: each value read as it reads it,
// and every text it refuses refused.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "routes/book_bundles/bundle_reading.h"

namespace corvane {
namespace {

using nlohmann::json;

// The value is pasted in as raw text, not built through the JSON library, so malformed input
// reaches the reader untouched: document_with("01") ends in "v": 01}]}}. The surrounding document
// is well formed, which leaves the pasted value as the sole reason for a refusal.
std::string document_with(std::string_view value) {
    return std::string(R"({"bundle_version": 1, "source": {"book": {"id": "b"}}, "data": {"accounts": [{"id": "a", "v": )") +
           std::string(value) + "}]}}";
}

TEST(BundleReading, ValuesReadAsTheJsonParserReadsThem) {
    // The integers sit at the edges of the 64-bit types: 18446744073709551615 is the largest
    // unsigned value and -9223372036854775808 the smallest signed one, and the parser turns the
    // neighbour just beyond each into a floating-point number. 1e-400 underflows to zero and is
    // accepted, unlike the overflowing 1E400 in the refusal test.
    const char* values[] = {
        "0", "-0", "12", "-12", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "1e3", "-2.5E-3", "1e-400", "0.1e+2", "true", "false", "null",
        R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t end")", R"("\u00e9\u20AC\ud83d\ude00\u0000")",
        "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"", R"([1, {"a": [], "b": {"c": null}}, "x", -3.25])",
        R"({"z": 1, "a": {"c": [true, false]}})", " \t\n 7 \r\n", R"("")", "[]", "{}",
    };
    for (const char* value : values) {
        const BundleDocument document = read_book_bundle_text(document_with(value));
        const BundleTable rows = document.whole_table("accounts");
        ASSERT_EQ(rows.row_count(), 1u) << value;
        // The expected row holds nothing but "v", so its cell 0 is the one wanted. The row read
        // from the document also has "id", so there the cell must be found through its key index.
        const BundleTable expected = BundleTable::from_row("accounts", json::parse(std::string(R"({"v": )") + value + "}"));
        const BundleCell& want = expected.row(0)[0];
        const int key = rows.key_index("v");
        const BundleCell* got = nullptr;
        for (const BundleCell& cell : rows.row(0))
            if (cell.key == key) got = &cell;
        ASSERT_NE(got, nullptr) << value;
        EXPECT_EQ(got->type, want.type) << value;
        // Text and nested cells are compared through text() of the table each belongs to. Real
        // numbers are compared byte for byte, which is stricter than ==: it would tell 0.0 from
        // -0.0.
        if (want.type == BundleCell::Type::text || want.type == BundleCell::Type::nested)
            EXPECT_EQ(rows.text(*got), expected.text(want)) << value;
        else if (want.type == BundleCell::Type::real)
            EXPECT_EQ(std::memcmp(&got->payload, &want.payload, sizeof want.payload), 0) << value;
        else
            EXPECT_EQ(got->payload, want.payload) << value;
    }
    // A byte order mark at the start is skipped, as the parser skips it.
    EXPECT_EQ(read_book_bundle_text("\xef\xbb\xbf" + document_with("1")).row_count("accounts"), 1u);
}

// A table is read in batches of the size asked for, each knowing where it starts, and a
// fault inside a later batch is named by the row's place in the whole table.
TEST(BundleReading, RowsComeInBatchesThatKnowTheirPlace) {
    json rows = json::array();
    for (int i = 0; i < 5; ++i) rows.push_back({{"id", "a" + std::to_string(i)}, {"n", i}});
    // The first customers row is the bare number 1. It still counts as a row, and row_is_object is
    // what tells it from the object after it. The vendors table is absent and counts as zero rows.
    const json text = {{"bundle_version", 1}, {"source", {{"book", {{"id", "b"}}}}},
                       {"data", {{"accounts", rows}, {"customers", json::array({1, {{"id", "c"}}})}}}};
    const BundleDocument document = read_book_bundle_text(text.dump());
    EXPECT_EQ(document.row_count("accounts"), 5u);
    EXPECT_EQ(document.row_count("customers"), 2u);
    EXPECT_EQ(document.row_count("vendors"), 0u);
    std::vector<std::pair<size_t, size_t>> batches;  // first row, rows
    std::vector<std::string> ids;
    document.read_rows("accounts", 2, [&](const BundleTable& batch, size_t first_row) {
        batches.emplace_back(first_row, batch.row_count());
        // Row indexes start again at 0 in each batch, so a row's place in the table is first_row +
        // row. Five rows read two at a time give (0, 2), (2, 2) and a short last batch (4, 1).
        for (size_t row = 0; row < batch.row_count(); ++row)
            for (const BundleCell& cell : batch.row(row))
                if (batch.keys()[cell.key] == "id") ids.emplace_back(batch.text(cell));
    });
    EXPECT_EQ(batches, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 2}, {4, 1}}));
    EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
    const BundleTable customers = document.whole_table("customers");
    ASSERT_EQ(customers.row_count(), 2u);
    EXPECT_FALSE(customers.row_is_object(0));
    EXPECT_TRUE(customers.row_is_object(1));

    std::string deep = text.dump();
    const std::string marker = R"("n":3)";
    // dump() writes no spaces, so the marker matches exactly one place, the row with n equal to 3.
    // Its value becomes 300 nested arrays, past the limit of 256, and the path in the message
    // counts rows from zero.
    deep.replace(deep.find(marker), marker.size(), R"("n":)" + std::string(300, '[') + std::string(300, ']'));
    try {
        // The refusal comes while the document is being read, before any rows are asked for.
        read_book_bundle_text(deep);
        ADD_FAILURE() << "read a value nested 300 levels deep";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.message(), "accounts[3].n nests deeper than 256 levels");
    }
}

TEST(BundleReading, TextsTheJsonParserRefusesAreRefused) {
    // The malformed strings cover separate UTF-8 faults: c0 af is an overlong form, ed a0 80
    // encodes a surrogate, f4 90 80 80 lies above U+10FFFF, e2 82 is cut short, 80 is a lone
    // continuation byte and f8 starts a five-byte form. In "a\x01z" the z ends the hex escape,
    // since it is no hex digit.
    const std::string documents[] = {
        "", "   ", "{", "\xef\xbb{}", document_with("1") + " {}", document_with("1") + "x",
        R"({"bundle_version" 1})", R"({"bundle_version": 1,})", R"({"bundle_version": 1 "data": {}})", R"({1: 2})",
        document_with("[1,]"), document_with("01"), document_with("1."), document_with(".5"), document_with("-"),
        document_with("1e"), document_with("1E400"), document_with("-1e309"), document_with("+1"), document_with("tru"), document_with("nul"), document_with("True"),
        document_with(R"("abc)"), document_with("\"a\x01z\""), document_with(R"("\x")"), document_with(R"("\u12")"),
        document_with(R"("\u12G4")"), document_with(R"("\ud800")"), document_with(R"("\ud800\u0041")"),
        document_with(R"("\udc00")"), document_with("\"\xc0\xaf\""), document_with("\"\xed\xa0\x80\""),
        document_with("\"\xf4\x90\x80\x80\""), document_with("\"\xe2\x82\""), document_with("\"\x80\""),
        document_with("\"\xf8\x88\x80\x80\x80\""), document_with("[1 2]"), document_with(R"({"a" 1})"),
    };
    for (const std::string& text : documents) {
        // This checks the list itself: a text that the parser accepts does not belong here and
        // fails the test, whatever the bundle reader does with it.
        EXPECT_FALSE(json::accept(text)) << text;
        try {
            read_book_bundle_text(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const ApiError& error) {
            EXPECT_EQ(error.code(), "INVALID_BUNDLE") << text;
        }
    }
}

}  // namespace
}  // namespace corvane
