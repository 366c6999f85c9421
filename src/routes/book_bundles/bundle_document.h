#pragma once

// The bundle document "bundle.json": the book record and every row of the 47 book tables,
// each row an object of its columns. It is written straight from the statements into the
// file, in the document's one text form (keys in byte order at every level, two-space
// indentation, no final line break), so a book of any size never sits whole in memory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace corvane {

class ApiError;

// Internal "database error: {error}".
ApiError bundle_database_error(const std::exception& error);

// The tables a bundle carries, in the order they are read.
extern const std::array<std::string_view, 51> kBookBundleTables;

// The 16 keys of the book's row that a bundle carries; 404 "BOOK_NOT_FOUND".
nlohmann::json fetch_book_record(db::Connection& conn, const std::string& book_id);

struct WrittenBundle {
    nlohmann::json counts;  // "books": 1 and one count per table
    int64_t total_rows = 0;
    std::string exported_at;
    // (id, uri) of every attachment row whose id and uri are both text, in document order.
    std::vector<std::pair<std::string, std::string>> attachments;
};

// Writes the document of the book to `file` (created or truncated). Internal "database
// error: ...", "failed to write book bundle {file}: {error}".
WrittenBundle write_book_bundle(db::Connection& conn, const nlohmann::json& book, const std::filesystem::path& file);

// A stored value as the document holds it, written as JSON text: NULL and non-finite reals
// as null, text and blobs as strings with invalid UTF-8 replaced.
void append_column_json(std::string& out, const db::Statement& statement, int column);

}  // namespace corvane
