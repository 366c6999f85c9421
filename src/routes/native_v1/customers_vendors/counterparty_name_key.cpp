#include "routes/native_v1/customers_vendors/counterparty_name_key.h"

#include <array>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"

namespace corvane {

namespace {

constexpr std::array<std::string_view, 8> kLegalFormSuffixes = {
    "inc", "llc", "ltd", "ulc", "corp", "limited", "corporation", "incorporated"};

bool is_word_character(UChar32 c) {
    // ASCII needs no property lookup: its only letters are A-Z and a-z, its only digits 0-9.
    if (c >= 0 && c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character on its own, so no context rule applies
// (a capital sigma always becomes the non-final small sigma).
void append_lowered(std::string& out, UChar32 c) {
    if (c >= 0 && c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lowered[8];  // a full mapping yields at most three code units
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    const UChar* units = lowered;
    if (U_FAILURE(status)) {
        units = source;
        length = source_length;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 mapped;
        U16_NEXT(units, i, length, mapped);
        char bytes[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, mapped);
        out.append(bytes, static_cast<size_t>(n));
    }
}

// Calls `visit` with each character; bytes that are not UTF-8 come as negative values.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        visit(c);
    }
}

void append_each_character_lowered(std::string& out, std::string_view text) {
    for_each_character(text, [&](UChar32 c) {
        if (c >= 0) append_lowered(out, c);
    });
}

bool is_legal_form_suffix(std::string_view word) {
    for (auto suffix : kLegalFormSuffixes)
        if (word == suffix) return true;
    return false;
}

// Writes the key of `name` into `key` (cleared first). `keep_going` sees the words after
// every word character and may end the walk; the result is then false and `key` unfinished.
template <typename KeepGoing>
bool build_counterparty_name_key(std::string_view name, std::string& key, KeepGoing keep_going) {
    key.clear();
    bool in_word = false;
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0 || !is_word_character(c)) {
            in_word = false;
            continue;
        }
        if (!in_word && !key.empty()) key += ' ';
        in_word = true;
        append_lowered(key, c);
        if (!keep_going(key)) return false;
    }
    // Words hold no blanks, so the last blank starts the last word; the first word stays.
    for (size_t space = key.rfind(' '); space != std::string::npos; space = key.rfind(' ')) {
        if (!is_legal_form_suffix(std::string_view(key).substr(space + 1))) break;
        key.resize(space);
    }
    if (key.empty()) append_each_character_lowered(key, trim_unicode_view(name));
    return true;
}

// The lowest rowid of the book's rows, but the excluded one, whose name has the wanted
// key: the first in storage order. An index on (book_id, name) hands SQLite the names
// without a visit to each row, and the key is compared inside the scan.
std::string_view scan_sql(NameKeyTable table) {
    switch (table) {
        case NameKeyTable::Customers:
            return "SELECT min(rowid) FROM customers WHERE book_id = ?1 "
                   "AND rowid IS NOT (SELECT rowid FROM customers WHERE id = ?2) "
                   "AND corvane_name_key_is(name, ?3)";
        case NameKeyTable::Vendors:
            return "SELECT min(rowid) FROM vendors WHERE book_id = ?1 "
                   "AND rowid IS NOT (SELECT rowid FROM vendors WHERE id = ?2) "
                   "AND corvane_name_key_is(name, ?3)";
        case NameKeyTable::Accounts:
            return "SELECT min(rowid) FROM accounts WHERE book_id = ?1 "
                   "AND rowid IS NOT (SELECT rowid FROM accounts WHERE id = ?2) "
                   "AND corvane_name_key_is(name, ?3)";
    }
    throw ApiError::internal("unknown name key table");
}

std::string_view value_text(sqlite3_value* value) {
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(value))};
}

// corvane_name_key_is(name, wanted): 1 when the name's key is `wanted`. The connection's
// own key buffer serves every row, so the scan allocates nothing per row.
void name_key_is(sqlite3_context* context, int, sqlite3_value** arguments) {
    try {
        auto* key = static_cast<std::string*>(sqlite3_user_data(context));
        const std::string_view name = value_text(arguments[0]);
        const std::string_view wanted = value_text(arguments[1]);
        sqlite3_result_int(context, counterparty_name_key_equals(name, wanted, *key) ? 1 : 0);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    }
}

// A connection learns the function the first time its scan fails to prepare without it.
db::Statement& scan_statement(db::Connection& conn, NameKeyTable table) {
    try {
        return conn.cached(scan_sql(table));
    } catch (const db::DbError&) {
        auto* key = new std::string();
        const int rc = sqlite3_create_function_v2(
            conn.raw(), "corvane_name_key_is", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, key,
            name_key_is, nullptr, nullptr, [](void* buffer) { delete static_cast<std::string*>(buffer); });
        db::check(conn.raw(), rc);
        return conn.cached(scan_sql(table));
    }
}

std::string_view match_sql(NameKeyTable table) {
    switch (table) {
        case NameKeyTable::Customers:
            return "SELECT id, code, name FROM customers WHERE rowid = ?1";
        case NameKeyTable::Vendors:
            return "SELECT id, code, name FROM vendors WHERE rowid = ?1";
        case NameKeyTable::Accounts:
            return "SELECT id, code, name FROM accounts WHERE rowid = ?1";
    }
    throw ApiError::internal("unknown name key table");
}

}  // namespace

void write_counterparty_name_key(std::string_view name, std::string& key) {
    build_counterparty_name_key(name, key, [](const std::string&) { return true; });
}

bool counterparty_name_key_equals(std::string_view name, std::string_view wanted, std::string& key) {
    // The finished key is the words so far less some trailing ones (or, without any word,
    // the trimmed name), so once the words differ from `wanted` within its length the key
    // can never become it, and the rest of the name need not be read.
    size_t checked = 0;
    const bool finished = build_counterparty_name_key(name, key, [&](const std::string& words) {
        for (; checked < words.size() && checked < wanted.size(); ++checked)
            if (words[checked] != wanted[checked]) return false;
        return true;
    });
    return finished && key == wanted;
}

std::string normalize_counterparty_name_key(std::string_view name) {
    std::string key;
    write_counterparty_name_key(name, key);
    return key;
}

std::optional<CounterpartyNameMatch> find_book_scoped_counterparty_name_match(
    db::Connection& conn, NameKeyTable table, std::string_view book_id, std::string_view wanted_key,
    const std::optional<std::string>& excluded_id) {
    try {
        std::optional<std::int64_t> first;
        db::Statement& scan = scan_statement(conn, table);
        scan.bind(1, book_id).bind(2, excluded_id).bind(3, wanted_key);
        if (scan.step() && sqlite3_column_type(scan.raw(), 0) != SQLITE_NULL) first = scan.column_int64(0);
        scan.reset();
        if (!first) return std::nullopt;
        db::Statement& match = conn.cached(match_sql(table));
        match.bind(1, *first);
        if (!match.step()) throw ApiError::internal("name match vanished during the name check");
        CounterpartyNameMatch found{match.column_text(0), match.column_text(1), match.column_text(2)};
        match.reset();
        return found;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

void ensure_unique_counterparty_name(db::Connection& conn, NameKeyTable table, std::string_view book_id,
                                     std::string_view candidate_name, const std::optional<std::string>& excluded_id,
                                     std::string_view conflict_code, std::string_view entity) {
    const auto match = find_book_scoped_counterparty_name_match(
        conn, table, book_id, normalize_counterparty_name_key(candidate_name), excluded_id);
    if (!match) return;
    const std::string word(entity);
    const std::string label =
        trim_unicode_view(match->code).empty() ? match->name : match->name + " (" + match->code + ")";
    const std::string code(conflict_code);
    throw ApiError::conflict_with_details(
        code,
        word + " name already exists after normalization; reuse the existing " + word +
            " or choose a more specific display name",
        {ErrorDetail{"name", code, "matches existing " + word + " " + label + " with id " + match->id}});
}

}  // namespace corvane
