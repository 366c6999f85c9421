/*
 * Reads, writes and validates book rows. Reads turn a row into JSON through book_to_json and then
 * add the applied presets; insert_book takes the same JSON keys back into columns. Book codes are
 * either supplied by the caller and checked for uniqueness, or generated as the next BOOK- number.
 * The normalize functions map loose spellings of settings to the one stored form and reject the
 * rest with a validation error naming the field.
 */
#include "routes/native_v1/books/book_records.h"

#include <cstdint>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

namespace {

constexpr int kMaxCodeCandidates = 256;

// Trimmed, ASCII lower-cased, hyphens and spaces as underscores.
std::string setting_key(std::string_view text) {
    // Trims first, so that outer blanks do not become underscores: " Single-User " gives
    // "single_user".
    std::string key = ascii_lower(trim_white_space(text));
    for (char& c : key)
        if (c == '-' || c == ' ') c = '_';
    return key;
}

// The number after "BOOK-" when the rest is all ASCII digits and fits 64 bits.
std::optional<std::uint64_t> generated_code_number(std::string_view stored) {
    const std::string code = ascii_upper(trim_white_space(stored));
    constexpr std::string_view prefix = "BOOK-";
    // The size test also rejects a bare "BOOK-", which has no number.
    if (code.size() <= prefix.size() || code.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::uint64_t number = 0;
    for (size_t i = prefix.size(); i < code.size(); ++i) {
        const char c = code[i];
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 so far, a next digit of 5 still fits, while 6 gives a limit of
        // 1844674407370955160 and the code is ignored.
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

std::string padded_book_code(std::uint64_t number) {
    std::string digits = std::to_string(number);
    // Four digits is a minimum, not a limit: 42 gives BOOK-0042 and 12345 gives BOOK-12345.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "BOOK-" + digits;
}

bool book_code_taken(db::Connection& conn, std::string_view code, const std::optional<std::string>& except_book_id) {
    // Case is ignored, so "book-0001" blocks "BOOK-0001". A null second parameter excludes no
    // book; otherwise the named book's own row does not count.
    auto& select = conn.cached(
        "SELECT id FROM books WHERE lower(code) = lower(?1) AND (?2 IS NULL OR id <> ?2) LIMIT 1");
    select.bind(1, code);
    select.bind(2, except_book_id);
    const bool taken = select.step();
    select.reset();
    return taken;
}

// Continues after the highest number in use and does not fill gaps: with BOOK-0001 and BOOK-0007
// stored, the next is BOOK-0008. Nothing is reserved here; the code counts as taken only once a
// row holding it exists.
std::string allocate_book_code(db::Connection& conn) {
    std::uint64_t largest = 0;
    // The pattern also lets through codes such as "BOOK-MAIN"; generated_code_number drops those,
    // so they do not affect the maximum.
    auto& select = conn.cached("SELECT code FROM books WHERE upper(code) LIKE upper(?1)");
    select.bind(1, "BOOK-%");
    while (select.step())
        if (auto number = generated_code_number(select.column_text(0)); number && *number > largest) largest = *number;
    select.reset();

    std::uint64_t next = largest + 1;
    for (int attempt = 0; attempt < kMaxCodeCandidates; ++attempt, ++next) {
        std::string candidate = padded_book_code(next);
        if (!book_code_taken(conn, candidate, std::nullopt)) return candidate;
    }
    throw ApiError::internal("failed to allocate unique code for books.code");
}

}  // namespace

nlohmann::json book_to_json(const db::Statement& row) {
    nlohmann::json book = nlohmann::json::object();
    book["id"] = text_column(row, "id");
    nlohmann::json company_id = nullable_text_column(row, "company_id");
    // A row with no company_id reports the book's own id in its place.
    book["company_id"] = company_id.is_null() ? book["id"] : company_id;
    book["code"] = text_column(row, "code");
    book["name"] = text_column(row, "name");
    for (std::string_view key : kProfileKeys) book[std::string(key)] = nullable_text_column(row, key);
    for (const char* key : {"usage_scenario", "approval_level", "report_export_language", "status", "created_at",
                            "updated_at"})
        book[key] = text_column(row, key);
    return book;
}

nlohmann::json read_book_row_json(db::Connection& conn, std::string_view book_id) {
    std::optional<nlohmann::json> book;
    try {
        auto& select = conn.cached("SELECT * FROM books WHERE id = ?1");
        select.bind(1, book_id);
        if (select.step()) book = book_to_json(select);
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!book) throw ApiError::not_found("BOOK_NOT_FOUND", "book not found");
    return std::move(*book);
}

// Wraps the single book in a vector because the preset decoration works on a list.
nlohmann::json get_book_json(db::Connection& conn, std::string_view book_id) {
    std::vector<nlohmann::json> books{read_book_row_json(conn, book_id)};
    attach_book_applied_preset_fields(conn, books);
    return std::move(books.front());
}

std::vector<nlohmann::json> load_books(db::Connection& conn) {
    std::vector<nlohmann::json> books = read_json_rows(conn, "SELECT * FROM books ORDER BY created_at ASC", book_to_json);
    attach_book_applied_preset_fields(conn, books);
    return books;
}

// The bind order must follow the column list: four identity columns, then kProfileKeys, which has
// to yield the ten columns legal_name to country in that order as 5 to 14, then six more as 15 to
// 20. The book must contain every key. A DbError is not translated here and reaches the caller as
// it is.
void insert_book(db::Connection& conn, const nlohmann::json& book) {
    auto& insert = conn.cached(R"(
        INSERT INTO books (id, company_id, code, name, legal_name, tax_id, email, phone, address_line1,
                           address_line2, city, region, postal_code, country, usage_scenario, approval_level,
                           report_export_language, status, created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20))");
    int index = 1;
    for (const char* key : {"id", "company_id", "code", "name"}) insert.bind(index++, book[key].get<std::string>());
    for (std::string_view key : kProfileKeys) {
        const nlohmann::json& value = book[std::string(key)];
        // A profile value that is not a string, such as JSON null, is stored as NULL.
        insert.bind(index++, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt);
    }
    for (const char* key : {"usage_scenario", "approval_level", "report_export_language", "status", "created_at",
                            "updated_at"})
        insert.bind(index++, book[key].get<std::string>());
    insert.run();
}

// Any supplied code is returned unchanged once it proves unique; a conflict is reported, not
// resolved by picking another code. Only an absent one triggers allocation.
std::string resolve_book_code(db::Connection& conn, const std::optional<std::string>& requested) {
    if (requested) {
        ensure_unique_book_code_except(conn, *requested, std::nullopt);
        return *requested;
    }
    try {
        return allocate_book_code(conn);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Pass the book's own id when updating, so that keeping its current code is no conflict; pass
// nullopt for a new book.
void ensure_unique_book_code_except(db::Connection& conn, std::string_view code,
                                    const std::optional<std::string>& except_book_id) {
    bool taken = false;
    try {
        taken = book_code_taken(conn, code, except_book_id);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (taken) throw ApiError::conflict("BOOK_CODE_EXISTS", "book code already exists");
}

std::string normalize_usage_scenario(std::string_view text) {
    const std::string key = setting_key(text);
    for (std::string_view form : {"solo", "singleuser", "single_user", "individual"})
        if (key == form) return "solo";
    for (std::string_view form : {"small_business", "smallbusiness", "small_team", "smallteam", "team"})
        if (key == form) return "small_business";
    for (std::string_view form : {"accounting_firm", "accountingfirm", "firm", "practice"})
        if (key == form) return "accounting_firm";
    throw validation_failed("usage_scenario must be solo, small_business, or accounting_firm", "usage_scenario");
}

std::string normalize_book_report_export_language(std::string_view text) {
    // Does not use setting_key, because the hyphen must survive: "ZH-HANS" gives "zh-Hans", while
    // "zh_hans" is rejected.
    const std::string key = ascii_lower(trim_white_space(text));
    if (key == "en") return "en";
    if (key == "fr") return "fr";
    if (key == "zh-hans") return "zh-Hans";
    if (key == "zh-hant") return "zh-Hant";
    throw validation_failed("report_export_language must be en, fr, zh-Hans, or zh-Hant", "report_export_language");
}

std::string normalize_book_approval_level(std::string_view text) {
    const std::string key = setting_key(text);
    if (key == "light" || key == "standard" || key == "strict") return key;
    // "balanced" is accepted as another word for standard and is never returned.
    if (key == "balanced") return "standard";
    throw validation_failed("approval_level must be light, standard, or strict", "approval_level");
}

// Compares exact canonical names, so normalize the scenario first: "firm" would fall through to
// "standard" instead of "strict".
std::string default_approval_level_for_usage_scenario(std::string_view usage_scenario) {
    if (usage_scenario == "accounting_firm") return "strict";
    if (usage_scenario == "solo") return "light";
    return "standard";
}

std::string resolve_new_book_approval_level(const std::optional<std::string>& explicit_level,
                                            std::string_view usage_scenario) {
    // An explicit level wins over the scenario's default, but must be valid; a bad one is an error
    // and does not fall back.
    if (explicit_level) return normalize_book_approval_level(*explicit_level);
    return default_approval_level_for_usage_scenario(usage_scenario);
}

std::string uppercase_code(std::string text) {
    std::string upper;
    // Full Unicode upper-casing under the root locale, so the result does not depend on the host's
    // language. It can lengthen the text: "straße" becomes "STRASSE".
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

}  // namespace corvane
