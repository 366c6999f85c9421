#pragma once

// The bundle document as an import reads it: the top-level members other than "data" as JSON,
// and where each book table's rows stand in the file. The rows themselves are read when they
// are needed, a batch at a time (each value a cell of a few bytes, texts in one buffer per
// batch), by a streaming parser over the mapped file whose pages are given back behind it,
// so that neither the document nor a table of millions of rows is ever held in memory.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routes/book_bundles/bundle_document.h"

namespace corvane {

struct BookBundleSource;

// One value of a row. A nested array or object is kept as its JSON text.
struct BundleCell {
    enum class Type : uint8_t { null, boolean, integer, unsigned_integer, real, text, nested };
    uint64_t payload = 0;  // the number's bits, or the text's offset in the table's buffer
    uint32_t size = 0;     // the text's length
    uint16_t key = 0;      // index into the table's keys
    Type type = Type::null;
};

class BundleTable {
public:
    // The distinct row keys, in the order they first appear.
    const std::vector<std::string>& keys() const { return keys_; }
    // The index of `key`, or -1 when no row holds it.
    int key_index(std::string_view key) const;

    // Rows, counting elements that are not objects.
    size_t row_count() const { return row_starts_.size(); }
    bool row_is_object(size_t row) const;
    // The cells of an object row, each key once (the last value of a repeated key).
    std::span<const BundleCell> row(size_t row) const;

    std::string_view text(const BundleCell& cell) const { return std::string_view(text_).substr(cell.payload, cell.size); }
    int64_t integer(const BundleCell& cell) const { return static_cast<int64_t>(cell.payload); }
    uint64_t unsigned_integer(const BundleCell& cell) const { return cell.payload; }
    double real(const BundleCell& cell) const;

    // The value as JSON (a nested value parsed back).
    nlohmann::json cell_json(const BundleCell& cell) const;
    nlohmann::json row_json(size_t row) const;
    nlohmann::json rows_json() const;

    // Building, in document order.
    void clear();
    // The rows gone, the keys kept: the next batch of the same table.
    void clear_rows();
    void begin_row();
    void add_non_object_row();
    void add_json(std::string_view key, const nlohmann::json& value);
    void add_text(std::string_view key, std::string_view text, BundleCell::Type type = BundleCell::Type::text);
    void add_number(std::string_view key, BundleCell::Type type, uint64_t bits);
    // Built from one JSON object (the rows of tests and single conversions).
    static BundleTable from_row(std::string_view table, const nlohmann::json& row);

private:
    uint16_t intern(std::string_view key);
    void push(BundleCell cell);

    std::string table_name_;
    std::vector<std::string> keys_;
    std::unordered_map<std::string, uint16_t> key_indexes_;
    std::vector<BundleCell> cells_;
    std::vector<uint64_t> row_starts_;  // the first cell of each row
    std::vector<bool> non_object_rows_;
    std::string text_;
    std::vector<uint64_t> row_key_slots_;  // per key: the cell of the current row holding it, + 1
    uint64_t current_row_start_ = 0;
    size_t next_key_ = 0;  // the key that most likely comes next

public:
    void set_name(std::string_view name) { table_name_ = name; }
    const std::string& name() const { return table_name_; }
};

// The text of a bundle document: a mapped file, or a text held in memory (tests).
class BundleText;

// Where a table's rows stand in the document: its array, as byte offsets, and its row count.
struct BundleTableSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t rows = 0;
};

struct BundleDocument {
    nlohmann::json head = nlohmann::json::object();  // every top-level member but "data"
    std::array<BundleTableSpan, kBookBundleTables.size()> spans;  // by position in kBookBundleTables
    bool data_is_object = false;
    std::shared_ptr<const BundleText> text;

    // The rows the table holds, counting elements that are not objects.
    size_t row_count(std::string_view table) const;
    // Reads the table's rows in document order, in batches of at most `batch_rows`; `each`
    // gets a batch and the place of its first row in the table. A batch is valid only during
    // its call. Thread-safe: several readers may go through the document at once.
    using RowBatch = std::function<void(const BundleTable& rows, size_t first_row)>;
    void read_rows(std::string_view table, size_t batch_rows, const RowBatch& each) const;
    // Every row of a table that stays small (attachments, tests).
    BundleTable whole_table(std::string_view table) const;
};

// Reads and checks the bundle document of the source: valid JSON, "bundle_version" 1, a
// "source.book" object and a "data" object. 400 "INVALID_BUNDLE" otherwise.
BundleDocument read_book_bundle(const BookBundleSource& source);
// The same from the document's text.
BundleDocument read_book_bundle_text(std::string_view text);

}  // namespace corvane
