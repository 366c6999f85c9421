/*
 * Reads a bundle in two stages, so that its tables need not be in memory together. A first pass
 * over the whole text checks the JSON, keeps the small top-level members and notes for each table
 * its byte range and row count. Later reads scan only one table's range again and hand its rows
 * over in batches. JsonScanner turns text into events, BundleSaxReader turns events into a
 * document or rows, and BundleTable stores the rows compactly. The document shares ownership of
 * the text, because the ranges are offsets into it.
 */
#include "routes/book_bundles/bundle_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "error/api_error.h"
#include "routes/backups/backup_locations.h"
#include "routes/book_bundles/bundle_source.h"
#include "text/json_reader.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Slots hold a cell's position plus one, which leaves zero free to mean that a key has no cell.
constexpr uint64_t kNoBundleCell = 0;

// The position also indexes the document's spans; -1 marks a name that is not a bundle table.
int bundle_table_position(std::string_view name) {
    for (size_t i = 0; i < kBookBundleTables.size(); ++i)
        if (kBookBundleTables[i] == name) return static_cast<int>(i);
    return -1;
}

// Builds one JSON value from parser events: a top-level member other than "data", or a nested
// value inside a row.
class JsonValueBuilder {
public:
    // While this is true the reader sends every event here, whatever its own mode.
    bool active() const { return active_; }
    // The containers open in the value being built.
    size_t depth() const { return stack_.size(); }
    // The first container becomes the root and later ones go into the innermost open container.
    // The stack keeps a pointer to each open one, so that members can be added in place.
    void open(json container) {
        json* slot = nullptr;
        if (!active_) {
            active_ = true;
            root_ = std::move(container);
            slot = &root_;
        } else {
            slot = place(std::move(container));
        }
        stack_.push_back(slot);
    }
    void value(json scalar) { place(std::move(scalar)); }
    // Takes the caller's string by move. The scanner can lend its buffer because it clears it
    // before the next string.
    void key(std::string& name) { key_ = std::move(name); }
    // True when the outermost container closed.
    bool close() {
        // Needs an open container, which holds as long as the builder is active.
        stack_.pop_back();
        return stack_.empty();
    }
    // To be called once close() has returned true; the builder is then ready for the next value.
    json take() {
        active_ = false;
        return std::move(root_);
    }

private:
    // Pointers into the stack stay valid: a parent receives a new member only after the
    // previous one closed.
    json* place(json value) {
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // operator[] finds or creates the member, so a repeated key overwrites the earlier value.
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool active_ = false;
    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

// The parser's events turned into the document: the rows of the book tables straight into
// their tables, the other top-level members as JSON, everything else skipped. A repeated key
// keeps its last value, as a parsed object would.
class BundleSaxReader {
public:
    // The whole document: its head, and where each table stands and how many rows it holds.
    explicit BundleSaxReader(BundleDocument& document) : document_(&document) {}
    // One table's array, whose rows go to `each` in batches of at most `batch_rows`.
    BundleSaxReader(std::string_view table, size_t batch_rows, const BundleDocument::RowBatch& each)
        : mode_(Mode::table_start), batch_rows_(batch_rows), each_(&each) {
        // The text of a table read starts at the array itself, with no key before it, so the table
        // is named here and not by select_table().
        rows_.set_name(table);
        table_ = &rows_;
    }

    bool root_is_object() const { return root_is_object_; }
    // The scanner's place in the text, for the offsets of the tables.
    void attach(const unsigned char* begin, const unsigned char* const* at) {
        // Holds the address of the scanner's cursor, not its value, so each event sees how far the
        // scanner has come.
        text_begin_ = begin;
        at_ = at;
    }

    bool null() { return scalar(BundleCell::Type::null, 0, [] { return json(nullptr); }); }
    // The JSON value is passed as a function, so that it is built only for a top-level member or a
    // nested value. A cell in a row needs just the type and the bits.
    bool boolean(bool value) { return scalar(BundleCell::Type::boolean, value ? 1 : 0, [&] { return json(value); }); }
    bool number_integer(json::number_integer_t value) {
        // The cast keeps the bit pattern: -1 is stored as 18446744073709551615, and the cell's
        // type says how to read it back.
        return scalar(BundleCell::Type::integer, static_cast<uint64_t>(value), [&] { return json(value); });
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(BundleCell::Type::unsigned_integer, value, [&] { return json(value); });
    }
    bool number_float(json::number_float_t value, const std::string&) {
        uint64_t bits = 0;
        // Copies the bits of the double unchanged; BundleTable::real() does the reverse.
        std::memcpy(&bits, &value, sizeof bits);
        return scalar(BundleCell::Type::real, bits, [&] { return json(value); });
    }
    bool string(std::string& value) {
        if (skipped_ > 0) return true;
        if (builder_.active()) {
            builder_.value(std::move(value));
            return true;
        }
        // Texts in a row are copied straight into the table's text store, without a JSON value in
        // between.
        if (mode_ == Mode::row) {
            table_->add_text(key_, value);
            return true;
        }
        return scalar(BundleCell::Type::text, 0, [&] { return json(std::move(value)); });
    }
    bool binary(json::binary_t&) { return true; }  // never produced from JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        if (skipped_ > 0) return true;
        // Keys inside a nested value go to the builder alone. key_ thus still names the outer
        // member when that value closes and has to be stored.
        if (builder_.active()) {
            builder_.key(name);
            return true;
        }
        // No table is selected until the value of this key arrives, and select_table() decides
        // then.
        if (mode_ == Mode::data) table_ = nullptr;
        key_.assign(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw invalid_bundle(std::string("book bundle is not valid JSON: ") + error.what());
    }

private:
    // The place of the next event when no nested value is being built or skipped. A survey goes
    // from before_root through root, data, table and row and back up to after_root; a table read
    // begins at table_start and uses only table, row and after_root.
    enum class Mode { before_root, root, data, table_start, table, row, after_root };

    // Handles one scalar by place: ignored inside a skipped value, added to a nested one, or else
    // stored as the mode says. A scalar as the whole document leaves root_is_object_ false, which
    // the caller rejects.
    template <typename MakeJson>
    bool scalar(BundleCell::Type type, uint64_t bits, MakeJson&& make) {
        if (skipped_ > 0) return true;
        if (builder_.active()) {
            builder_.value(make());
            return true;
        }
        switch (mode_) {
            case Mode::before_root: mode_ = Mode::after_root; break;
            case Mode::root:
                // A "data" that is no object still goes through set_data(), so it also wipes the
                // tables of an earlier "data".
                if (key_ == "data") set_data(false);
                else document_->head[key_] = make();
                break;
            case Mode::data: select_table(); break;  // a table that is no array has no rows
            case Mode::table_start: break;
            case Mode::table:
                // Elements that are not objects advance the index too, so a row's index is its
                // place in the array.
                ++row_index_;
                table_->add_non_object_row();
                row_done();
                break;
            case Mode::row: table_->add_number(key_, type, bits); break;  // texts go through string()
            case Mode::after_root: break;
        }
        return true;
    }

    bool open(bool object) {
        if (skipped_ > 0) {
            // Counts the open containers of a skipped value. For [[1],2] the count goes 1, 2, 1,
            // 0, and at 0 events are handled again.
            ++skipped_;
            return true;
        }
        if (builder_.active()) {
            // The value is later written, walked and compared by recursive code: it is held
            // to the bound of every other JSON text the service reads.
            if (builder_.depth() >= kMaxJsonDepth)
                throw invalid_bundle(value_path() + " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            builder_.open(object ? json::object() : json::array());
            return true;
        }
        switch (mode_) {
            case Mode::before_root:
                // An array as the root is skipped whole; the scanner still checks its syntax.
                root_is_object_ = object;
                if (object) mode_ = Mode::root;
                else skip();
                break;
            case Mode::root:
                if (key_ == "data") {
                    set_data(object);
                    if (object) mode_ = Mode::data;
                    else skip();
                } else {
                    // The other top-level members are built as JSON and stored in the head when
                    // they close.
                    builder_.open(object ? json::object() : json::array());
                }
                break;
            case Mode::data:
                select_table();
                if (!object && table_) {
                    // The scanner has already stepped over the bracket, so the table begins one
                    // byte back: with "[" at byte 100 the cursor is at 101 and begin is 100.
                    span_->begin = static_cast<size_t>(*at_ - 1 - text_begin_);
                    mode_ = Mode::table;
                } else {
                    // An unknown table, or a known one that is an object, is skipped; a known one
                    // keeps its emptied span and so has no rows.
                    skip();
                }
                break;
            case Mode::table_start:
                if (!object) mode_ = Mode::table;
                else skip();
                break;
            case Mode::table:
                ++row_index_;
                if (object) {
                    table_->begin_row();
                    mode_ = Mode::row;
                } else {
                    // The element is recorded as a row that is no object before its content is
                    // skipped, so that row counts and indexes stay right.
                    table_->add_non_object_row();
                    row_done();
                    skip();
                }
                break;
            case Mode::row: builder_.open(object ? json::object() : json::array()); break;
            case Mode::after_root: skip(); break;
        }
        return true;
    }

    bool close() {
        // Must mirror open(): the count of skipped containers comes first, then the builder, then
        // the mode.
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        if (builder_.active()) {
            if (builder_.close()) {
                // A nested value in a row is kept as its compact JSON text and parsed again in
                // cell_json().
                if (mode_ == Mode::row) table_->add_text(key_, builder_.take().dump(), BundleCell::Type::nested);
                else document_->head[key_] = builder_.take();
            }
            return true;
        }
        switch (mode_) {
            case Mode::row:
                mode_ = Mode::table;
                row_done();
                break;
            case Mode::table:
                if (each_) {
                    // The last batch is usually not full, so it is handed over when the array
                    // ends.
                    hand_over_batch();
                    mode_ = Mode::after_root;
                } else {
                    // The cursor is past the closing bracket, so end is exclusive and the range is
                    // a complete JSON array. The index starts at -1, which gives 0 rows for an
                    // empty array and 3 when the last index is 2.
                    span_->end = static_cast<size_t>(*at_ - text_begin_);
                    span_->rows = static_cast<size_t>(row_index_ + 1);
                    mode_ = Mode::data;
                }
                break;
            case Mode::data: mode_ = Mode::root; break;
            case Mode::root: mode_ = Mode::after_root; break;
            default: break;
        }
        return true;
    }

    // Called for a container that has just opened, hence a count of 1.
    void skip() { skipped_ = 1; }

    // The member the value being built belongs to: a top-level key, or a row's key.
    std::string value_path() const {
        // For messages: key "k" in the third row of table "t" reads "t[2].k".
        if (mode_ != Mode::row) return key_;
        return std::string(table_->name()) + "[" + std::to_string(row_index_) + "]." + key_;
    }

    // A row is read whole: a survey keeps only its count, a table read hands full batches on.
    void row_done() {
        // clear_rows() keeps the known keys, so the next row finds them without adding them again.
        if (!each_) table_->clear_rows();
        else if (table_->row_count() >= batch_rows_) hand_over_batch();
    }

    void hand_over_batch() {
        // Keeps an empty batch from the callback, as when the row count is an exact multiple of
        // the batch size.
        if (table_->row_count() == 0) return;
        (*each_)(*table_, batch_first_row_);
        // Moves on by the batch just handed over: 250 rows in batches of 100 are announced with
        // first rows 0, 100 and 200.
        batch_first_row_ += table_->row_count();
        table_->clear_rows();
    }

    void set_data(bool object) {
        // Clearing every span makes a repeated "data" replace the earlier one as a whole instead
        // of merging with it.
        document_->data_is_object = object;
        for (BundleTableSpan& span : document_->spans) span = {};
    }

    // The table the current key names, emptied: a repeated key keeps its last value.
    void select_table() {
        // The old span is reset before the type of the new value is known, so a table repeated as
        // a scalar or an object ends with no rows. The row store is emptied with its keys, as the
        // next table has its own columns.
        const int position = bundle_table_position(key_);
        table_ = nullptr;
        if (position < 0) return;
        span_ = &document_->spans[static_cast<size_t>(position)];
        *span_ = {};
        rows_.clear();
        rows_.set_name(key_);
        row_index_ = -1;
        table_ = &rows_;
    }

    // Null during a table read, which never enters the modes that use it.
    BundleDocument* document_ = nullptr;
    Mode mode_ = Mode::before_root;
    bool root_is_object_ = false;
    // How many containers of a skipped value are open; 0 when nothing is being skipped.
    size_t skipped_ = 0;
    // The last key read outside nested values: a top-level member, a table or a column, depending
    // on the mode.
    std::string key_;
    BundleTable rows_;  // the rows being read: a batch, or a survey's current row
    BundleTable* table_ = nullptr;
    // Set by select_table() during a survey; a table read has no span to fill.
    BundleTableSpan* span_ = nullptr;
    int64_t row_index_ = -1;  // the place of the current row in its table
    size_t batch_rows_ = 0;
    size_t batch_first_row_ = 0;
    // Null during a survey, and tested to tell the two uses of this class apart.
    const BundleDocument::RowBatch* each_ = nullptr;
    const unsigned char* text_begin_ = nullptr;
    const unsigned char* const* at_ = nullptr;
    JsonValueBuilder builder_;
};

// A JSON reader over the whole text, giving the same events as nlohmann's SAX parser and
// accepting exactly the texts it accepts (its lexer reads about 150 MB/s, most of a large
// import's reading): strings are scanned in runs between quotes and escapes, checked as
// UTF-8 by bytes, and numbers read as that lexer reads them.
template <typename Events>
class JsonScanner {
public:
    // `consumed` is told, every few megabytes, which stretch of the text it has read since.
    JsonScanner(std::string_view text, Events& events, std::function<void(const char*, const char*)> consumed = {})
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()),
          begin_(at_), released_(at_), events_(events), consumed_(std::move(consumed)) {
        // The events keep a pointer to at_, so the scanner must stay where it is while they use
        // it.
        events_.attach(begin_, &at_);
    }

    // Nesting is tracked in a vector and not by recursion, so deeply nested input cannot exhaust
    // the call stack here.
    void parse() {
        // No JSON value starts with 0xEF, so an incomplete mark is an error at once.
        if (end_ - at_ >= 1 && *at_ == 0xEF) {  // a byte order mark is skipped
            if (end_ - at_ < 3 || at_[1] != 0xBB || at_[2] != 0xBF) fail("invalid byte order mark");
            at_ += 3;
        }
        // Each open container: true for an object. After a value, a comma or the end follows.
        std::vector<bool> open;
        skip_space();
        for (;;) {
            // A value.
            if (consumed_ && at_ - released_ >= kReleaseStep) {
                // Called between values, when the text before the cursor has been passed on and
                // the parser will not look at it again.
                consumed_(reinterpret_cast<const char*>(released_), reinterpret_cast<const char*>(at_));
                released_ = at_;
            }
            if (at_ == end_) fail("unexpected end of input");
            switch (*at_) {
                case '{':
                    ++at_;
                    // The largest size_t is nlohmann's sign for a size not known in advance.
                    events_.start_object(static_cast<std::size_t>(-1));
                    skip_space();
                    // An empty object ends here and never enters `open`; the break leads to the
                    // code that follows any finished value.
                    if (at_ != end_ && *at_ == '}') {
                        ++at_;
                        events_.end_object();
                        break;
                    }
                    open.push_back(true);
                    read_key();
                    continue;
                case '[':
                    ++at_;
                    events_.start_array(static_cast<std::size_t>(-1));
                    skip_space();
                    if (at_ != end_ && *at_ == ']') {
                        ++at_;
                        events_.end_array();
                        break;
                    }
                    open.push_back(false);
                    // After "[" a value must follow, so control returns to the top of the loop.
                    continue;
                case '"':
                    read_string();
                    events_.string(text_);
                    break;
                case 't':
                    literal("true");
                    events_.boolean(true);
                    break;
                case 'f':
                    literal("false");
                    events_.boolean(false);
                    break;
                case 'n':
                    literal("null");
                    events_.null();
                    break;
                // Everything else is tried as a number, which rejects whatever does not start with
                // a digit or a minus sign. That also catches the "]" after the comma in "[1,]".
                default: read_number(); break;
            }
            // After a value: close what ends here, then the next member or element.
            for (;;) {
                skip_space();
                // The outermost value is complete, so only white space may remain.
                if (open.empty()) {
                    if (at_ != end_) fail("unexpected text after the value");
                    return;
                }
                if (at_ == end_) fail("unexpected end of input");
                const unsigned char c = *at_++;
                if (c == ',') {
                    skip_space();
                    // In an object a comma must be followed by a key, so the "}" in {"a":1,} fails
                    // in read_key().
                    if (open.back()) read_key();
                    break;
                }
                // The bracket must match the innermost container, so "[1}" fails. A closed
                // container is itself a finished value, hence another round of this loop.
                if (c == (open.back() ? '}' : ']')) {
                    if (open.back()) events_.end_object();
                    else events_.end_array();
                    open.pop_back();
                    continue;
                }
                fail(open.back() ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
    }

private:
    // The byte counts from the start of the text given to this scanner, which in a table read is
    // the table's opening bracket.
    [[noreturn]] void fail(const char* what) const {
        throw invalid_bundle(std::string("book bundle is not valid JSON: ") + what + " at byte " +
                             std::to_string(at_ - begin_));
    }

    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // A member's key and its colon, then the space before the value.
    void read_key() {
        if (at_ == end_ || *at_ != '"') fail("expected a string as object key");
        read_string();
        events_.key(text_);
        skip_space();
        if (at_ == end_ || *at_ != ':') fail("expected ':'");
        ++at_;
        skip_space();
    }

    // What comes after the word is left to the caller: in "[truex]" the "x" fails as neither a
    // comma nor a bracket.
    void literal(std::string_view word) {
        if (static_cast<size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            fail("invalid literal");
        at_ += word.size();
    }

    // The string at the quote into text_, its escapes read and its UTF-8 checked.
    void read_string() {
        ++at_;
        // The events may have moved the text out of this buffer, so it is cleared before use.
        text_.clear();
        for (;;) {
            // Plain ASCII is gathered into a run and appended at once. The run stops at a quote, a
            // backslash, a control character or a byte from 0x80 up, each handled below.
            const unsigned char* run = at_;
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && *at_ >= 0x20 && *at_ < 0x80) ++at_;
            text_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(at_ - run));
            if (at_ == end_) fail("missing closing quote");
            const unsigned char c = *at_;
            if (c == '"') {
                ++at_;
                return;
            }
            if (c < 0x20) fail("control character in a string must be escaped");
            if (c == '\\') {
                read_escape();
                continue;
            }
            // A multi-byte sequence, well formed as RFC 3629 has it.
            const size_t length = utf8_sequence_length(
                std::string_view(reinterpret_cast<const char*>(at_), static_cast<size_t>(end_ - at_)), 0);
            // Zero means that no well-formed sequence starts here, including one cut off by the
            // end of the text.
            if (length == 0) fail("invalid UTF-8 in a string");
            text_.append(reinterpret_cast<const char*>(at_), length);
            at_ += length;
        }
    }

    // Reads exactly four digits of either case, four bits each: "00e9" gives 0xE9.
    unsigned read_hex4() {
        if (end_ - at_ < 4) fail("incomplete \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *at_++;
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else fail("invalid \\u escape");
        }
        return value;
    }

    void read_escape() {
        ++at_;
        if (at_ == end_) fail("missing closing quote");
        const unsigned char c = *at_++;
        switch (c) {
            case '"': text_ += '"'; return;
            case '\\': text_ += '\\'; return;
            case '/': text_ += '/'; return;
            case 'b': text_ += '\b'; return;
            case 'f': text_ += '\f'; return;
            case 'n': text_ += '\n'; return;
            case 'r': text_ += '\r'; return;
            case 't': text_ += '\t'; return;
            case 'u': break;
            default: fail("invalid escape");
        }
        unsigned code = read_hex4();
        // A high surrogate takes its low half along below, so a low one met here stands alone and
        // has no character to name.
        if (code >= 0xDC00 && code <= 0xDFFF) fail("a low surrogate must follow a high surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') fail("a high surrogate must be followed by a low one");
            at_ += 2;
            const unsigned low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate must be followed by a low one");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // Written as UTF-8 in one to four bytes by size; 0xE9 takes two, 0xC3 0xA9. Surrogates
        // were rejected or combined above, so the three-byte case never encodes one.
        if (code < 0x80) {
            text_ += static_cast<char>(code);
        } else if (code < 0x800) {
            text_ += static_cast<char>(0xC0 | (code >> 6));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text_ += static_cast<char>(0xE0 | (code >> 12));
            text_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text_ += static_cast<char>(0xF0 | (code >> 18));
            text_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text_ += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer as a signed or unsigned
    // 64-bit number when it fits, else (and any other number) as a double, which must be finite.
    void read_number() {
        const unsigned char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !digit(*at_)) fail("invalid literal");
        // A leading zero ends the integer part, so in "01" the "1" is left over and fails as text
        // after a value.
        if (*at_ == '0') ++at_;
        else
            while (at_ != end_ && digit(*at_)) ++at_;
        bool integer = true;
        if (at_ != end_ && *at_ == '.') {
            integer = false;
            ++at_;
            if (at_ == end_ || !digit(*at_)) fail("invalid number");
            while (at_ != end_ && digit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integer = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !digit(*at_)) fail("invalid number");
            while (at_ != end_ && digit(*at_)) ++at_;
        }
        // strtoll and its relatives need a terminated string, which the text being scanned does
        // not offer at this place.
        number_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(at_ - start));
        char* stop = nullptr;
        if (integer) {
            // These functions set errno on overflow but do not clear it on success, so an old
            // value would look like an overflow.
            errno = 0;
            if (negative) {
                const long long value = std::strtoll(number_.c_str(), &stop, 10);
                if (errno == 0) {
                    events_.number_integer(static_cast<json::number_integer_t>(value));
                    return;
                }
            } else {
                // Integers without a minus sign are reported as unsigned, even small ones. One too
                // large, such as 18446744073709551616, leaves errno set and goes on to the double
                // below.
                const unsigned long long value = std::strtoull(number_.c_str(), &stop, 10);
                if (errno == 0) {
                    events_.number_unsigned(static_cast<json::number_unsigned_t>(value));
                    return;
                }
            }
        }
        const double value = std::strtod(number_.c_str(), &stop);
        // A number like 1e400 becomes infinity, which JSON cannot express, so it is refused. One
        // too small to represent is accepted as strtod rounds it.
        if (!std::isfinite(value)) fail("number overflow");
        events_.number_float(value, number_);
    }

    // 16 << 20 is 16777216 bytes, the least that is read between two calls of consumed_.
    static constexpr ptrdiff_t kReleaseStep = 16 << 20;

    const unsigned char* at_;
    const unsigned char* end_;
    const unsigned char* begin_;
    // Where the last reported stretch ended; the next one starts here.
    const unsigned char* released_;
    Events& events_;
    std::function<void(const char*, const char*)> consumed_;
    std::string text_, number_;
};

}  // namespace

// Owns the text of a bundle, either as a mapped file or as a string, and shows both as one view.
// It cannot be copied, since data_ points into what this very object holds.
class BundleText {
public:
    // The file open at `fd` mapped read-only; its pages are read ahead in order. `path`
    // names the file in messages.
    BundleText(int fd, const fs::path& path) {
        auto failure = [&] {
            return invalid_bundle("failed to read book bundle " + path_display_text(path) + ": " + std::strerror(errno));
        };
        struct stat info {};
        if (::fstat(fd, &info) != 0) throw failure();
        // An empty file is not mapped, because mmap refuses a length of zero. Its view stays empty
        // and the scanner reports the unexpected end.
        size_ = static_cast<size_t>(info.st_size);
        if (size_ > 0) {
            void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped == MAP_FAILED) throw failure();
            data_ = static_cast<const char*>(mapped);
            mapped_ = true;
            ::madvise(mapped, size_, MADV_SEQUENTIAL);
        }
    }
    explicit BundleText(std::string text) : held_(std::move(text)), data_(held_.data()), size_(held_.size()) {}
    ~BundleText() {
        // A held string frees itself; only a mapping has to be undone here.
        if (mapped_) ::munmap(const_cast<char*>(data_), size_);
    }
    BundleText(const BundleText&) = delete;
    BundleText& operator=(const BundleText&) = delete;

    std::string_view view() const { return std::string_view(data_, size_); }

    // The mapped pages wholly within [from, upto) leave the process (a read that needs them
    // again takes them from the file): the pages a parser has gone past would otherwise stay
    // resident, and a bundle's text is gigabytes.
    void release(const char* from, const char* upto) const {
        // A held string is ordinary memory that must keep its content, so nothing is released.
        if (!mapped_) return;
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        // The start is rounded up and the end down, so pages partly outside the range stay. With
        // 4096-byte pages, 5000 to 20000 releases 8192 up to 16384. A range within one page gives
        // last <= first, and the test below skips it.
        const uintptr_t first = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
        const uintptr_t last = reinterpret_cast<uintptr_t>(upto) / page * page;
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }

private:
    // Declared before data_ and size_, which the string constructor takes from it: members are
    // initialised in the order of declaration.
    std::string held_;
    const char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

// -1 says that no row read so far has used the key.
int BundleTable::key_index(std::string_view key) const {
    const auto found = key_indexes_.find(std::string(key));
    return found == key_indexes_.end() ? -1 : found->second;
}

bool BundleTable::row_is_object(size_t row) const { return !non_object_rows_[row]; }

std::span<const BundleCell> BundleTable::row(size_t row) const {
    // A row that is no object has no cells, the same as an empty object; row_is_object() tells
    // them apart.
    if (!row_is_object(row)) return {};
    // A row ends where the next begins, and the last one at the end of the cells. With starts 0,
    // 3, 5 and six cells, row 1 holds cells 3 and 4, and row 2 holds cell 5.
    const uint64_t end = row + 1 < row_starts_.size() ? row_starts_[row + 1] : cells_.size();
    return std::span<const BundleCell>(cells_).subspan(row_starts_[row], end - row_starts_[row]);
}

double BundleTable::real(const BundleCell& cell) const {
    double value = 0;
    std::memcpy(&value, &cell.payload, sizeof value);
    return value;
}

json BundleTable::cell_json(const BundleCell& cell) const {
    switch (cell.type) {
        case BundleCell::Type::null: return nullptr;
        case BundleCell::Type::boolean: return cell.payload != 0;
        case BundleCell::Type::integer: return integer(cell);
        case BundleCell::Type::unsigned_integer: return unsigned_integer(cell);
        case BundleCell::Type::real: return real(cell);
        case BundleCell::Type::text: return std::string(text(cell));
        // The text was produced by dump(), so it parses again.
        case BundleCell::Type::nested: return json::parse(text(cell));
    }
    return nullptr;
}

json BundleTable::row_json(size_t row) const {
    // The original element is not kept. An empty array stands for it, so that the result is still
    // not an object.
    if (!row_is_object(row)) return json::array();
    json object = json::object();
    for (const BundleCell& cell : this->row(row)) object[keys_[cell.key]] = cell_json(cell);
    return object;
}

json BundleTable::rows_json() const {
    json rows = json::array();
    for (size_t i = 0; i < row_count(); ++i) rows.push_back(row_json(i));
    return rows;
}

// Forgets the keys as well as the rows, for a change of table. The name stays until set_name()
// replaces it.
void BundleTable::clear() {
    keys_.clear();
    key_indexes_.clear();
    cells_.clear();
    row_starts_.clear();
    non_object_rows_.clear();
    text_.clear();
    row_key_slots_.clear();
    current_row_start_ = 0;
    next_key_ = 0;
}

void BundleTable::clear_rows() {
    cells_.clear();
    row_starts_.clear();
    non_object_rows_.clear();
    text_.clear();
    // Cells are numbered from 0 again, so a slot left from the old rows would pass for a cell of
    // the next row and push() would write to the wrong place.
    std::fill(row_key_slots_.begin(), row_key_slots_.end(), kNoBundleCell);
    current_row_start_ = 0;
}

void BundleTable::begin_row() {
    current_row_start_ = cells_.size();
    row_starts_.push_back(current_row_start_);
    non_object_rows_.push_back(false);
}

void BundleTable::add_non_object_row() {
    // The start is recorded here too, so row_starts_ and non_object_rows_ keep one entry per row
    // and the row before gets its proper end.
    row_starts_.push_back(cells_.size());
    non_object_rows_.push_back(true);
}

// Gives a key its index, adding it when it is new. Cells store this 16-bit index instead of the
// key's text.
uint16_t BundleTable::intern(std::string_view key) {
    // Rows mostly name their keys in the order of the previous row: the next key (after the
    // last, the first) is tried first.
    if (const size_t next = next_key_ < keys_.size() ? next_key_ : 0; next < keys_.size() && keys_[next] == key) {
        next_key_ = next + 1;
        return static_cast<uint16_t>(next);
    }
    if (auto found = key_indexes_.find(std::string(key)); found != key_indexes_.end()) {
        // The guess continues behind the key found, so a row that leaves out some columns is soon
        // back on the quick path.
        next_key_ = found->second + 1u;
        return found->second;
    }
    // The new key will take index keys_.size(), so the guess for the one after it is one higher.
    next_key_ = keys_.size() + 1;
    // No table has nearly as many columns, so such a row cannot be inserted anyway.
    if (keys_.size() >= std::numeric_limits<uint16_t>::max())
        throw invalid_bundle(table_name_ + " rows hold more distinct keys than any table has columns");
    keys_.emplace_back(key);
    // Grows together with keys_, because push() uses the key's index on it.
    row_key_slots_.push_back(kNoBundleCell);
    return key_indexes_.emplace(std::string(key), static_cast<uint16_t>(keys_.size() - 1)).first->second;
}

void BundleTable::push(BundleCell cell) {
    uint64_t& slot = row_key_slots_[cell.key];
    // A slot set in an earlier row is at most current_row_start_, so slots need no reset between
    // rows. If a row starts at cell 4, its first cell sets slot 5, and the same key again finds 5
    // > 4 and overwrites cell 4.
    if (slot > current_row_start_) {
        cells_[slot - 1] = cell;  // a repeated key in the row: the last value holds
        return;
    }
    cells_.push_back(cell);
    slot = cells_.size();
}

void BundleTable::add_text(std::string_view key, std::string_view text, BundleCell::Type type) {
    // The size field has 32 bits, so a text of more than 4294967295 bytes would be stored with a
    // wrong length.
    if (text.size() > std::numeric_limits<uint32_t>::max())
        throw invalid_bundle(table_name_ + " rows hold a text too long to store");
    BundleCell cell;
    cell.key = intern(key);
    cell.type = type;
    // The payload of a text is its offset in text_, where the texts of all rows stand one after
    // another.
    cell.payload = text_.size();
    cell.size = static_cast<uint32_t>(text.size());
    text_.append(text);
    push(cell);
}

void BundleTable::add_number(std::string_view key, BundleCell::Type type, uint64_t bits) {
    BundleCell cell;
    cell.key = intern(key);
    cell.type = type;
    // Unlike a text, the value itself is the payload, as bits that the type explains.
    cell.payload = bits;
    push(cell);
}

// Stores a parsed value in the same form as the parser's events would, with arrays and objects as
// JSON text.
void BundleTable::add_json(std::string_view key, const json& value) {
    switch (value.type()) {
        case json::value_t::null: add_number(key, BundleCell::Type::null, 0); break;
        case json::value_t::boolean: add_number(key, BundleCell::Type::boolean, value.get<bool>() ? 1 : 0); break;
        case json::value_t::number_integer:
            add_number(key, BundleCell::Type::integer, static_cast<uint64_t>(value.get<int64_t>()));
            break;
        case json::value_t::number_unsigned: add_number(key, BundleCell::Type::unsigned_integer, value.get<uint64_t>()); break;
        case json::value_t::number_float: {
            const double real = value.get<double>();
            uint64_t bits = 0;
            std::memcpy(&bits, &real, sizeof bits);
            add_number(key, BundleCell::Type::real, bits);
            break;
        }
        case json::value_t::string: add_text(key, value.get_ref<const std::string&>()); break;
        default: add_text(key, value.dump(), BundleCell::Type::nested); break;
    }
}

// Makes a table of one row; anything but an object becomes a row that is no object.
BundleTable BundleTable::from_row(std::string_view table, const json& row) {
    BundleTable made;
    made.set_name(table);
    if (!row.is_object()) {
        made.add_non_object_row();
        return made;
    }
    made.begin_row();
    for (const auto& [key, value] : row.items()) made.add_json(key, value);
    return made;
}

// Answers from the survey without reading the text again. An unknown name is the caller's mistake
// and not the bundle's, hence logic_error.
size_t BundleDocument::row_count(std::string_view table) const {
    const int position = bundle_table_position(table);
    if (position < 0) throw std::logic_error("not a bundle table: " + std::string(table));
    return spans[static_cast<size_t>(position)].rows;
}

void BundleDocument::read_rows(std::string_view table, size_t batch_rows, const RowBatch& each) const {
    const int position = bundle_table_position(table);
    if (position < 0) throw std::logic_error("not a bundle table: " + std::string(table));
    const BundleTableSpan& span = spans[static_cast<size_t>(position)];
    // For a table without rows the callback is not called at all.
    if (span.rows == 0 || !text) return;
    BundleSaxReader reader(table, std::max<size_t>(batch_rows, 1), each);
    // The range holds the table's array with both brackets, so the scanner sees a complete JSON
    // text.
    const std::string_view range = text->view().substr(span.begin, span.end - span.begin);
    JsonScanner(range, reader, [&](const char* from, const char* upto) { text->release(from, upto); }).parse();
}

BundleTable BundleDocument::whole_table(std::string_view table) const {
    BundleTable whole;
    whole.set_name(table);
    // No table reaches this batch size, so the rows come in one call at the end. An empty table
    // brings no call and leaves `whole` with its name and no rows.
    read_rows(table, std::numeric_limits<size_t>::max(), [&](const BundleTable& rows, size_t) { whole = rows; });
    return whole;
}

namespace {

// The whole text is scanned before the version, the source and the data are checked, so a syntax
// error anywhere in it is reported first.
BundleDocument read_bundle_document(std::shared_ptr<const BundleText> text) {
    BundleDocument document;
    BundleSaxReader reader(document);
    const std::string_view view = text->view();
    JsonScanner(view, reader, [&](const char* from, const char* upto) { text->release(from, upto); }).parse();
    const json& head = document.head;
    const auto version = head.find("bundle_version");
    // nlohmann counts unsigned numbers as integers, so 1 passes; 1.0 is a float and is refused.
    if (!reader.root_is_object() || version == head.end() || !version->is_number_integer() || *version != 1)
        throw invalid_bundle("bundle_version must be 1");
    const auto source = head.find("source");
    if (source == head.end() || !source->is_object() || !source->contains("book") || !(*source)["book"].is_object())
        throw invalid_bundle("bundle source.book is missing");
    if (!document.data_is_object) throw invalid_bundle("bundle data object is missing");
    // Moved last, because the view and the callback above use the text until the scan is over.
    // From here the document keeps it alive for read_rows().
    document.text = std::move(text);
    return document;
}

}  // namespace

// Copies the text, so the document does not depend on the caller's buffer.
BundleDocument read_book_bundle_text(std::string_view text) {
    return read_bundle_document(std::make_shared<const BundleText>(std::string(text)));
}

// The mapping stays valid even after the descriptor is closed, so the document can be read without
// the source.
BundleDocument read_book_bundle(const BookBundleSource& source) {
    return read_bundle_document(std::make_shared<const BundleText>(source.document.get(), source.bundle_json_path));
}

}  // namespace corvane
